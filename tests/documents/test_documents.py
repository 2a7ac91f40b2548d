"""PDF and PNG documents printed through the real agent into a throw-away cupsd: label queues get
ZPL or EPL graphics that the tests' own reader turns back into pages, whose size is checked in dots
and whose barcodes zbarimg must read; other queues get the document itself; hostile documents get a
4xx with a text, no job, and an agent that keeps answering."""

import base64
import json
import os
import subprocess
import tempfile
import threading
import time
import unittest

import sample_documents as docs
from agent import Agent, curl
from cupsd import Cupsd
from labels import png_bytes, read_labels

ZPL_QUEUE = "Zebra_Label"          # a label printer by its name; ZPL at 203 dpi
HIGH_QUEUE = "Zebra_300dpi"        # its resolution from its name
EPL_QUEUE = "Eltron_EPL_Label"     # EPL from its name
OFFICE_QUEUE = "Office"            # not a label printer: gets the document itself
NO_RENDERER = ("document (PDF/PNG) printing on Windows requires the installer's bundled renderer; "
               "send RAW label commands (ZPL/EPL) instead")
UNKNOWN = "unknown document type: send a PDF, a PNG or format raw"
# What the agent may grow by while it refuses the hostile table (its own memory, the renderer's aside).
MEMORY_GROWTH_KIB = 64 * 1024


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def scan(label) -> dict:
    """What zbarimg reads on the label, by symbology: {"CODE-128": [...], "QR-Code": [...]}."""
    with tempfile.NamedTemporaryFile(suffix=".png") as f:
        f.write(png_bytes(label))
        f.flush()
        typed = subprocess.run(["zbarimg", "-q", f.name], capture_output=True, timeout=60).stdout
    found = {}
    for line in typed.decode(errors="replace").splitlines():
        kind, _, value = line.partition(":")
        found.setdefault(kind, []).append(value)
    return found


class Documents(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cups = Cupsd().start()
        cls.addClassCleanup(cls.cups.stop)
        for queue in (ZPL_QUEUE, HIGH_QUEUE, EPL_QUEUE, OFFICE_QUEUE):
            cls.cups.add_raw_queue(queue)
        cls.agent = Agent(env=cls.cups.client_env(base={})).start()
        cls.addClassCleanup(cls.agent.stop)
        cls.pdf = docs.label_pdf()
        cls.png = docs.label_png()

    def post(self, body, agent=None, path="/v1/print"):
        with tempfile.NamedTemporaryFile() as f:
            f.write(json.dumps(body).encode())
            f.flush()
            status, _, answer = curl("-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                                     "@" + f.name, (agent or self.agent).url(path), timeout=90)
        return status, json.loads(answer) if answer else None

    def print_labels(self, queue, document, expect_labels=1, **members):
        """Prints a document to a label queue; gives the labels the queue received."""
        status, answer = self.post({"printer": queue, "data_base64": b64(document), **members})
        self.assertEqual(status, 200, answer)
        job = self.cups.wait_for_capture(queue, int(answer["job_id"].rpartition("-")[2]))
        labels = read_labels(job.data)
        self.assertEqual(len(labels), expect_labels)
        return labels, answer["job_id"]

    def assert_label(self, label, size, code=docs.CODE128):
        self.assertEqual((label.width, label.height), size)
        found = scan(label)
        self.assertEqual(found.get("CODE-128"), [code], found)
        self.assertEqual(found.get("QR-Code"), [docs.QR_TEXT], found)
        # White stays white: no dot in the empty corner at the bottom right.
        w, h = size
        self.assertEqual(label.region_dots(w * 3 // 4, h * 4 // 5, w, h), 0)

    # -- label printers ---------------------------------------------------------------------------

    def test_label_pdf_at_its_real_size_in_dots(self):
        for members, size in [({"format": "pdf"}, (812, 1218)), ({"format": "PDF", "dpi": 300}, (1200, 1800)),
                              ({"dpi": 152}, (608, 912))]:
            with self.subTest(**members):
                labels, _ = self.print_labels(ZPL_QUEUE, self.pdf, **members)
                self.assert_label(labels[0], size)

    def test_png_prints_one_pixel_per_dot(self):
        rgba = docs.label_png(rgba=True)
        for name, document, members in [("png", self.png, {"format": "png"}), ("rgba over white", rgba, {}),
                                        ("png at 300 dpi stays", self.png, {"dpi": 300, "format": "document"})]:
            with self.subTest(name):
                labels, _ = self.print_labels(ZPL_QUEUE, document, **members)
                self.assert_label(labels[0], (812, 1218))

    def test_language_and_resolution_from_the_name_or_the_request(self):
        for queue, members, size in [(EPL_QUEUE, {}, (812, 1218)), (HIGH_QUEUE, {}, (1200, 1800)),
                                     (ZPL_QUEUE, {"language": "EPL"}, (812, 1218)),
                                     (EPL_QUEUE, {"language": "zpl", "dpi": 300}, (1200, 1800))]:
            with self.subTest(queue=queue, **members):
                labels, job_id = self.print_labels(queue, self.pdf, **members)
                self.assert_label(labels[0], size)
                data = self.cups.wait_for_capture(queue, int(job_id.rpartition("-")[2])).data
                wants_epl = members.get("language", "epl" if "EPL" in queue else "zpl").lower() == "epl"
                self.assertEqual(data.startswith(b"N\r\n"), wants_epl)

    def test_pages_times_copies_in_one_job(self):
        document = docs.label_pdf(pages=2)
        labels, _ = self.print_labels(ZPL_QUEUE, document, expect_labels=4, copies=2)
        for label, page in zip(labels, [0, 1, 0, 1]):
            self.assert_label(label, (812, 1218), code=docs.page_code(page))

    def test_reprint_renders_the_kept_document_again(self):
        _, job_id = self.print_labels(ZPL_QUEUE, self.pdf)
        _, _, body = curl(self.agent.url("/v1/jobs"))
        record = next(j for j in json.loads(body)["jobs"] if j["id"] == job_id)
        self.assertEqual((record["format"], record["can_reprint"]), ("document", True))
        status, answer = self.post({}, path="/v1/jobs/%s/reprint" % job_id)
        self.assertEqual(status, 200, answer)
        self.assertNotEqual(answer["job_id"], job_id)
        again = self.cups.wait_for_capture(ZPL_QUEUE, int(answer["job_id"].rpartition("-")[2]))
        labels = read_labels(again.data)
        self.assertEqual(len(labels), 1)
        self.assert_label(labels[0], (812, 1218))

    # -- other printers ---------------------------------------------------------------------------

    def test_other_printers_get_the_document_itself(self):
        for document in (self.pdf, self.png):
            status, answer = self.post({"printer": OFFICE_QUEUE, "data_base64": b64(document)})
            self.assertEqual(status, 200, answer)
            job = self.cups.wait_for_capture(OFFICE_QUEUE, int(answer["job_id"].rpartition("-")[2]))
            self.assertEqual(job.data, document)

    # -- refusals ---------------------------------------------------------------------------------

    def test_request_values_are_checked(self):
        for members, text in [({"dpi": 250}, "invalid dpi: use 152, 203, 300 or 600"),
                              ({"language": "cpcl"}, 'invalid language: use "zpl" or "epl"'),
                              ({"format": "document", "data_base64": b64(b"^XA^XZ")}, UNKNOWN)]:
            with self.subTest(**members):
                status, answer = self.post({"printer": ZPL_QUEUE, "data_base64": b64(self.pdf), **members})
                self.assertEqual((status, answer), (400, {"error": text}))

    def jobs_everywhere(self):
        return ({q: sorted(self.cups.captures(q)) for q in (ZPL_QUEUE, OFFICE_QUEUE)},
                self.cups.pending_jobs() + self.cups.completed_jobs(),
                json.loads(curl(self.agent.url("/v1/jobs"))[2])["jobs"])

    def test_hostile_documents_are_refused_with_their_reason(self):
        # Other printers get a PDF or PNG as it is, to be judged by their own filters: only what is
        # neither is refused for them.
        table = [
            ("truncated PDF", self.pdf[:len(self.pdf) // 2], "pdf", "the PDF is broken"),
            ("not a PDF", b"%PDF-1.7\n" + b"\x00garbage " * 400, "document", "the PDF is broken"),
            ("unknown bytes", b"\x7fELF\x02\x01\x01" + bytes(range(256)), "", UNKNOWN),
            ("PNG of 60000 x 60000", docs.png_header_only(60000, 60000), "png", "the PNG is too large"),
            ("1000 pages", docs.label_pdf(pages=1000), "pdf", "the PDF has too many pages (at most 100)"),
            ("200-inch page", docs.label_pdf(width_in=200, height_in=200), "pdf", "page 1 of the PDF is too large"),
            ("password-protected", docs.label_pdf(password="secret"), "pdf", "the PDF is encrypted"),
        ]
        before = self.jobs_everywhere()
        rss_before = self.agent.status_value("VmRSS")
        for name, document, fmt, text in table:
            for queue in (ZPL_QUEUE, OFFICE_QUEUE) if text == UNKNOWN else (ZPL_QUEUE,):
                with self.subTest(name, queue=queue):
                    started = time.monotonic()
                    status, answer = self.post({"printer": queue, "format": fmt, "data_base64": b64(document)})
                    self.assertLess(time.monotonic() - started, 60)
                    self.assertTrue(400 <= status < 500, (status, answer))
                    self.assertTrue(answer["error"].startswith(text), answer)
                    self.assertEqual(curl(self.agent.url("/v1/health"))[0], 200)
        self.assertLess(self.agent.status_value("VmRSS") - rss_before, MEMORY_GROWTH_KIB)
        self.assertEqual(self.jobs_everywhere(), before)

    def test_slow_renders_hold_only_their_own_lane(self):
        # A renderer that takes its time: three documents at once, of which two render and one waits,
        # while a raw print and the API go on as before.
        with tempfile.TemporaryDirectory() as tmp:
            slow = os.path.join(tmp, "pdftoppm")
            with open(slow, "w") as f:
                f.write("#!/bin/sh\nsleep 3\nexit 1\n")
            os.chmod(slow, 0o755)
            agent = Agent(env=self.cups.client_env(base={}, CORVANE_PDFTOPPM=slow)).start()
            try:
                answers = []
                body = {"printer": ZPL_QUEUE, "data_base64": b64(self.pdf)}
                posts = [threading.Thread(target=lambda: answers.append(self.post(body, agent=agent)))
                         for _ in range(3)]
                started = time.monotonic()
                for t in posts:
                    t.start()
                time.sleep(1)
                self.assertEqual(agent.thread_names().count("blocking render"), 2)
                status, answer = self.post({"printer": ZPL_QUEUE, "format": "raw", "data_base64": b64(b"^XA^XZ")},
                                           agent=agent)
                self.assertEqual(status, 200, answer)
                self.assertLess(time.monotonic() - started, 2.5)
                for t in posts:
                    t.join(60)
                # The third waited for a place: two rounds of the renderer's time.
                self.assertGreater(time.monotonic() - started, 5.5)
                self.assertEqual(sorted(status for status, _ in answers), [400, 400, 400], answers)
            finally:
                agent.stop()

    def test_without_a_renderer_a_pdf_gets_the_old_answer(self):
        agent = Agent(env=self.cups.client_env(base={}, CORVANE_PDFTOPPM="/nonexistent/pdftoppm")).start()
        try:
            status, answer = self.post({"printer": ZPL_QUEUE, "data_base64": b64(self.pdf)}, agent=agent)
            self.assertEqual((status, answer), (500, {"error": NO_RENDERER}))
            status, answer = self.post({"printer": ZPL_QUEUE, "data_base64": b64(self.png)}, agent=agent)
            self.assertEqual(status, 200, answer)
        finally:
            agent.stop()


if __name__ == "__main__":
    unittest.main()
