#!/usr/bin/env python3
"""The idle agent's memory as resident (RSS), proportional (PSS: each shared page divided among the
processes that map it) and private (USS: pages of this process alone), and the largest parts of it by
mapping (Pss from /proc/PID/smaps summed by file; "[anon]" is memory of no file), in three starts:

  - with the user's own pair (CORVANE_TLS_CERT/KEY, as bench/health.sh starts it), unpaired:
    nothing downloaded;
  - with the certificate downloaded at start from the stand-in service (plain HTTP on loopback);
  - paired with the stand-in service, which it polls for commands, once the blocking pool's idle
    threads have ended.

RSS counts every page of the shared libraries the agent maps, which other processes share; PSS and
USS are the agent's own cost.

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
PAIRED_WAIT = 20.0  # a few polls, and the pool's idle threads gone


def rollup(pid):
    """Rss, Pss and Uss of the whole process, in kB."""
    with open("/proc/%d/smaps_rollup" % pid) as f:
        values = {k: int(v.split()[0]) for k, _, v in (line.partition(":") for line in f) if v.strip().endswith("kB")}
    return values["Rss"], values["Pss"], values["Private_Clean"] + values["Private_Dirty"]


def by_mapping(pid):
    pss, name = {}, None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            parts = line.split()
            if "-" in parts[0] and len(parts) >= 5 and ":" in parts[3]:
                name = parts[5] if len(parts) > 5 else "[anon]"
                if name.startswith("/"):
                    name = os.path.basename(name)
            elif parts[0] == "Pss:":
                pss[name] = pss.get(name, 0) + int(parts[1])
    return sorted(((kib, name) for name, kib in pss.items() if kib), reverse=True)


def report(title, agent, lines):
    pid = agent.proc.pid
    rss, pss, uss = rollup(pid)
    print("%s: RSS %.2f MiB, PSS %.2f MiB, USS %.2f MiB, %d threads" % (
        title, rss / 1024, pss / 1024, uss / 1024, agent.status_value("Threads")), flush=True)
    for kib, name in by_mapping(pid)[:lines]:
        print("    %6d kB PSS  %s" % (kib, name))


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
                report("certificate downloaded at start", fetched, lines)
            finally:
                fetched.stop()

        with StandInService() as service:
            service.script("POST", "/api/agent/heartbeat", json_reply({}))
            service.script("PUT", "/api/agent/printers", json_reply({}))
            service.script("POST", "/api/agent/jobs", json_reply({}))
            service.script("GET", "/api/agent/commands", json_reply({"commands": []}))
            paired = Agent(env={"CORVANE_TLS_CERT": certs.leaf_cert, "CORVANE_TLS_KEY": certs.leaf_key,
                                "CORVANE_SERVER_URL": service.base_url})
            state = os.path.join(paired.env["XDG_STATE_HOME"], "corvane")
            os.makedirs(state, exist_ok=True)
            with open(os.path.join(state, "pairing.json"), "w") as f:
                f.write('{"token":"bench","workstation_id":"bench"}')
            try:
                paired.start()
                time.sleep(PAIRED_WAIT)
                if not any(r.path == "/api/agent/commands" for r in service.requests):
                    raise RuntimeError("the paired agent did not poll: %s" % paired.stdout_lines())
                report("paired, polling, %.0f s after start" % PAIRED_WAIT, paired, lines)
            finally:
                paired.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
