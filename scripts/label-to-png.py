#!/usr/bin/env python3
"""Renders a captured ZPL or EPL job back to PNG files, one per label, so a person can see what
would print: label-to-png.py JOB_FILE [OUT_PREFIX] writes OUT_PREFIX-1.png, OUT_PREFIX-2.png, ...
(OUT_PREFIX defaults to the job file's name without its extension). Reads the ^GFA :Z64: and GW
graphics the agent writes for PDF and PNG documents, with the tests' own reader."""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "support"))

from labels import read_labels, write_png  # noqa: E402


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    job = pathlib.Path(argv[1])
    prefix = argv[2] if len(argv) == 3 else str(job.with_suffix(""))
    try:
        labels = read_labels(job.read_bytes())
    except (OSError, ValueError) as e:
        print("label-to-png: %s" % e, file=sys.stderr)
        return 1
    for i, label in enumerate(labels, 1):
        out = "%s-%d.png" % (prefix, i)
        write_png(label, out)
        print("%s: %d x %d dots" % (out, label.width, label.height))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
