#!/usr/bin/env python3
"""Label printer status: figures, not a test.

  1. A status query to the stand-in label printer (tests/support/label_printer.py) behind a socket://
     queue of a throw-away cupsd, through the real agent and curl: the median and 90th percentile of
     the whole request when the printer is asked, and when the answer kept for 2 s is given.
  2. The agent's CPU with a dashboard open in headless Chromium on five label printers for a minute
     (the page refreshes every 5 s and asks each label printer's status), against the same minute
     with no page open.

    bench/label_status.py [--seconds 60] [--rounds 10]
Needs root (the scheduler), curl and /usr/bin/chromium.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from agent import Agent, cpu_seconds  # noqa: E402
from cupsd import Cupsd  # noqa: E402
from label_printer import LabelPrinter  # noqa: E402

PRINTERS = 5
KEEP_SECONDS = 2.0


def timed_status(agent, name):
    out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{time_total}",
                          agent.url("/v1/printers/%s/status" % name)], capture_output=True, text=True, check=True)
    code, seconds = out.stdout.split()
    assert code == "200", out.stdout
    return float(seconds) * 1000


def figures(label, samples):
    samples = sorted(samples)
    p90 = samples[min(len(samples) - 1, int(len(samples) * 0.9))]
    print("  %-34s median %6.2f ms   p90 %6.2f ms   (%d requests)" % (label, statistics.median(samples), p90, len(samples)))


def cpu_over(agent, seconds):
    start = cpu_seconds(agent.proc.pid)
    time.sleep(seconds)
    return cpu_seconds(agent.proc.pid) - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--rounds", type=int, default=10)
    args = parser.parse_args()

    printers = [LabelPrinter().start() for _ in range(PRINTERS)]
    names = ["Zebra_%d" % (i + 1) for i in range(PRINTERS)]
    profile = tempfile.mkdtemp(prefix="corvane-bench-chromium-")
    try:
        with Cupsd() as cups:
            for name, printer in zip(names, printers):
                cups.add_queue(name, printer.uri)
            with Agent(env=cups.client_env(base={})) as agent:
                time.sleep(1.0)
                asked, kept = [], []
                for _ in range(args.rounds):
                    for name in names:
                        asked.append(timed_status(agent, name))
                        kept.append(timed_status(agent, name))
                    time.sleep(KEEP_SECONDS + 0.1)
                print("Status query to the stand-in label printer (agent, cupsd and printer on this machine):")
                figures("asked (printer connection)", asked)
                figures("kept answer (within 2 s)", kept)

                idle = cpu_over(agent, args.seconds)
                browser = subprocess.Popen(
                    ["/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--user-data-dir=" + profile, "--remote-debugging-port=0", agent.url("/")],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    time.sleep(3.0)  # the page loaded and its first refresh done
                    before = sum(len(p.connections()) for p in printers)
                    busy = cpu_over(agent, args.seconds)
                    queries = sum(len(p.connections()) for p in printers) - before
                finally:
                    browser.terminate()
                    browser.wait()
                print("Agent CPU over %.0f s (of one core):" % args.seconds)
                print("  %-34s %6.3f s   %5.2f %%" % ("no page open", idle, 100 * idle / args.seconds))
                print("  %-34s %6.3f s   %5.2f %%   (%d printer queries)" %
                      ("dashboard open, %d label printers" % PRINTERS, busy, 100 * busy / args.seconds, queries))
    finally:
        for printer in printers:
            printer.stop()
            shutil.rmtree(printer.folder, ignore_errors=True)
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
