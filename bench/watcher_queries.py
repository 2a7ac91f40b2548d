#!/usr/bin/env python3
"""How often the job watcher asks the scheduler: the Get-Jobs requests on queues during a burst of
prints to one queue (from 8 clients at once), and on a queue that holds its one job, over a window.

Runs the built agent against a throw-away cupsd (tests/support/cupsd.py) and counts the requests in
its access log. Needs root.

    python3 bench/watcher_queries.py [--prints 100] [--clients 8] [--held-window 20]
"""

import argparse
import base64
import http.client
import json
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

from agent import Agent, cpu_seconds  # noqa: E402
from cupsd import Cupsd  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--prints", type=int, default=100)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--held-window", type=float, default=20.0)
    args = parser.parse_args()

    with Cupsd(access_log_level="all") as cups:
        cups.add_raw_queue("Burst")
        cups.add_raw_queue("Held")
        cups.set_capture_mode("Held", "hold 600")
        with Agent(env=cups.client_env(base={})) as agent:
            def get_jobs(queue):
                return sum(("/printers/" + queue) in line and "Get-Jobs" in line
                           for line in cups.access_log().splitlines())

            label = base64.b64encode(b"^XA^FO50,50^FDburst^FS^XZ\n").decode()

            def print_to(queue, count):
                conn = http.client.HTTPConnection("127.0.0.1", agent.port)
                for _ in range(count):
                    conn.request("POST", "/v1/print", body=json.dumps(
                        {"printer": queue, "format": "raw", "data_base64": label}),
                        headers={"Content-Type": "application/json"})
                    res = conn.getresponse()
                    res.read()
                    assert res.status == 200

            before, cpu_before, start = get_jobs("Burst"), cpu_seconds(agent.proc.pid), time.monotonic()
            share = [args.prints // args.clients + (i < args.prints % args.clients) for i in range(args.clients)]
            clients = [threading.Thread(target=print_to, args=("Burst", n)) for n in share]
            for c in clients:
                c.start()
            for c in clients:
                c.join()
            burst = time.monotonic() - start
            burst_cpu = cpu_seconds(agent.proc.pid) - cpu_before
            burst_queries = get_jobs("Burst") - before

            print_to("Held", 1)
            time.sleep(0.2)
            held_before, held_start = get_jobs("Held"), time.monotonic()
            time.sleep(args.held_window)
            held = get_jobs("Held") - held_before
            held_window = time.monotonic() - held_start

    print("burst: %d prints from %d clients in %.2f s: %d Get-Jobs on the queue (%.1f/s), agent CPU %.2f s"
          % (args.prints, args.clients, burst, burst_queries, burst_queries / burst, burst_cpu))
    print("held queue, one job held: %d Get-Jobs over %.1f s (%.2f/s)" % (held, held_window, held / held_window))


if __name__ == "__main__":
    main()
