"""The scheduler's answers within bounds: the real agent against a stand-in scheduler on loopback
whose answers never end, are far too large or hold an attribute with a million values. Each ends as
an error within the time limit, with the agent's memory and CPU bounded, while another printer's
prints and states go on; discovery and the waiting-jobs count read the same way."""

import json
import threading
import time
import unittest

from agent import SANITIZED, Agent, cpu_seconds, curl, skip_under_wine
from stand_in_scheduler import StandInScheduler

TIME_LIMIT = 15  # SCHEDULER_ANSWER_TIME_LIMIT_SECONDS
SIZE_LIMIT = 1048576  # SCHEDULER_ANSWER_LIMIT_BYTES
TOO_LARGE = "the print server's answer is larger than %d bytes" % SIZE_LIMIT
TOO_SLOW = "the print server's answer took longer than %d seconds" % TIME_LIMIT
TOO_MANY = "the print server's answer has more than 256 values in job-state-reasons"
# Each queue's Get-Jobs answer, and what its job must come to read.
CASES = {
    "Trickle": ("trickle", TOO_SLOW),
    "Flood": ("flood", TOO_LARGE),
    "Huge": ("huge", TOO_LARGE),
    "Million": ("million", TOO_MANY),
    "Many": ("many", TOO_MANY),
}
ZPL = b"^XA^FO50,50^FDbounds^FS^XZ\n"


def peak_memory_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


@skip_under_wine("the stand-in scheduler is reached through libcups on Linux")
class SchedulerAnswerBounds(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scheduler = StandInScheduler()
        cls.scheduler.behaviour.update({queue: behaviour for queue, (behaviour, _) in CASES.items()})
        cls.scheduler.behaviour["Good"] = "printed"
        cls.scheduler.start()
        cls.addClassCleanup(cls.scheduler.stop)
        cls.agent = Agent(env={"CUPS_SERVER": cls.scheduler.address}).start()
        cls.addClassCleanup(cls.agent.stop)

    def print_to(self, queue):
        status, _, answer = self.agent.print_raw(queue, ZPL)
        self.assertEqual(status, 200, answer)
        return json.loads(answer)["job_id"]

    def job(self, job_id):
        status, _, body = curl(self.agent.url("/v1/jobs/" + job_id))
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def test_answers_beyond_bounds_end_as_errors_while_another_printer_goes_on(self):
        pid = self.agent.proc.pid
        cpu_before = cpu_seconds(pid)
        started = time.monotonic()
        jobs = {queue: self.print_to(queue) for queue in CASES}

        # Meanwhile another printer's prints are answered at once and its jobs read printed.
        slowest = 0.0
        for _ in range(8):
            t = time.monotonic()
            job_id = self.print_to("Good")
            slowest = max(slowest, time.monotonic() - t)
            deadline = time.monotonic() + 3
            while self.job(job_id)["state"] != "printed":
                self.assertLess(time.monotonic(), deadline, "the Good printer's job stayed unprinted")
                time.sleep(0.05)
            time.sleep(0.5)
        self.assertLess(slowest, 1.0)

        # Each other job reads unknown with the bound its answer broke, within the time limit.
        ended = {}
        while len(ended) < len(CASES):
            for queue, (_, reason) in CASES.items():
                answer = self.job(jobs[queue])
                if queue not in ended and answer["message"] == reason:
                    self.assertEqual(answer["state"], "unknown")
                    ended[queue] = time.monotonic() - started
            elapsed = time.monotonic() - started
            self.assertLess(elapsed, TIME_LIMIT + 5, "still not ended: %s" % sorted(set(CASES) - set(ended)))
            time.sleep(0.1)
        # Those cut off by size or count end well before the time limit (on 2 cores shared with the
        # stand-in, which writes as fast as it can).
        for queue in ("Flood", "Huge", "Million", "Many"):
            self.assertLess(ended[queue], TIME_LIMIT / 2, queue)
        self.assertGreaterEqual(ended["Trickle"], TIME_LIMIT - 1)

        elapsed = time.monotonic() - started
        cpu = cpu_seconds(pid) - cpu_before
        print("agent CPU %.2f s over %.1f s; peak resident memory %d KiB; ended after %s"
              % (cpu, elapsed, peak_memory_kib(pid), {q: round(t, 1) for q, t in ended.items()}))
        self.assertLess(cpu, 0.2 * elapsed, "CPU %.2f s over %.1f s" % (cpu, elapsed))
        # Sanitizers hold freed memory in quarantine and pad every allocation: no memory figure there.
        if not SANITIZED:
            self.assertLess(peak_memory_kib(pid), 64 * 1024, "peak resident memory")

    def test_discovery_and_the_waiting_count_end_within_the_bounds(self):
        try:
            for answer, reason, longest in (("flood", TOO_LARGE, 5), ("huge", TOO_LARGE, 5),
                                            ("trickle", TOO_SLOW, TIME_LIMIT + 3)):
                with self.subTest(answer=answer):
                    self.scheduler.root_answer = answer
                    results = {}

                    def jobs_list():
                        results["jobs"] = curl(self.agent.url("/v1/jobs"), timeout=60)

                    counting = threading.Thread(target=jobs_list)
                    t = time.monotonic()
                    counting.start()
                    status, _, body = curl(self.agent.url("/v1/printers"), timeout=60)
                    counting.join()
                    took = time.monotonic() - t
                    self.assertEqual(status, 500, body)
                    self.assertEqual(json.loads(body)["error"], "cannot list the queues of the print server %s: %s"
                                     % (self.scheduler.address, reason))
                    self.assertLess(took, longest)
                    status, _, body = results["jobs"]
                    self.assertEqual(status, 200, body)
                    self.assertEqual(json.loads(body)["queued"], 0)
        finally:
            self.scheduler.root_answer = "printed"
        status, _, body = curl(self.agent.url("/v1/printers"))
        self.assertEqual(status, 200, body)
        self.assertIn("Good", [p["name"] for p in json.loads(body)["printers"]])


if __name__ == "__main__":
    unittest.main()
