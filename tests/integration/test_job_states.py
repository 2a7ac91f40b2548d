"""What became of a job: GET /v1/jobs/:id as the agent's watcher follows each job through a
throw-away cupsd whose capture backend holds, fails or takes jobs as told, and the printer state of
a queue whose device reports itself offline."""

import json
import re
import subprocess
import time
import unittest

from agent import Agent, curl
from cupsd import Cupsd

HOLD = "Held"        # holds each job a moment, then prints it
FAIL = "Failing"     # fails each job: out of media
SLOW = "Slow"        # holds each job long enough to cancel it
OFFLINE = "Offline"  # reports itself offline while it holds each job
BURST = "Burst"      # prints each job at once
KEPT = "Kept"        # holds each job for longer than any test
NOT_FOUND = b'{"error":"job not found or no longer reprintable"}'
STATUS = re.compile(rb'\{"id":"([^"]*)","message":"([^"]*)","printer":"([^"]*)","reasons":\[([^\]]*)\],'
                    rb'"state":"(queued|held|printing|printed|failed|canceled|unknown)"\}')
ZPL = b"^XA^FO50,50^FDstates^FS^XZ\n"


class JobStates(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cups = Cupsd(access_log_level="all").start()
        cls.addClassCleanup(cls.cups.stop)
        for queue, mode in [(HOLD, "hold 2"), (FAIL, "fail media-empty"), (SLOW, "hold 60"), (OFFLINE, "offline 6"),
                            (BURST, None), (KEPT, "hold 600")]:
            cls.cups.add_raw_queue(queue)
            cls.cups.set_capture_mode(queue, mode)
        cls.agent = Agent(env=cls.cups.client_env(base={})).start()
        cls.addClassCleanup(cls.agent.stop)

    def print_to(self, queue):
        status, _, answer = self.agent.print_raw(queue, ZPL)
        self.assertEqual(status, 200, answer)
        return json.loads(answer)["job_id"]

    def status(self, job_id, *args):
        """The answer for a job, checked for its compact form: (status, headers, parsed)."""
        status, headers, body = curl(*args, self.agent.url("/v1/jobs/" + job_id))
        self.assertEqual((status, headers["content-type"]), (200, "application/json"), body)
        self.assertIsNotNone(STATUS.fullmatch(body), body)
        return status, headers, json.loads(body)

    def follow(self, job_id, until, timeout=30):
        """The states the job showed, polled every 100 ms, until one of `until`; gives (states, last answer)."""
        seen = []
        deadline = time.monotonic() + timeout
        while True:
            answer = self.status(job_id)[2]
            if not seen or seen[-1] != answer["state"]:
                seen.append(answer["state"])
            if answer["state"] in until:
                return seen, answer
            if time.monotonic() > deadline:
                self.fail("job %s never reached %s; states %s" % (job_id, until, seen))
            time.sleep(0.1)

    def get_jobs_requests(self, queue=""):
        """Get-Jobs requests on queues, or on one (the watcher's; /v1/jobs asks "/" for its count)."""
        return sum("/printers/" + queue in line and "Get-Jobs" in line for line in self.cups.access_log().splitlines())

    def test_a_held_job_is_seen_printing_then_printed(self):
        job_id = self.print_to(HOLD)
        seen, answer = self.follow(job_id, {"printed", "failed", "canceled", "unknown"})
        self.assertEqual(seen[-1], "printed", seen)
        self.assertIn("printing", seen)
        self.assertTrue(set(seen[:-1]) <= {"queued", "printing"}, seen)
        self.assertEqual((answer["id"], answer["printer"]), (job_id, HOLD))
        self.cups.wait_for_capture(HOLD, int(job_id.rpartition("-")[2]))

    def test_a_failed_job_reads_failed_with_the_backends_reason(self):
        job_id = self.print_to(FAIL)
        seen, answer = self.follow(job_id, {"printed", "failed", "canceled", "unknown"})
        self.assertEqual(seen[-1], "failed", seen)
        self.assertEqual(answer["reasons"][0], "media-empty-error", answer)
        self.assertEqual(answer["message"], "media-empty")
        # The job's form in /v1/jobs is unchanged: no state there.
        _, _, listed = curl(self.agent.url("/v1/jobs"))
        self.assertNotIn(b"state", listed)

    def test_a_job_canceled_on_the_scheduler_reads_canceled(self):
        job_id = self.print_to(SLOW)
        self.follow(job_id, {"printing"})
        self.cups.run("cancel", job_id)
        seen, answer = self.follow(job_id, {"printed", "failed", "canceled", "unknown"})
        self.assertEqual(seen[-1], "canceled", seen)
        self.assertIn("job-canceled-by-user", answer["reasons"])

    def test_a_queue_whose_device_reports_itself_offline_is_stopped(self):
        def state():
            _, _, body = curl(self.agent.url("/v1/printers"))
            return {p["name"]: p["state"] for p in json.loads(body)["printers"]}[OFFLINE]

        self.assertEqual(state(), "idle")
        job_id = self.print_to(OFFLINE)
        deadline = time.monotonic() + 20
        while state() != "stopped":
            self.assertLess(time.monotonic(), deadline, "never stopped")
            time.sleep(0.2)
        # The device comes back once the backend stops reporting it offline.
        self.follow(job_id, {"printed"})
        self.assertEqual(state(), "idle")

    def test_unknown_ids_and_cross_origin_answers(self):
        for job_id in ["nope", "Held-999999", "%E2%9C%93"]:
            with self.subTest(job_id=job_id):
                status, headers, body = curl(self.agent.url("/v1/jobs/" + job_id))
                self.assertEqual((status, headers["content-type"], body), (404, "application/json", NOT_FOUND))
        job_id = self.print_to(HOLD)
        for origin, allowed in [("https://app.corvane.io", True), ("https://evil.example", False)]:
            with self.subTest(origin=origin):
                _, jobs_headers, _ = curl("-H", "Origin: " + origin, self.agent.url("/v1/jobs"))
                _, headers, _ = self.status(job_id, "-H", "Origin: " + origin)
                self.assertEqual(headers.get("access-control-allow-origin"), origin if allowed else None)
                self.assertEqual(headers.get("access-control-allow-origin"), jobs_headers.get("access-control-allow-origin"))
                self.assertEqual(headers["vary"], jobs_headers["vary"])
        self.follow(job_id, {"printed"})

    def test_the_watcher_asks_while_jobs_are_unfinished_and_stops_after(self):
        # Nothing left from other tests: every job of this agent has ended.
        for job in json.loads(curl(self.agent.url("/v1/jobs"))[2])["jobs"]:
            if self.status(job["id"])[2]["state"] in ("queued", "held", "printing"):
                self.follow(job["id"], {"printed", "failed", "canceled", "unknown"}, timeout=90)
        time.sleep(1)
        idle_before = self.get_jobs_requests()
        time.sleep(2)
        self.assertEqual(self.get_jobs_requests(), idle_before, "queries with nothing unfinished")

        # Two queues with jobs held for 2 s: one query per queue every 500 ms, whatever the job count.
        jobs = [self.print_to(HOLD) for _ in range(3)] + [self.print_to(FAIL)]
        started = self.get_jobs_requests()
        time.sleep(1.5)
        during = self.get_jobs_requests() - started
        self.assertLessEqual(during, 2 * 4 + 2, "more than one query per printer per 500 ms")
        self.assertGreaterEqual(during, 2, "the watcher did not ask")
        for job_id in jobs:
            self.follow(job_id, {"printed", "failed"})
        time.sleep(1)
        ended = self.get_jobs_requests()
        time.sleep(2)
        self.assertEqual(self.get_jobs_requests(), ended, "queries after every job ended")

    def test_a_burst_of_prints_asks_the_queue_at_most_twice_a_second(self):
        before = self.get_jobs_requests(BURST)
        started = time.monotonic()
        jobs = [self.print_to(BURST) for _ in range(100)]
        took = time.monotonic() - started
        asked = self.get_jobs_requests(BURST) - before
        self.assertLessEqual(asked, 2 * took + 2, "%d Get-Jobs during %d prints in %.1f s" % (asked, len(jobs), took))
        self.follow(jobs[-1], {"printed"})

    def test_a_held_job_is_asked_about_less_and_less_often(self):
        job_id = self.print_to(KEPT)
        self.follow(job_id, {"printing"})
        # Unchanged answers: 0.5 s, then 1, 2, 4 s between queries, where a fixed period made 16 in 8 s.
        before = self.get_jobs_requests(KEPT)
        time.sleep(8)
        asked = self.get_jobs_requests(KEPT) - before
        self.assertGreaterEqual(asked, 2)
        self.assertLessEqual(asked, 5)
        self.assertEqual(self.status(job_id)[2]["state"], "printing")
        self.cups.run("cancel", job_id)
        self.follow(job_id, {"canceled"})


if __name__ == "__main__":
    unittest.main()
