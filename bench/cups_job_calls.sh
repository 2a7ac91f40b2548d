#!/bin/sh
# The CUPS spooler's own Create-Job and Send-Document on a kept connection against libcups's job
# calls on a kept http_t: per-print time, median of ROUNDS rounds (default 3) of PRINTS prints each
# (default 40), the two alternating print by print, into a throw-away cupsd with one raw queue; then
# the requests each way sends for one print, from the scheduler's access log.
#
#   bench/cups_job_calls.sh [build folder]      (default build; needs its printers, jobs and common libraries)
#
# Needs root (as the test cupsd does). Jobs stay under cupsd's default limit of 500.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
g++ -O2 -std=c++20 -I"$here/../src" "$here/cups_job_calls.cpp" "$build/src/printers/libcorvane_printers.a" \
  "$build/src/jobs/libcorvane_jobs.a" "$build/src/common/libcorvane_common.a" -lcups -pthread -o "$work/cups_job_calls"
export TOOL="$work/cups_job_calls" PYTHONPATH="$here/../tests/support"
exec python3 - <<'PY'
import os
import re
import statistics
import subprocess

from cupsd import Cupsd

ROUNDS = int(os.environ.get("ROUNDS", "3"))
PRINTS = int(os.environ.get("PRINTS", "40"))
BYTES = os.environ.get("BYTES", "80")
TOOL = os.environ["TOOL"]

with Cupsd(access_log_level="all") as cups:
    cups.add_raw_queue("bench")
    env = cups.client_env()
    figures = {}
    for n in range(ROUNDS):
        out = subprocess.run([TOOL, "bench", str(PRINTS), BYTES], env=env, check=True, capture_output=True,
                             text=True).stdout
        print(f"round {n + 1}:\n  " + "\n  ".join(out.splitlines()[:-1]), flush=True)
        for way, median in re.findall(r"^(\S+) .*?: median ([0-9.]+) ms", out, re.M):
            figures.setdefault(way, []).append(float(median))
    for way, values in figures.items():
        print(f"{way}: median of the rounds' medians {statistics.median(values):.2f} ms "
              f"(rounds {min(values):.2f} to {max(values):.2f})")
    print("one print's requests at the scheduler:")
    for way in ("own", "libcups"):
        before = cups.access_log().count("\n")
        subprocess.run([TOOL, "bench", "once", way], env=env, check=True)
        lines = cups.access_log().splitlines()[before:]
        ops = [" ".join(m.groups()) for line in lines if (m := re.search(r'"POST (\S+) [^"]*" \d+ \d+ (\S+)', line))]
        print(f"  {way}: {len(lines)} ({'; '.join(ops) or 'none'})")
PY
