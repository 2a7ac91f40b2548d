"""GET /v1/printers/<name>/status through the real agent: network label printers (the stand-in,
tests/support/label_printer.py) behind socket:// queues of a throw-away cupsd, asked over TCP;
printers whose port cannot answer; the bounds on time and on queries."""

import base64
import json
import socket
import threading
import time
import unittest

from agent import Agent, curl
from cupsd import Cupsd
from label_printer import LabelPrinter
from labels import read_labels
from sample_documents import label_pdf

KEEP_SECONDS = 2.0  # how long the agent gives the same answer
FIELDS = ["dpi", "head_open", "message", "model", "paper_out", "paused", "printer", "reachable", "ready",
          "ribbon_out"]


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PrinterStatus(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.printers = {}
        for name in ("Zebra_Net", "Zebra_Burst", "Zebra_Doc", "Silent_Label", "Junk_Label"):
            cls.printers[name] = LabelPrinter().start()
            cls.addClassCleanup(cls.printers[name].stop)
        cls.printers["Silent_Label"].set(mode="silent")
        cls.printers["Junk_Label"].set(mode="junk")
        cls.cups = Cupsd().start()
        cls.addClassCleanup(cls.cups.stop)
        for name, printer in cls.printers.items():
            cls.cups.add_queue(name, printer.uri)
        cls.cups.add_queue("Closed_Label", "socket://127.0.0.1:%d" % closed_port())
        cls.silent_many = ["Silent_%d" % i for i in range(6)]
        for name in cls.silent_many:
            cls.cups.add_queue(name, cls.printers["Silent_Label"].uri)
        cls.cups.add_raw_queue("Office_Capture")
        cls.cups.add_queue("Zebra_USB", "usb://Acme/Label?serial=1")
        cls.cups.add_queue("Zebra_USB_Stopped", "usb://Acme/Label?serial=2")
        cls.cups.stop_queue("Zebra_USB_Stopped")
        cls.agent = Agent(env=cls.cups.client_env(base={})).start()
        cls.addClassCleanup(cls.agent.stop)

    def status(self, name, *args):
        """The answer for `name` (already percent-encoded), checked for its exact members and order."""
        code, headers, body = curl(*args, self.agent.url("/v1/printers/%s/status" % name))
        self.assertEqual((code, headers["content-type"]), (200, "application/json"), body)
        value = json.loads(body)
        self.assertEqual(list(value), FIELDS, body)
        self.assertEqual(body, json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode())
        return value

    def fresh_status(self, name):
        time.sleep(KEEP_SECONDS + 0.2)
        return self.status(name)

    def test_the_printer_answers_for_itself_one_condition_at_a_time(self):
        printer = self.printers["Zebra_Net"]
        cases = [
            ({}, {"ready": True, "message": ""}),
            ({"paper_out": True}, {"ready": False, "paper_out": True, "message": "paper out"}),
            ({"head_open": True}, {"ready": False, "head_open": True, "message": "head open"}),
            ({"paused": True}, {"ready": False, "paused": True, "message": "paused"}),
            ({"ribbon_out": True}, {"ready": False, "ribbon_out": True, "message": "ribbon out"}),
            ({}, {"ready": True, "message": ""}),
        ]
        for state, expected in cases:
            with self.subTest(state=state):
                printer.set(**state)
                want = {"dpi": 203, "head_open": False, "message": "", "model": "CVL-4T-203dpi", "paper_out": False,
                        "paused": False, "printer": "Zebra_Net", "reachable": True, "ready": True,
                        "ribbon_out": False, **expected}
                self.assertEqual(self.fresh_status("Zebra_Net"), want)

    def test_resolution_and_model_come_from_the_identity_answer(self):
        printer = self.printers["Zebra_Net"]
        try:
            for dpm, dpi in ((12, 300), (24, 600), (6, 152)):
                printer.set(dpm=dpm)
                got = self.fresh_status("Zebra_Net")
                self.assertEqual((got["dpi"], got["model"]), (dpi, "CVL-4T-%ddpi" % dpi))
        finally:
            printer.set()

    def test_status_queries_print_nothing_and_a_raw_print_arrives_byte_exact(self):
        printer = self.printers["Zebra_Net"]
        self.fresh_status("Zebra_Net")
        self.status("Zebra_Net")
        queries = [c for c in printer.connections() if c["queries"]]
        self.assertTrue(queries)
        self.assertEqual([c["job_bytes"] for c in queries], [0] * len(queries))
        self.assertEqual(printer.jobs(), [])

        data = bytes(range(256)) * 64 + b"^XA^FO50,50^FDCorvane^FS^XZ\n"
        code, _, body = curl("-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                             json.dumps({"printer": "Zebra_Net", "format": "raw",
                                         "data_base64": base64.b64encode(data).decode()}),
                             self.agent.url("/v1/print"))
        self.assertEqual(code, 200, body)
        self.assertEqual(printer.wait_for_jobs(1), [data])
        self.assertTrue(self.fresh_status("Zebra_Net")["ready"])
        self.assertEqual(len(printer.jobs()), 1)

    def test_a_document_takes_the_resolution_the_printer_reports(self):
        # Neither the request nor the name "Zebra_Doc" gives a resolution: the printer's 12 dots/mm do.
        printer = self.printers["Zebra_Doc"]
        printer.set(dpm=12)
        try:
            before = len(printer.jobs())
            code, _, body = curl("-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                                 json.dumps({"printer": "Zebra_Doc", "format": "pdf",
                                             "data_base64": base64.b64encode(label_pdf()).decode()}),
                                 self.agent.url("/v1/print"))
            self.assertEqual(code, 200, body)
            labels = read_labels(printer.wait_for_jobs(before + 1)[-1])
            self.assertEqual([(label.width, label.height) for label in labels], [(1200, 1800)])
        finally:
            printer.set()

    def test_a_printer_that_cannot_be_asked_reads_unreachable_within_6_s(self):
        for name, words in (("Closed_Label", "refused"), ("Silent_Label", "did not answer"),
                            ("Junk_Label", "answer")):
            with self.subTest(name=name):
                time.sleep(KEEP_SECONDS + 0.2)
                start = time.monotonic()
                got = self.status(name)
                self.assertLess(time.monotonic() - start, 6.0)
                self.assertEqual((got["reachable"], got["ready"], got["dpi"]), (False, False, 0))
                self.assertIn(words, got["message"])

    def test_other_ports_read_what_the_scheduler_says(self):
        usb = self.status("Zebra_USB")
        self.assertEqual((usb["reachable"], usb["ready"], usb["message"]),
                         (False, False, "this printer's port cannot answer (usb)"))
        stopped = self.status("Zebra_USB_Stopped")
        self.assertEqual((stopped["reachable"], stopped["paused"], stopped["ready"], stopped["message"]),
                         (True, True, False, "paused"))

    def test_names_are_one_percent_encoded_segment_and_unknown_ones_are_not_found(self):
        self.assertEqual(self.status("%5Aebra_USB")["printer"], "Zebra_USB")
        for path in ("/v1/printers/No_Such/status", "/v1/printers/Zebra_USB%2Fx/status"):
            code, headers, body = curl(self.agent.url(path))
            self.assertEqual((code, headers["content-type"], body), (404, "application/json",
                                                                     b'{"error":"printer not found"}'))

    def test_cross_origin_rules_are_those_of_the_printer_list(self):
        for origin, allowed in (("http://localhost:3000", True), ("https://evil.example", False)):
            code, headers, _ = curl("-H", "Origin: " + origin, self.agent.url("/v1/printers/Zebra_USB/status"))
            _, list_headers, _ = curl("-H", "Origin: " + origin, self.agent.url("/v1/printers"))
            self.assertEqual(code, 200)
            self.assertEqual(headers.get("access-control-allow-origin"), origin if allowed else None)
            self.assertEqual(headers.get("access-control-allow-origin"),
                             list_headers.get("access-control-allow-origin"))

    def test_many_callers_share_a_few_queries(self):
        printer = self.printers["Zebra_Burst"]
        time.sleep(KEEP_SECONDS + 0.2)
        before = len(printer.connections())
        answers = []

        def call():
            answers.append(curl(self.agent.url("/v1/printers/Zebra_Burst/status")))

        threads = [threading.Thread(target=call) for _ in range(50)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(len(answers), 50)
        self.assertTrue(all(code == 200 and json.loads(body)["ready"] for code, _, body in answers))
        time.sleep(0.5)  # the stand-in logs a connection once it has ended
        made = len(printer.connections()) - before
        self.assertGreaterEqual(made, 1)
        self.assertLessEqual(made, 3)

    def test_at_most_four_printers_are_asked_at_once_and_printing_goes_on(self):
        """Six silent printers asked together: four threads of the status lane wait on them, the rest
        queue, and a print meanwhile is neither held nor slowed by them."""
        answers = []
        threads = [threading.Thread(target=lambda n=name: answers.append(self.status(n)))
                   for name in self.silent_many]
        for t in threads:
            t.start()
        most = 0
        deadline = time.monotonic() + 2.5
        while time.monotonic() < deadline:
            most = max(most, self.agent.thread_names().count("blocking status"))
            time.sleep(0.05)
        code, _, body = curl("-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                             json.dumps({"printer": "Office_Capture", "format": "raw",
                                         "data_base64": base64.b64encode(b"^XA^XZ").decode()}),
                             self.agent.url("/v1/print"))
        self.assertEqual(code, 200, body)
        job = int(json.loads(body)["job_id"].rpartition("-")[2])
        self.assertEqual(self.cups.wait_for_capture("Office_Capture", job, timeout=10).data, b"^XA^XZ")
        # Printed while the two queued queries (3 s each, after the first four) had not yet ended.
        self.assertLess(len(answers), 6)
        for t in threads:
            t.join()
        self.assertEqual(most, 4)
        self.assertEqual(len(answers), 6)
        self.assertTrue(all(not a["reachable"] and "did not answer" in a["message"] for a in answers), answers)


if __name__ == "__main__":
    unittest.main()
