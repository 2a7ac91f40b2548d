"""Printing through print_job into a throw-away cupsd, comparing what its queues received."""

import os
import subprocess
import unittest

from cupsd import Cupsd, unreachable_env

PROBE = os.environ.get("CORVANE_PRINT_PROBE", "")

# Every byte value, NUL and 0xFF included, and label commands around them.
BINARY = b"^XA\x00\xff\r\n" + bytes(range(256)) + b"\x1a^XZ"
# Large enough to cross many socket buffers in the one write per copy.
LARGE = bytes((i * 131 + 7) % 256 for i in range(300_000))


def run_probe(*args: str, payload: bytes = b"", env=None) -> tuple[int, str]:
    done = subprocess.run([PROBE, *args], input=payload, env=env, capture_output=True, timeout=120)
    return done.returncode, done.stdout.decode()


class CupsPrinting(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not PROBE:
            raise unittest.SkipTest("CORVANE_PRINT_PROBE is not set (run through ctest)")
        cls.cups = Cupsd().start()
        cls.addClassCleanup(cls.cups.stop)
        for queue in ("label", "Shipping-2"):
            cls.cups.add_raw_queue(queue)
        cls.cups.add_raw_queue("closed")
        cls.cups.reject_jobs("closed")
        cls.env = cls.cups.client_env()

    def print_job(self, printer: str, copies: int, payload: bytes, env=None) -> tuple[int, str]:
        return run_probe("print", printer, str(copies), payload=payload, env=env or self.env)

    def test_one_job_holding_the_payload_once_per_copy(self):
        cases = [
            ("label", 1, b"^XA^FO50,50^FDCorvane^FS^XZ"),
            ("label", 3, BINARY),
            ("label", 0, BINARY),  # zero copies print once
            ("label", 2, LARGE),
            ("Shipping-2", 2, b"N\nA50,0,0,1,1,1,N,\"EPL\"\nP1\n"),
        ]
        for queue, copies, payload in cases:
            with self.subTest(queue=queue, copies=copies, size=len(payload)):
                before = set(self.cups.captures(queue))
                code, out = self.print_job(queue, copies, payload)
                self.assertEqual(code, 0, out)
                self.assertRegex(out, rf"^ok {queue}-[1-9][0-9]*\n$")
                job_id = int(out.strip().rpartition("-")[2])

                # The identifier's number is the CUPS job id that the backend was given.
                capture = self.cups.wait_for_capture(queue, job_id)
                self.assertEqual(capture.data, payload * max(copies, 1))
                self.assertEqual(capture.title, "Corvane Label")
                self.assertEqual(set(self.cups.captures(queue)) - before, {job_id}, "all copies in one job")

    def test_unknown_queue_fails_at_open_and_leaves_no_job(self):
        before = self.cups.pending_jobs() + self.cups.completed_jobs()
        code, out = self.print_job("no-such-queue", 1, b"^XA^XZ")
        self.assertEqual(code, 1)
        self.assertEqual(out, "error OpenPrinter failed: The printer or class does not exist.\n")
        self.assertEqual(self.cups.pending_jobs() + self.cups.completed_jobs(), before)

    def test_queue_refusing_jobs_fails_at_start_document(self):
        code, out = self.print_job("closed", 1, b"^XA^XZ")
        self.assertEqual((code, out), (1, "error StartDocPrinter failed\n"))
        self.assertEqual(self.cups.pending_jobs(), [])

    def test_scheduler_down_fails_at_open(self):
        env = unreachable_env()
        code, out = self.print_job("label", 1, b"^XA^XZ", env=env)
        self.assertEqual(code, 1)
        self.assertTrue(
            out.startswith(f"error OpenPrinter failed: cannot connect to the print server {env['CUPS_SERVER']}: "),
            out)

    def test_job_left_without_its_documents_is_cancelled(self):
        # print_raw cannot be made to fail half-way against a healthy scheduler, so these drive the
        # CUPS spooler step by step and stop where a failure would.
        cases = {
            "no document": ["start_doc:2"],
            "in the middle of a document": ["start_doc:2", "start_page", "write"],
            "after the first of two documents": ["start_doc:2", "start_page", "write", "end_page"],
        }
        for name, steps in cases.items():
            with self.subTest(name):
                code, out = run_probe("spool", "label", *steps, payload=BINARY, env=self.env)
                self.assertEqual(code, 0, out)
                self.assertTrue(out.endswith("closed\n"), out)
                job_id = int(out.splitlines()[1].removeprefix("start_doc "))
                self.assertNotIn(("label", job_id), self.cups.pending_jobs())
                self.assertIn(("label", job_id), self.cups.completed_jobs())
                self.assertNotIn(job_id, self.cups.captures("label"), "cancelled, not printed")


class SchedulerGoingAway(unittest.TestCase):
    def test_lost_connection_is_a_failed_write(self):
        # A scheduler that goes away in the middle of a document: the write fails with CUPS's
        # reason, and closing (which tries to cancel the job) still ends without hanging.
        if not PROBE:
            self.skipTest("CORVANE_PRINT_PROBE is not set (run through ctest)")
        cups = Cupsd().start()
        self.addCleanup(cups.stop)
        cups.add_raw_queue("label")
        # The probe stops between starting the document and writing it until `hold` is closed.
        hold_read, hold_write = os.pipe()
        with os.fdopen(hold_write, "wb") as hold, subprocess.Popen(
                [PROBE, "spool", "label", "start_doc:1", "start_page", f"wait:{hold_read}", "write"],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=cups.client_env(),
                pass_fds=(hold_read,)) as probe:
            os.close(hold_read)
            probe.stdin.write(LARGE * 8)
            probe.stdin.close()
            lines = [probe.stdout.readline().decode() for _ in range(3)]
            self.assertEqual(lines[2], "start_page ok\n", lines)
            cups.stop()
            hold.close()
            out = probe.stdout.read().decode()
            self.assertEqual(probe.wait(timeout=120), 1, out)
        self.assertRegex(out, r"^wait ok\nwrite failed .+\nclosed\n$")


if __name__ == "__main__":
    unittest.main()
