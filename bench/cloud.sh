#!/bin/sh
# The cloud link's cost at rest and its speed: idle CPU and resident memory of the agent over a minute
# unpaired and paired (with a service that holds each poll open), and the time from a command queued
# on the service to its bytes in a printer's capture.
#
#   bench/cloud.sh [path/to/corvane-print-bridge]
#
# Runs the stand-in hosted service (tests/support/hosted_service.py) and a private cupsd with one raw
# queue into the capture backend (tests/support/cupsd.py). Two agents run side by side for IDLE_SECONDS
# (default 60): one unpaired, one paired through a record written before its start; CPU is the
# process's user + system time over that span from /proc, memory its VmRSS at the end. The paired
# agent's span includes the heartbeat at 45 s (printer query and three reports) and its held polls.
# Latency: COMMANDS (default 20) commands queued one at a time, each timed from the moment it is
# queued to the moment its job file appears in the capture folder. Needs root, as the test cupsd does.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
CORVANE_AGENT_BIN=${1:-${CORVANE_AGENT_BIN:-$here/../build/corvane-print-bridge}}
export CORVANE_AGENT_BIN
export PYTHONPATH="$here/../tests/support"
exec /usr/bin/python3 - <<'EOF'
import json
import os
import statistics
import time

from agent import Agent, cpu_seconds, curl
from cupsd import Cupsd
from hosted_service import HostedService

IDLE_SECONDS = float(os.environ.get("IDLE_SECONDS", "60"))
COMMANDS = int(os.environ.get("COMMANDS", "20"))
QUEUE = "Labels"


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def record(agent, token, ws_id):
    folder = os.path.join(agent.env["XDG_STATE_HOME"], "corvane")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "pairing.json"), "w") as f:
        json.dump({"token": token, "workstation_id": ws_id}, f, separators=(",", ":"))


with Cupsd() as cups, HostedService(hold=25) as service:
    capture = cups.add_raw_queue(QUEUE)
    ws_id = service.pair_directly()
    token = service.workstations[ws_id]["token"]
    env = {**cups.client_env(base={}), "CORVANE_SERVER_URL": service.base_url}
    unpaired = Agent(env=env)
    paired = Agent(env=env)
    record(paired, token, ws_id)
    with unpaired.start(), paired.start():
        service.wait_for(lambda: service.polls, timeout=20)
        time.sleep(2)  # past the start-up
        before = {a: cpu_seconds(a.proc.pid) for a in (unpaired, paired)}
        t0 = time.monotonic()
        time.sleep(IDLE_SECONDS)
        span = time.monotonic() - t0
        for name, a in (("unpaired", unpaired), ("paired, poll held open", paired)):
            used = cpu_seconds(a.proc.pid) - before[a]
            print("idle %-24s CPU %.3f s over %.1f s = %.2f %%   RSS %d KiB"
                  % (name + ":", used, span, 100 * used / span, rss_kib(a.proc.pid)))
        print("paired agent over the span: %d polls, %d heartbeats"
              % (len([p for p in service.polls if p["at"] >= t0]),
                 len([h for h in service.heartbeats(ws_id) if h["at"] >= t0])))

        folder = cups.capture_dir(QUEUE)
        latencies = []
        for i in range(COMMANDS):
            seen = set(folder.glob("job-*.bin"))
            queued = time.monotonic()
            service.queue_command(QUEUE, b"^XA^FDbench %d^FS^XZ\n" % i, workstation_id=ws_id)
            while True:
                fresh = set(folder.glob("job-*.bin")) - seen
                if fresh:
                    break
                if time.monotonic() - queued > 30:
                    raise SystemExit("command %d never reached the capture" % i)
                time.sleep(0.002)
            latencies.append(time.monotonic() - queued)
            service.wait_for(lambda: len(service.results) > i, timeout=30)
        ms = sorted(x * 1000 for x in latencies)
        print("command queued -> bytes captured, %d commands: median %.1f ms, min %.1f ms, max %.1f ms"
              % (len(ms), statistics.median(ms), ms[0], ms[-1]))
        print("results:", {r["body"]["status"] for r in service.results})
EOF
