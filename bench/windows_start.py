#!/usr/bin/env python3
"""The agent for Windows under Wine: the time from starting it to its first /v1/health answer, on an
Xvfb display in a throw-away Wine prefix (made and warmed first, not counted). Prints each run and
the median.
    bench/windows_start.py [EXE] [runs]     (default: build-windows/corvane-print-bridge.exe, 10 runs;
                                             scripts/windows-build.sh builds it)
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXE = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-windows", "corvane-print-bridge.exe"))
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 10
os.environ["CORVANE_AGENT_BIN"] = EXE
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from agent import free_port  # noqa: E402
from xdesktop import XDesktop  # noqa: E402


def health(port):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/v1/health" % port, timeout=1) as r:
            return r.status == 200
    except OSError:
        return False


def main():
    work = tempfile.mkdtemp(prefix="corvane-wine-bench-")
    desk = XDesktop()
    env = dict(os.environ, DISPLAY=desk.display, WINEPREFIX=os.path.join(work, "prefix"), WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree=;mshtml=", CORVANE_SERVER_URL="http://127.0.0.1:9",
               CORVANE_CERT_URL="http://127.0.0.1:9/agent/loopback-cert.json")
    try:
        subprocess.run(["wineboot", "-i"], env=env, capture_output=True, timeout=600)
        times = []
        for i in range(RUNS + 1):  # the first run warms the prefix and is not counted
            port = free_port()
            run_env = dict(env, CORVANE_AGENT_PORT=str(port), CORVANE_AGENT_TLS_PORT=str(free_port()))
            start = time.monotonic()
            proc = subprocess.Popen(["wine", EXE], env=run_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            while not health(port):
                if proc.poll() is not None or time.monotonic() - start > 60:
                    raise SystemExit("the agent did not answer (exit %s)" % proc.poll())
                time.sleep(0.01)
            took = time.monotonic() - start
            proc.kill()
            proc.wait()
            if i:
                times.append(took)
                print("run %2d: %.3f s" % (i, took))
        print("start to /v1/health under Wine: median %.3f s of %d (min %.3f, max %.3f)"
              % (statistics.median(times), len(times), min(times), max(times)))
    finally:
        subprocess.run(["wineserver", "-k"], env=env, capture_output=True)
        desk.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
