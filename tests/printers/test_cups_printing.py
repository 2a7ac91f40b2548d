"""Printing through print_job into a throw-away cupsd, comparing what its queues received."""

import os
import socket
import subprocess
import threading
import time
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


def wait_for(check, timeout: float = 10.0) -> bool:
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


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


class Relay:
    """A TCP relay in front of a scheduler that counts the connections made through it. With `gate`,
    it forwards nothing until `gate` connections are open (or 10 s have passed), so that prints
    started together are certain to overlap. `drop_next` has it end one connection under a request."""

    def __init__(self, target_port: int, gate: int = 0):
        self.target_port = target_port
        self.gate = gate
        self.accepted = 0
        self.open = 0
        self.dropped = 0
        self._drop = None  # (when, the last connection it may hit)
        self._changed = threading.Condition()
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.server = f"127.0.0.1:{self._listener.getsockname()[1]}"
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        """Stops listening; connections already made go on. (Closing alone would leave a blocked
        accept listening on.)"""
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()

    def wait_until(self, check, timeout: float = 10.0) -> bool:
        with self._changed:
            return self._changed.wait_for(check, timeout)

    def drop_next(self, when: str):
        """The next request on a connection open now ends that connection: "before" the scheduler sees
        any of it, or "after" the scheduler has answered it, before the client sees any of the answer."""
        assert when in ("before", "after")
        with self._changed:
            self._drop = (when, self.accepted)

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.target_port))
            with self._changed:
                self.accepted += 1
                self.open += 1
                number = self.accepted
                self._changed.notify_all()
            threading.Thread(target=self._serve, args=(client, upstream, number), daemon=True).start()

    def _serve(self, client, upstream, number):
        self.wait_until(lambda: self.accepted >= self.gate)
        answer_cut = threading.Event()

        def from_client(data: bytes) -> bool:
            with self._changed:
                if self._drop is None or number > self._drop[1]:
                    return True
                when, self._drop = self._drop[0], None
                self.dropped += 1
            if when == "before":
                return False
            answer_cut.set()
            return True

        def from_scheduler(data: bytes) -> bool:
            return not answer_cut.is_set()

        ends = threading.Barrier(2, action=lambda: self._closed(client, upstream))
        for a, b, passes in ((client, upstream, from_client), (upstream, client, from_scheduler)):
            threading.Thread(target=self._pump, args=(a, b, passes, ends), daemon=True).start()

    @staticmethod
    def _pump(a, b, passes, ends):
        try:
            while (data := a.recv(65536)) and passes(data):
                b.sendall(data)
        except OSError:
            pass
        # Either end closing ends the pair, as it would end the connection.
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        ends.wait()

    def _closed(self, client, upstream):
        client.close()
        upstream.close()
        with self._changed:
            self.open -= 1
            self._changed.notify_all()


class KeptConnections(unittest.TestCase):
    """Several prints in one process, as the agent makes them, over connections kept between prints."""

    @classmethod
    def setUpClass(cls):
        if not PROBE:
            raise unittest.SkipTest("CORVANE_PRINT_PROBE is not set (run through ctest)")
        cls.cups = Cupsd().start()
        cls.addClassCleanup(cls.cups.stop)
        cls.cups.add_raw_queue("label")
        cls.cups.add_raw_queue("label2")

    def relay(self, cups: Cupsd, gate: int = 0) -> Relay:
        relay = Relay(cups.port, gate)
        self.addCleanup(relay.close)
        return relay

    def session(self, env, *steps: str, payload: bytes = BINARY, pause=None) -> list[str]:
        """Runs the probe's steps; `pause` runs while the probe waits at a step "wait:HOLD"."""
        hold_read, hold_write = os.pipe()
        steps = [f"wait:{hold_read}" if step == "wait:HOLD" else step for step in steps]
        with os.fdopen(hold_write, "wb") as hold, subprocess.Popen(
                [PROBE, "session", "label", *steps], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                env=env, pass_fds=(hold_read,)) as probe:
            os.close(hold_read)
            probe.stdin.write(payload)
            probe.stdin.close()
            lines = []
            if pause is not None:
                while not lines or lines[-1] != "waiting\n":
                    line = probe.stdout.readline().decode()
                    self.assertTrue(line, lines)
                    lines.append(line)
                pause()
            hold.close()
            lines += probe.stdout.read().decode().splitlines(keepends=True)
            self.assertEqual(probe.wait(timeout=120), 0, lines)
        return [line.rstrip("\n") for line in lines if line != "waiting\n"]

    def assert_printed(self, cups: Cupsd, line: str, payload: bytes) -> int:
        self.assertRegex(line, r"^ok label-[1-9][0-9]*$")
        job_id = int(line.rpartition("-")[2])
        self.assertEqual(cups.wait_for_capture("label", job_id).data, payload)
        return job_id

    def test_prints_share_one_connection_and_an_unknown_queue_leaves_no_job(self):
        relay = self.relay(self.cups)
        before = set(self.cups.pending_jobs() + self.cups.completed_jobs())
        lines = self.session(self.cups.client_env(CUPS_SERVER=relay.server),
                             "print:1", "queue:no-such-queue", "print:1", "queue:label", "print:2")
        self.assertEqual(len(lines), 3, lines)
        first = self.assert_printed(self.cups, lines[0], BINARY)
        self.assertEqual(lines[1], "error OpenPrinter failed: The printer or class does not exist.")
        second = self.assert_printed(self.cups, lines[2], BINARY * 2)
        self.assertEqual(relay.accepted, 1, "one connection for all three")
        after = set(self.cups.pending_jobs() + self.cups.completed_jobs())
        self.assertEqual(after - before, {("label", first), ("label", second)})

    def test_connection_lost_under_create_job_leaves_one_job(self):
        # The kept connection ends under the second print's Create-Job: before the scheduler saw it, or
        # after the scheduler made the job and before its answer came (also while the first print's job
        # is still printing, a job that is not the second print's). Either way that print comes out
        # once, on a new connection, and no job of it is left waiting for documents.
        for when, first_job_printing in (("before", False), ("after", False), ("after", True)):
            with self.subTest(when=when, first_job_printing=first_job_printing):
                if first_job_printing:
                    self.cups.set_capture_mode("label", "hold 2")
                    self.addCleanup(self.cups.set_capture_mode, "label", None)

                def drop():
                    if first_job_printing:
                        self.assertEqual(len(self.cups.pending_jobs("label")), 1)
                        self.cups.set_capture_mode("label", None)
                    relay.drop_next(when)

                relay = self.relay(self.cups)
                before = set(self.cups.pending_jobs() + self.cups.completed_jobs())
                lines = self.session(self.cups.client_env(CUPS_SERVER=relay.server),
                                     "print:1", "wait:HOLD", "print:1", pause=drop)
                self.assertEqual(len(lines), 2, lines)
                first = self.assert_printed(self.cups, lines[0], BINARY)
                second = self.assert_printed(self.cups, lines[1], BINARY)
                self.assertEqual((relay.dropped, relay.accepted), (1, 2), "one kept connection ended, one new")
                after = set(self.cups.pending_jobs() + self.cups.completed_jobs())
                self.assertEqual(after - before, {("label", first), ("label", second)})
                self.assertTrue(wait_for(lambda: not self.cups.pending_jobs()), self.cups.pending_jobs())

    def test_connection_lost_under_create_job_and_none_to_be_had(self):
        # The kept connection ends before the scheduler saw the Create-Job, and no new connection can
        # be made: the print fails at open as a print to a scheduler that is down does, and leaves no job.
        relay = self.relay(self.cups)
        before = set(self.cups.pending_jobs() + self.cups.completed_jobs())

        def drop():
            relay.close()  # the kept connection stays; new ones are refused
            relay.drop_next("before")

        lines = self.session(self.cups.client_env(CUPS_SERVER=relay.server),
                             "print:1", "wait:HOLD", "print:1", pause=drop)
        self.assertEqual(len(lines), 2, lines)
        first = self.assert_printed(self.cups, lines[0], BINARY)
        env = self.cups.client_env(CUPS_SERVER=relay.server)
        code, down = run_probe("print", "label", "1", payload=BINARY, env=env)
        self.assertEqual(code, 1)
        refused = f"error OpenPrinter failed: cannot connect to the print server {relay.server}: "
        self.assertTrue(down.startswith(refused), down)
        self.assertEqual(lines[1] + "\n", down)
        self.assertEqual(relay.dropped, 1)
        after = set(self.cups.pending_jobs() + self.cups.completed_jobs())
        self.assertEqual(after - before, {("label", first)})

    def test_scheduler_restarted_between_prints_still_prints(self):
        cups = Cupsd().start()
        self.addCleanup(cups.stop)
        cups.add_raw_queue("label")
        lines = self.session(cups.client_env(), "print:1", "wait:HOLD", "print:1", pause=cups.restart)
        self.assertEqual(len(lines), 2, lines)
        first = self.assert_printed(cups, lines[0], BINARY)
        second = self.assert_printed(cups, lines[1], BINARY)
        self.assertNotEqual(first, second)

    def test_changed_cups_server_goes_to_the_new_scheduler(self):
        other = Cupsd().start()
        self.addCleanup(other.stop)
        other.add_raw_queue("label")
        relay = self.relay(self.cups)

        def old_connection_dropped():
            self.assertTrue(relay.wait_until(lambda: relay.open == 0), "the idle connection to the old one is closed")

        before = set(self.cups.captures("label"))
        lines = self.session(self.cups.client_env(CUPS_SERVER=relay.server),
                             "print:1", f"server:{other.server}", "print:1", "wait:HOLD", pause=old_connection_dropped)
        self.assertEqual(len(lines), 2, lines)
        first = self.assert_printed(self.cups, lines[0], BINARY)
        self.assert_printed(other, lines[1], BINARY)
        self.assertEqual(relay.accepted, 1)
        time.sleep(0.5)  # a print that went to the old scheduler after all would be captured by now
        self.assertEqual(set(self.cups.captures("label")) - before, {first})

    def test_idle_connections_are_bounded(self):
        # Eight prints held together at the relay need eight connections; afterwards at most four stay.
        # They go to two printers, as the prints to one run at most four at a time.
        relay = self.relay(self.cups, gate=8)
        seen = {}

        def settle():
            relay.wait_until(lambda: relay.open <= 4)
            time.sleep(0.2)  # a connection dropped late would show here
            seen.update(accepted=relay.accepted, open=relay.open)

        lines = self.session(self.cups.client_env(CUPS_SERVER=relay.server), "parallel:8:label,label2", "wait:HOLD",
                             pause=settle)
        self.assertEqual(len(lines), 8, lines)
        for line in lines:
            self.assertRegex(line, r"^ok label2?-[1-9][0-9]*$")
        self.assertEqual(seen["accepted"], 8)
        self.assertLessEqual(seen["open"], 4)
        self.assertGreaterEqual(seen["open"], 1, "some are kept")


if __name__ == "__main__":
    unittest.main()
