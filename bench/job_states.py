#!/usr/bin/env python3
"""What following jobs costs: the time GET /v1/jobs/:id takes (median, over one kept-alive
connection, 40 jobs in the history), what the dashboard's refresh costs with 40 recent jobs, and how
often the watcher asks the scheduler while jobs are unfinished and once they have all ended.

Runs the built agent against a throw-away cupsd (tests/support/cupsd.py) whose two capture queues
hold every job a moment; counts the scheduler's Get-Jobs requests in its access log. Needs root.

    python3 bench/job_states.py [--jobs 40] [--hold 1] [--lookups 2000]
"""

import argparse
import base64
import http.client
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

from agent import Agent  # noqa: E402
from cupsd import Cupsd  # noqa: E402

QUEUES = ("Bench-A", "Bench-B")
ENDED = ("printed", "failed", "canceled", "unknown")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=40)
    parser.add_argument("--hold", type=int, default=1, help="seconds each queue holds each job")
    parser.add_argument("--lookups", type=int, default=2000)
    args = parser.parse_args()

    with Cupsd(access_log_level="all") as cups:
        for queue in QUEUES:
            cups.add_raw_queue(queue)
            cups.set_capture_mode(queue, "hold %d" % args.hold)
        with Agent(env=cups.client_env(base={})) as agent:
            conn = http.client.HTTPConnection("127.0.0.1", agent.port)

            def get(path):
                conn.request("GET", path)
                res = conn.getresponse()
                return res.status, res.read()

            def post(path, body):
                conn.request("POST", path, body=body, headers={"Content-Type": "application/json"})
                res = conn.getresponse()
                return res.status, res.read()

            # The watcher asks on each queue's own resource; /v1/jobs counts waiting jobs with a
            # Get-Jobs of its own on "/", which the page's refreshes make too.
            def get_jobs():
                return sum("/printers/" in line and "Get-Jobs" in line for line in cups.access_log().splitlines())

            def all_get_jobs():
                return cups.access_log().count("Get-Jobs")

            label = base64.b64encode(b"^XA^FO50,50^FDbench^FS^XZ\n").decode()
            ids = []
            for i in range(args.jobs):
                status, body = post("/v1/print", json.dumps(
                    {"printer": QUEUES[i % 2], "format": "raw", "data_base64": label}))
                assert status == 200, body
                ids.append(json.loads(body)["job_id"])

            # While the jobs are unfinished: the watcher's queries per second, with the page refreshed
            # as it does every 5 s (jobs list, then the state of the 6 it shows) several times meanwhile.
            start_count, start_all, start = get_jobs(), all_get_jobs(), time.monotonic()
            refreshes = []
            for _ in range(20):
                t = time.perf_counter()
                status, body = get("/v1/jobs")
                shown = [j["id"] for j in json.loads(body)["jobs"][:6]]
                for job_id in shown:
                    get("/v1/jobs/" + job_id)
                refreshes.append((time.perf_counter() - t) * 1000)
                time.sleep(0.2)
            window = time.monotonic() - start
            unfinished_rate = (get_jobs() - start_count) / window
            refresh_rate = (all_get_jobs() - start_all) / window - unfinished_rate
            still = sum(json.loads(get("/v1/jobs/" + i)[1])["state"] not in ENDED for i in ids)

            # State look-ups, 40 jobs in the history.
            samples = []
            for n in range(args.lookups):
                t = time.perf_counter()
                status, _ = get("/v1/jobs/" + ids[n % len(ids)])
                samples.append((time.perf_counter() - t) * 1e6)
                assert status == 200

            deadline = time.monotonic() + args.jobs * args.hold + 60
            while any(json.loads(get("/v1/jobs/" + i)[1])["state"] not in ENDED for i in ids):
                assert time.monotonic() < deadline, "jobs never ended"
                time.sleep(0.5)
            time.sleep(1)
            ended_count, ended_at = get_jobs(), time.monotonic()
            time.sleep(5)
            ended_rate = (get_jobs() - ended_count) / (time.monotonic() - ended_at)
            states = [json.loads(get("/v1/jobs/" + i)[1])["state"] for i in ids]
            cpu = open("/proc/%d/stat" % agent.proc.pid).read().rsplit(")", 1)[1].split()
            ticks_before = int(cpu[11]) + int(cpu[12])
            time.sleep(5)
            cpu = open("/proc/%d/stat" % agent.proc.pid).read().rsplit(")", 1)[1].split()
            idle_ticks = int(cpu[11]) + int(cpu[12]) - ticks_before

    print("jobs: %d on %d queues, each held %d s by its queue" % (args.jobs, len(QUEUES), args.hold))
    print("state look-up GET /v1/jobs/:id, kept-alive connection: median %.0f us, p90 %.0f us (%d look-ups)"
          % (statistics.median(samples), statistics.quantiles(samples, n=10)[-1], len(samples)))
    print("page refresh (GET /v1/jobs + 6 look-ups): median %.1f ms" % statistics.median(refreshes))
    print("watcher while jobs were unfinished (%d of %d at the end of the window): %.2f Get-Jobs/s on queues"
          % (still, args.jobs, unfinished_rate))
    print("  (meanwhile %.2f Get-Jobs/s on \"/\" from the %d page refreshes' /v1/jobs, which counts waiting jobs)"
          % (refresh_rate, len(refreshes)))
    print("watcher once every job had ended: %.2f Get-Jobs/s; agent CPU over the next 5 s: %d ticks"
          % (ended_rate, idle_ticks))
    print("final states: %s" % {s: states.count(s) for s in sorted(set(states))})


if __name__ == "__main__":
    main()
