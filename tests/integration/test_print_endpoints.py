"""The print, jobs, reprint and printers endpoints of the agent process, printing into a throw-away
cupsd through curl, with what the capture backend received as the proof of each print."""

import base64
import json
import random
import re
import tempfile
import threading
import time
import unittest

from agent import Agent, curl
from cupsd import CLIENT_LOCALE, Cupsd, unreachable_server

QUEUE = "Labels"  # raw queue into the capture backend, the default destination
ZPL = b"^XA^FO50,50^A0N,40,40^FDCorvane^FS^XZ\n"
NOT_REPRINTABLE = b'{"error":"job not found or no longer reprintable"}'
BODY_LIMIT = 2_097_152
JOB = re.compile(rb'\{"can_reprint":(true|false),"copies":(\d+),"format":"([^"]*)","id":"([^"]*)",'
                 rb'"printer":"([^"]*)","ts_ms":(\d+)\}')
JOBS = re.compile(rb'\{"jobs":\[(.*)\],"queued":(\d+)\}')


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def compact(value) -> bytes:
    return json.dumps(value, separators=(",", ":")).encode()


class PrintEndpoints(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cups = Cupsd().start()
        cls.addClassCleanup(cls.cups.stop)
        cls.cups.add_raw_queue(QUEUE)
        cls.cups.add_queue("Office_Laser", "socket://10.0.0.7:9100")
        cls.cups.add_queue("Zebra_ZD420", "usb://Zebra%20Technologies/ZTC%20ZD420-203dpi?serial=D4J1")
        cls.cups.set_default(QUEUE)
        cls.cups.stop_queue("Office_Laser")
        # Only the scheduler's address and the client locale, on top of the agent's clean environment.
        cls.agent = Agent(env=cls.cups.client_env(base={})).start()
        cls.addClassCleanup(cls.agent.stop)

    # -- helpers ---------------------------------------------------------------------------------

    def post(self, path, body, content_type="application/json"):
        with tempfile.NamedTemporaryFile() as f:
            f.write(body if isinstance(body, bytes) else compact(body))
            f.flush()
            return curl("-X", "POST", "-H", "Content-Type: " + content_type, "--data-binary", "@" + f.name,
                        self.agent.url(path))

    def print_ok(self, request):
        """Posts a print that must succeed; gives the job identifier."""
        status, headers, body = self.post("/v1/print", request)
        self.assertEqual((status, headers["content-type"]), (200, "application/json"), body)
        m = re.fullmatch(rb'\{"job_id":"(%s-[1-9][0-9]*)","status":"submitted"\}' % QUEUE.encode(), body)
        self.assertIsNotNone(m, body)
        return m.group(1).decode()

    def reprint(self, job_id):
        return curl("-X", "POST", self.agent.url("/v1/jobs/%s/reprint" % job_id))

    def captured(self, job_id):
        return self.cups.wait_for_capture(QUEUE, int(job_id.rpartition("-")[2]))

    def jobs(self):
        """The /v1/jobs answer, checked for its compact form: (list of job tuples, queued)."""
        status, headers, body = curl(self.agent.url("/v1/jobs"))
        self.assertEqual((status, headers["content-type"]), (200, "application/json"), body)
        whole = JOBS.fullmatch(body)
        self.assertIsNotNone(whole, body)
        inner = whole.group(1)
        listed = []
        pos = 0
        while pos < len(inner):
            m = JOB.match(inner, pos)
            self.assertIsNotNone(m, "job %d of %r is not in the compact form" % (len(listed), body))
            reprint, copies, fmt, job_id, printer, ts_ms = m.groups()
            listed.append((reprint == b"true", int(copies), fmt.decode(), job_id.decode(), printer.decode(),
                           int(ts_ms)))
            pos = m.end()
            if pos < len(inner):
                self.assertEqual(inner[pos:pos + 1], b",", body)
                pos += 1
        return listed, int(whole.group(2))

    def spooled(self):
        """Every job the scheduler knows, whatever its state."""
        return sorted(self.cups.pending_jobs() + self.cups.completed_jobs())

    def ids(self):
        return [job[3] for job in self.jobs()[0]]

    # -- tests -----------------------------------------------------------------------------------

    def test_print_comes_out_of_the_queue_once_per_copy_and_is_listed_first(self):
        binary = b"^XA\x00\xff\r\n" + bytes(range(256)) + b"^XZ"
        for request, payload, listed_copies in [
            ({"printer": QUEUE, "format": "raw", "data_base64": b64(ZPL), "copies": 2}, ZPL, 2),
            ({"copies": 0, "data_base64": b64(binary), "format": "RAW", "printer": QUEUE, "note": 1}, binary, 0),
            ({"printer": QUEUE, "format": "Raw", "data_base64": b64(ZPL)}, ZPL, 1),
        ]:
            with self.subTest(copies=request.get("copies")):
                before_ms = int(time.time() * 1000)
                job_id = self.print_ok(request)
                after_ms = int(time.time() * 1000)

                capture = self.captured(job_id)
                self.assertEqual(capture.data, payload * max(listed_copies, 1))
                self.assertEqual(capture.title, "Corvane Label")

                listed, _ = self.jobs()
                reprint, copies, fmt, first_id, printer, ts_ms = listed[0]
                self.assertEqual((reprint, copies, fmt, first_id, printer), (True, listed_copies, "raw", job_id, QUEUE))
                self.assertTrue(before_ms <= ts_ms <= after_ms, (before_ms, ts_ms, after_ms))

    def test_reprint_prints_again_under_new_identifiers_before_the_original(self):
        original = self.print_ok({"printer": QUEUE, "format": "raw", "data_base64": b64(ZPL), "copies": 2})
        self.captured(original)

        reprints = []
        # The second time with the identifier percent-encoded in the path.
        for path_id in (original, original.replace("-", "%2D")):
            status, headers, body = self.reprint(path_id)
            self.assertEqual((status, headers["content-type"]), (200, "application/json"), body)
            m = re.fullmatch(rb'\{"job_id":"(%s-[1-9][0-9]*)","status":"submitted"\}' % QUEUE.encode(), body)
            self.assertIsNotNone(m, body)
            reprints.append(m.group(1).decode())
            self.assertEqual(self.captured(reprints[-1]).data, ZPL * 2)

        self.assertEqual(len({original, *reprints}), 3, reprints)
        listed, _ = self.jobs()
        self.assertEqual([(j[0], j[1], j[2], j[3], j[4]) for j in listed[:3]],
                         [(True, 2, "raw", job_id, QUEUE) for job_id in (reprints[1], reprints[0], original)])

    def test_only_the_newest_fifteen_can_be_reprinted(self):
        oldest = self.print_ok({"printer": QUEUE, "format": "raw", "data_base64": b64(b"^XA^FDoldest^FS^XZ")})
        newer = [self.print_ok({"printer": QUEUE, "format": "raw", "data_base64": b64(b"^XA^FD%d^FS^XZ" % i)})
                 for i in range(15)]
        listed, _ = self.jobs()
        by_id = {job[3]: job[0] for job in listed}
        self.assertIs(by_id[oldest], False, "the 16th newest keeps no payload")
        self.assertIs(by_id[newer[0]], True, "the 15th newest keeps its payload")

        status, headers, body = self.reprint(oldest)
        self.assertEqual((status, headers["content-type"], body), (404, "application/json", NOT_REPRINTABLE))
        self.assertIn(oldest, self.ids(), "still listed")

        status, _, body = self.reprint(newer[0])
        self.assertEqual(status, 200, body)

    def test_large_payloads_come_out_byte_exact_at_once_and_on_reprint(self):
        # Four different payloads of every byte value, each near the most a body can carry, sent at
        # once: over HTTP/1.1 with a length, over HTTP/1.1 in chunks, and twice over HTTP/2; then the
        # first one reprinted.
        size = (BODY_LIMIT - 100) // 4 * 3
        payloads = [random.Random(k).randbytes(size) for k in range(4)]
        job_ids = [None] * len(payloads)
        failures = []

        def send(k):
            try:
                with tempfile.NamedTemporaryFile() as f:
                    f.write(compact({"printer": QUEUE, "format": "raw", "data_base64": b64(payloads[k])}))
                    f.flush()
                    how = [["--http1.1"], ["--http2-prior-knowledge"],
                           ["--http1.1", "-H", "Transfer-Encoding: chunked"], ["--http2-prior-knowledge"]][k]
                    status, _, body = curl(*how, "-X", "POST", "-H", "Content-Type: application/json",
                                           "--data-binary", "@" + f.name, self.agent.url("/v1/print"))
                m = re.fullmatch(rb'\{"job_id":"(%s-[1-9][0-9]*)","status":"submitted"\}' % QUEUE.encode(), body)
                if status != 200 or m is None:
                    raise AssertionError((status, body))
                job_ids[k] = m.group(1).decode()
            except Exception as e:  # reported below, on the test's thread
                failures.append(e)

        threads = [threading.Thread(target=send, args=(k,)) for k in range(len(payloads))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        for job_id, payload in zip(job_ids, payloads):
            self.assertTrue(self.captured(job_id).data == payload, "%s is not the payload sent" % job_id)

        status, _, body = self.reprint(job_ids[0])
        self.assertEqual(status, 200, body)
        reprinted = json.loads(body)["job_id"]
        self.assertTrue(self.captured(reprinted).data == payloads[0], "the reprint is not the payload sent")
        listed = {job[3]: job[0] for job in self.jobs()[0]}
        self.assertEqual([listed.get(job_id) for job_id in [reprinted, *job_ids]], [True] * 5)

    def test_refused_requests_print_nothing_and_leave_the_history(self):
        good = b64(ZPL)
        # A body of exactly the limit (padded with JSON white space) is read; one byte more is not.
        at_limit = compact({"printer": QUEUE, "format": "zpl", "data_base64": good})
        at_limit = at_limit[:-1] + b" " * (BODY_LIMIT - len(at_limit)) + b"}"
        over_limit = at_limit[:-1] + b" }"
        json_error = "application/json"
        for name, path, body, content_type, status, answer_type, answer in [
            ("bad base64 and bad format", "/v1/print",
             {"printer": QUEUE, "format": "zpl", "data_base64": "QUJDR"}, None,
             400, json_error, compact({"error": "invalid base64: Invalid input length: 5"})),
            ("bad format", "/v1/print", {"printer": QUEUE, "format": "zpl", "data_base64": good}, None,
             400, json_error, b'{"error":"unknown format \'zpl\'"}'),
            ("missing format", "/v1/print", {"printer": QUEUE, "data_base64": good}, None,
             400, json_error, compact({"error": "unknown document type: send a PDF, a PNG or format raw"})),
            ("blank printer", "/v1/print", {"printer": " \t", "format": "raw", "data_base64": good}, None,
             500, json_error, b'{"error":"no printer specified"}'),
            ("empty payload", "/v1/print", {"printer": QUEUE, "format": "raw", "data_base64": ""}, None,
             500, json_error, b'{"error":"empty print payload"}'),
            ("unknown queue", "/v1/print", {"printer": "No_Such_Queue", "format": "raw", "data_base64": good}, None,
             500, json_error, b'{"error":"OpenPrinter failed: The printer or class does not exist."}'),
            ("JSON sent as text/plain", "/v1/print",
             {"printer": QUEUE, "format": "raw", "data_base64": good}, "text/plain",
             415, "text/plain", b"Expected request with `Content-Type: application/json`"),
            ("missing printer", "/v1/print", {"data_base64": good, "format": "raw"}, None,
             422, "text/plain", re.compile(rb"Failed to deserialize the JSON body into the target type: .*"
                                           rb"missing field `printer`.*")),
            ("body at the limit", "/v1/print", at_limit, None,
             400, json_error, b'{"error":"unknown format \'zpl\'"}'),
            ("body over the limit", "/v1/print", over_limit, None,
             413, "text/plain", b"Failed to buffer the request body: length limit exceeded"),
            ("reprint of an unknown id", "/v1/jobs/%s-999999/reprint" % QUEUE, b"", None,
             404, json_error, NOT_REPRINTABLE),
        ]:
            with self.subTest(name):
                history = self.jobs()[0]
                spooled = self.spooled()

                got, headers, text = self.post(path, body, content_type or "application/json")

                self.assertEqual(got, status, text)
                self.assertTrue(headers["content-type"].startswith(answer_type), headers)
                if isinstance(answer, bytes):
                    self.assertEqual(text, answer)
                else:
                    self.assertRegex(text, answer)
                self.assertEqual(self.jobs()[0], history)
                self.assertEqual(self.spooled(), spooled)

    def test_printers_lists_every_queue(self):
        status, headers, body = curl(self.agent.url("/v1/printers"))
        self.assertEqual((status, headers["content-type"]), (200, "application/json"))
        self.assertEqual(body, compact({"printers": [
            {"connection": "other", "is_default": True, "is_label_printer": True, "name": QUEUE, "state": "idle"},
            {"connection": "network", "is_default": False, "is_label_printer": False, "name": "Office_Laser",
             "state": "stopped"},
            {"connection": "usb", "is_default": False, "is_label_printer": True, "name": "Zebra_ZD420",
             "state": "idle"},
        ]}))

    def test_queued_counts_the_jobs_waiting_on_all_queues(self):
        # Two jobs wait on the stopped queue; the capture queue drains by itself.
        with tempfile.NamedTemporaryFile(suffix=".zpl") as f:
            f.write(ZPL)
            f.flush()
            for _ in range(2):
                self.cups.run("lp", "-d", "Office_Laser", "-o", "raw", f.name)
        self.addCleanup(self.cups.run, "cancel", "-a", "Office_Laser")
        deadline = time.monotonic() + 30
        while len(self.cups.pending_jobs()) != 2:
            self.assertLess(time.monotonic(), deadline, self.cups.pending_jobs())
            time.sleep(0.05)
        self.assertEqual(self.jobs()[1], 2)


class PrintEndpointsWithoutCups(unittest.TestCase):
    """The scheduler is down: nothing to count, nothing to list, nothing printed."""

    @classmethod
    def setUpClass(cls):
        cls.server = unreachable_server()
        cls.agent = Agent(env=dict(CLIENT_LOCALE, CUPS_SERVER=cls.server)).start()
        cls.addClassCleanup(cls.agent.stop)

    def test_answers(self):
        status, headers, body = curl(self.agent.url("/v1/jobs"))
        self.assertEqual((status, headers["content-type"], body), (200, "application/json", b'{"jobs":[],"queued":0}'))

        status, headers, body = curl(self.agent.url("/v1/printers"))
        self.assertEqual((status, headers["content-type"]), (500, "application/json"))
        answer = json.loads(body)
        self.assertEqual(list(answer), ["error"])
        self.assertTrue(answer["error"].startswith("cannot connect to the print server %s: " % self.server), answer)

        status, headers, body = curl("-X", "POST", "-H", "Content-Type: application/json", "--data",
                                     compact({"printer": QUEUE, "format": "raw", "data_base64": b64(ZPL)}),
                                     self.agent.url("/v1/print"))
        self.assertEqual(status, 500, body)
        self.assertTrue(json.loads(body)["error"].startswith("OpenPrinter failed: cannot connect to the print server "),
                        body)
        self.assertEqual(curl(self.agent.url("/v1/jobs"))[2], b'{"jobs":[],"queued":0}')


if __name__ == "__main__":
    unittest.main()
