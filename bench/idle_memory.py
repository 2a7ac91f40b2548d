#!/usr/bin/env python3
"""The idle agent's resident memory (VmRSS) and the largest parts of it by mapping (Rss from
/proc/PID/smaps summed by file; "[anon]" is memory of no file), in two starts:

  - with the user's own pair (CORVANE_TLS_CERT/KEY, as bench/health.sh starts it): nothing downloaded;
  - with the certificate downloaded at start from the stand-in service (plain HTTP on loopback):
    right after start-up, then again once the HTTP client's library has been unloaded (its delay is
    30 s after the download) and the blocking pool's threads have ended.

    bench/idle_memory.py [lines]      (default 12 lines of the breakdown)
"""

import os
import shutil
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from agent import Agent  # noqa: E402
from stand_in_service import StandInService, TestCertificates, json_reply, read_text  # noqa: E402

CERT_PATH = "/agent/loopback-cert.json"
SETTLE = 1.0  # after the port opens, as bench/health.sh waits
UNLOAD_WAIT = 32.0  # the library's unload delay (30 s) and a margin


def by_mapping(pid):
    rss, name = {}, None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            parts = line.split()
            if "-" in parts[0] and len(parts) >= 5 and ":" in parts[3]:
                name = parts[5] if len(parts) > 5 else "[anon]"
                if name.startswith("/"):
                    name = os.path.basename(name)
            elif parts[0] == "Rss:":
                rss[name] = rss.get(name, 0) + int(parts[1])
    return sorted(((kib, name) for name, kib in rss.items() if kib), reverse=True)


def report(title, agent, lines):
    pid = agent.proc.pid
    with open("/proc/%d/maps" % pid) as f:
        curl = any("/libcurl" in line for line in f)
    print("%s: VmRSS %.2f MiB (%d kB), %d threads, libcurl %s" % (
        title, agent.status_value("VmRSS") / 1024, agent.status_value("VmRSS"), agent.status_value("Threads"),
        "loaded" if curl else "not loaded"), flush=True)
    for kib, name in by_mapping(pid)[:lines]:
        print("    %6d kB  %s" % (kib, name))


def main():
    lines = int(sys.argv[1]) if len(sys.argv) > 1 else 12
    if not os.environ.get("CORVANE_AGENT_BIN"):
        os.environ["CORVANE_AGENT_BIN"] = os.path.join(ROOT, "build", "corvane-print-bridge")
    folder = tempfile.mkdtemp(prefix="corvane-bench-memory-")
    try:
        certs = TestCertificates(folder).make(hosts=("local.corvane.io", "127.0.0.1"))
        named = Agent(env={"CORVANE_TLS_CERT": certs.leaf_cert, "CORVANE_TLS_KEY": certs.leaf_key})
        try:
            named.start()
            time.sleep(SETTLE)
            report("the user's own pair, idle", named, lines)
        finally:
            named.stop()

        pair = {"cert": read_text(certs.leaf_cert), "key": read_text(certs.leaf_key)}
        with StandInService() as service:
            service.script("GET", CERT_PATH, json_reply(pair))
            fetched = Agent(env={"CORVANE_CERT_URL": service.url(CERT_PATH)})
            try:
                fetched.start()
                time.sleep(SETTLE)
                if len(service.requests) != 1:
                    raise RuntimeError("the agent did not download its certificate: %s" % fetched.stdout_lines())
                report("certificate downloaded at start, right after", fetched, lines)
                time.sleep(UNLOAD_WAIT)
                report("the same, %.0f s later" % (SETTLE + UNLOAD_WAIT), fetched, lines)
            finally:
                fetched.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
