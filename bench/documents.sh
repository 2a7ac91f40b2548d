#!/bin/sh
# Documents: what a PDF or PNG label costs on its way to a label printer.
#   1. pdftoppm alone rendering the one-page 4 x 6 in label PDF at 203 dpi (gray, to a pipe);
#   2. the agent's own share in process (bench/documents.cpp): the same PDF to ZPL (pdftoppm under its
#      bounds, thresholding, zlib, Base64), and an 812 x 1218 PNG to ZPL;
#   3. through the agent process into a throw-away cupsd's capture label queue: time from the POST to
#      the ZPL bytes in the capture, PDF against the same ZPL sent raw, and the agent's resident memory
#      (VmRSS, and its peak VmHWM) before and after DOCS document prints;
#   4. CUPS's own route for label printers: the PDF through pdftoraster and rastertolabel with the
#      sample Zebra ZPL driver (4 x 6 in, 203 dpi), run as the scheduler runs them; time to bytes, bytes
#      sent, the dots it puts in an empty corner, and whether zbarimg reads its barcodes (and ours).
#      rastertolabel comes with Debian's `cups` package and the PPD from its sample driver file; without
#      installing them: apt-get download cups cups-ppdc && dpkg -x each into DIR, then
#      DIR/usr/bin/ppdc -I DIR/usr/share/cups/ppdc -d PPDS /usr/share/cups/drv/sample.drv, and run with
#      RASTERTOLABEL=DIR/usr/lib/cups/filter/rastertolabel ZEBRA_PPD=PPDS/zebra.ppd.
# Medians of RUNS runs (default 20).
#
#   bench/documents.sh [build folder]      (default build; needs its documents and common libraries)
#
# Needs root (as the test cupsd does).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
g++ -O2 -std=c++20 -I"$here/../src" "$here/documents.cpp" "$build/src/documents/libcorvane_documents.a" \
  "$build/src/common/libcorvane_common.a" -lspng -lz -pthread -o "$work/documents_bench"
export TOOL="$work/documents_bench" WORK="$work" PYTHONPATH="$here/../tests/support"
export CORVANE_AGENT_BIN="$build/corvane-print-bridge"
exec /usr/bin/python3 - <<'PY'
import base64
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import time

import sample_documents as docs
from agent import Agent, curl
from cupsd import Cupsd
from labels import Label, png_bytes, read_labels


def read_grf(data):
    """The first ~DG graphic of a ZPL job in compressed ASCII hex (rastertolabel's form) as a Label."""
    head, _, rest = data.partition(b"~DGR:")
    _, total, row_bytes, body = rest.split(b",", 3)
    total, row_bytes = int(total), int(row_bytes)
    counts = {chr(c): c - ord("G") + 1 for c in range(ord("G"), ord("Z"))}
    counts.update({chr(c): (c - ord("g") + 1) * 20 for c in range(ord("g"), ord("{"))})
    rows, row, repeat = [], "", 0
    width_hex = row_bytes * 2
    for ch in body.decode("latin-1"):
        if len(rows) * row_bytes >= total or ch == "^":
            break
        if ch in counts:
            repeat += counts[ch]
        elif ch in "0123456789ABCDEF":
            row += ch * (repeat or 1)
            repeat = 0
        elif ch in ",!":
            row += ("0" if ch == "," else "F") * (width_hex - len(row))
        elif ch == ":":
            rows.append(rows[-1] if rows else "0" * width_hex)
            continue
        else:
            continue
        if len(row) >= width_hex:
            rows.append(row[:width_hex])
            row = ""
    return Label(row_bytes * 8, len(rows), [bytes.fromhex(r) for r in rows])


def scan(label):
    with tempfile.NamedTemporaryFile(suffix=".png") as f:
        f.write(png_bytes(label))
        f.flush()
        out = subprocess.run(["zbarimg", "-q", f.name], capture_output=True).stdout.decode(errors="replace")
    return sorted(out.split())


RUNS = int(os.environ.get("RUNS", "20"))
DOCS = int(os.environ.get("DOCS", "20"))
WORK = os.environ["WORK"]
TOOL = os.environ["TOOL"]

pdf_path, png_path = os.path.join(WORK, "label.pdf"), os.path.join(WORK, "label.png")
rgba_path = os.path.join(WORK, "label-rgba.png")
open(pdf_path, "wb").write(docs.label_pdf())
open(png_path, "wb").write(docs.label_png())
open(rgba_path, "wb").write(docs.label_png(rgba=True))


def median_ms(fn, runs=RUNS):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times), min(times)


alone = median_ms(lambda: subprocess.run(["pdftoppm", "-gray", "-r", "203", pdf_path], stdout=subprocess.DEVNULL,
                                         check=True))
print("pdftoppm alone, 4x6 in PDF at 203 dpi:       median %.1f ms, fastest %.1f ms" % alone, flush=True)
for name, path, kind in [("PDF", pdf_path, "pdf"), ("PNG 812x1218", png_path, "png"),
                         ("RGBA PNG", rgba_path, "png")]:
    out = subprocess.run([TOOL, path, kind, "203", "zpl", str(RUNS)], check=True, capture_output=True,
                         text=True).stdout.strip()
    print("in process, %-13s -> ZPL at 203 dpi: %s" % (name, out), flush=True)


def rss(agent, key):
    return agent.status_value(key)


def post(agent, body):
    with tempfile.NamedTemporaryFile() as f:
        f.write(json.dumps(body).encode())
        f.flush()
        status, _, answer = curl("-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                                 "@" + f.name, agent.url("/v1/print"))
    assert status == 200, answer
    return int(json.loads(answer)["job_id"].rpartition("-")[2])


with Cupsd() as cups:
    cups.add_raw_queue("Zebra_Label")
    with Agent(env=cups.client_env(base={})) as agent:
        pdf = open(pdf_path, "rb").read()
        zpl = None

        answered = []

        def to_queue(body):
            start = time.perf_counter()
            job = post(agent, body)
            answered.append((time.perf_counter() - start) * 1000)
            data = cups.wait_for_capture("Zebra_Label", job).data
            return (time.perf_counter() - start) * 1000, data

        # Warm: the first prints open the scheduler connection and fault in the code.
        for _ in range(3):
            _, zpl = to_queue({"printer": "Zebra_Label", "format": "pdf", "data_base64": base64.b64encode(pdf).decode()})
        raw_body = {"printer": "Zebra_Label", "format": "raw", "data_base64": base64.b64encode(zpl).decode()}
        for _ in range(3):
            to_queue(raw_body)
        before = (rss(agent, "VmRSS"), rss(agent, "VmHWM"))
        answered.clear()
        pdf_times = [to_queue({"printer": "Zebra_Label", "format": "pdf",
                               "data_base64": base64.b64encode(pdf).decode()})[0] for _ in range(DOCS)]
        pdf_answered = statistics.median(answered)
        after = (rss(agent, "VmRSS"), rss(agent, "VmHWM"))
        answered.clear()
        raw_times = [to_queue(raw_body)[0] for _ in range(RUNS)]
        raw_answered = statistics.median(answered)
        label = read_labels(zpl)[0]
        print("agent, PDF -> ZPL bytes at the queue:        median %.1f ms (fastest %.1f ms); %d bytes, %dx%d dots"
              % (statistics.median(pdf_times), min(pdf_times), len(zpl), label.width, label.height))
        print("agent, the same ZPL sent raw, to the queue:  median %.1f ms (fastest %.1f ms)"
              % (statistics.median(raw_times), min(raw_times)))
        print("agent, POST answered (job with the spooler): PDF median %.1f ms, raw %.1f ms: the document's share %.1f ms"
              % (pdf_answered, raw_answered, pdf_answered - raw_answered))
        print("agent memory, %d PDF prints: VmRSS %d -> %d KiB (%+d), peak VmHWM %d -> %d KiB (%+d)"
              % (DOCS, before[0], after[0], after[0] - before[0], before[1], after[1], after[1] - before[1]))
        w, h = label.width, label.height
        print("ours: dots in the empty bottom-right corner: %d" % label.region_dots(w * 3 // 4, h * 4 // 5, w, h))

    # CUPS's own route for the same label, run as the scheduler runs it: pdftoraster, then
    # rastertolabel with the sample Zebra ZPL driver's PPD (4 x 6 in, 203 dpi).
    rastertolabel = os.environ.get("RASTERTOLABEL", "/usr/lib/cups/filter/rastertolabel")
    ppd = os.environ.get("ZEBRA_PPD", "")
    pdftoraster = "/usr/lib/cups/filter/pdftoraster"
    if not (os.path.exists(rastertolabel) and os.path.exists(pdftoraster) and os.path.exists(ppd)):
        print("CUPS's own route: skipped (set RASTERTOLABEL and ZEBRA_PPD; see the top of this script)")
    else:
        env = dict(os.environ, PPD=ppd)
        options = "PageSize=w288h432 Resolution=203dpi"
        times, data = [], b""
        for _ in range(RUNS):
            start = time.perf_counter()
            raster = subprocess.run([pdftoraster, "1", "bench", "label", "1", options, pdf_path], env=env,
                                    check=True, capture_output=True).stdout
            data = subprocess.run([rastertolabel, "1", "bench", "label", "1", options], env=env, input=raster,
                                  check=True, capture_output=True).stdout
            times.append((time.perf_counter() - start) * 1000)
        print("CUPS route (pdftoraster + rastertolabel): median %.1f ms (fastest %.1f ms); %d bytes sent"
              % (statistics.median(times), min(times), len(data)))
        label = read_grf(data)
        w, h = label.width, label.height
        found = scan(label)
        print("CUPS route: %dx%d dots; dots in the empty bottom-right corner: %d; barcodes read: %s"
              % (w, h, label.region_dots(w * 3 // 4, h * 4 // 5, w, h), found or "none"))
        ours = scan(read_labels(zpl)[0])
        print("ours: barcodes read: %s" % (ours or "none"))
PY
