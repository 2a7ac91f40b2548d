"""Documents on Windows, under Wine: the renderer built for Windows (pdftoppm.exe beside the agent)
renders a label; a PDF printed to a label printer through Wine's spooler reaches the throw-away cupsd
as ZPL whose barcodes scan; a PDF printed to a printer with a driver (Wine's PostScript driver in front
of a CUPS queue) makes one job with one page per PDF page; without the renderer beside the agent a PDF
gets the refusal it always got.
Run by scripts/test-windows-agent.sh, which builds the agent and the renderer and sets up Wine."""

import base64
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from agent import UNDER_WINE, Agent, agent_binary, curl
from cupsd import Cupsd
from labels import read_labels, write_png
from sample_documents import CODE128, QR_TEXT, label_pdf


def windows_path(unix_path):
    """The path as a Windows program under Wine sees it: the Unix root is drive Z:."""
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


def renderer():
    return os.path.join(os.path.dirname(agent_binary()), "pdftoppm.exe")


def barcode_values(image):
    """What zbarimg reads in an image file: one value per barcode."""
    run = subprocess.run(["zbarimg", "-q", "--raw", image], capture_output=True, timeout=120)
    return set(run.stdout.decode().splitlines())


def read_pgm(data):
    """Width, height and the grey bytes of a binary PGM (P5, maximum 255)."""
    m = re.match(rb"P5\s+(\d+)\s+(\d+)\s+255\s", data)
    assert m, data[:40]
    width, height = int(m.group(1)), int(m.group(2))
    return width, height, data[m.end():m.end() + width * height]


def post_print(agent, body):
    with tempfile.NamedTemporaryFile() as f:
        f.write(json.dumps(body).encode())
        f.flush()
        return curl("-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "@" + f.name,
                    agent.url("/v1/print"))


@unittest.skipUnless(UNDER_WINE, "runs against the agent for Windows (scripts/test-windows-agent.sh)")
class Renderer(unittest.TestCase):
    def test_pdftoppm_exe_renders_a_label_at_its_real_size(self):
        folder = tempfile.mkdtemp(prefix="corvane-render-")
        pdf = os.path.join(folder, "label.pdf")
        with open(pdf, "wb") as f:
            f.write(label_pdf())
        # As the agent runs it: the document on standard input would do too, a file is plainer here.
        run = subprocess.run(["wine", renderer(), "-r", "203", "-gray", "-singlefile", windows_path(pdf),
                              windows_path(os.path.join(folder, "page"))],
                             capture_output=True, timeout=300)
        self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace"))
        with open(os.path.join(folder, "page.pgm"), "rb") as f:
            width, height, grey = read_pgm(f.read())
        # 4 x 6 inches at 203 dpi.
        self.assertEqual((width, height), (812, 1218))
        self.assertEqual(barcode_values(os.path.join(folder, "page.pgm")), {CODE128, QR_TEXT})


@unittest.skipUnless(UNDER_WINE, "runs against the agent for Windows (scripts/test-windows-agent.sh)")
class DocumentPrinting(unittest.TestCase):
    LABEL = "Label-300dpi"   # a label printer by its name, at 300 dpi by its name
    OFFICE = "Office"        # a printer with a driver: Wine's PostScript one

    @classmethod
    def setUpClass(cls):
        cls.cups = Cupsd().start()
        cls.addClassCleanup(cls.cups.stop)
        cls.cups.add_raw_queue(cls.LABEL)
        cls.cups.add_raw_queue(cls.OFFICE)
        cls.agent = Agent(env={"CUPS_SERVER": cls.cups.server}).start()
        cls.addClassCleanup(cls.agent.stop)

    def wait_captures(self, queue, count, timeout=120):
        deadline = time.time() + timeout
        while True:
            got = self.cups.captures(queue)
            if len(got) >= count or time.time() > deadline:
                return [got[k] for k in sorted(got)]
            time.sleep(0.2)

    def test_a_pdf_reaches_a_label_printer_as_zpl_that_scans(self):
        before = len(self.cups.captures(self.LABEL))
        status, _, body = post_print(self.agent, {
            "printer": self.LABEL, "format": "pdf",
            "data_base64": base64.b64encode(label_pdf()).decode()})
        self.assertEqual(status, 200, body)
        captures = self.wait_captures(self.LABEL, before + 1)
        self.assertEqual(len(captures), before + 1)
        self.assertTrue(captures[-1].startswith(b"^XA"), captures[-1][:40])
        labels = read_labels(captures[-1])
        self.assertEqual(len(labels), 1)
        # 4 x 6 inches at the 300 dpi of the printer's name.
        self.assertEqual((labels[0].width, labels[0].height), (1200, 1800))
        folder = tempfile.mkdtemp(prefix="corvane-label-")
        image = os.path.join(folder, "label.png")
        write_png(labels[0], image)
        self.assertEqual(barcode_values(image), {CODE128, QR_TEXT})

    def test_a_pdf_to_a_printer_with_a_driver_is_one_job_with_a_page_per_pdf_page(self):
        before = len(self.cups.captures(self.OFFICE))
        status, _, body = post_print(self.agent, {
            "printer": self.OFFICE, "format": "pdf",
            "data_base64": base64.b64encode(label_pdf(pages=3)).decode()})
        self.assertEqual(status, 200, body)
        self.assertGreater(len(self.wait_captures(self.OFFICE, before + 1)), before)
        # No second job follows the first.
        time.sleep(2)
        captures = self.wait_captures(self.OFFICE, before + 1)
        self.assertEqual(len(captures), before + 1, "one job")
        # Wine's driver hands the scheduler PostScript, which the raw queue passes through as it is.
        postscript = captures[-1]
        self.assertTrue(postscript.startswith(b"%!PS"), postscript[:40])
        self.assertEqual(len(re.findall(rb"^%%Page: ", postscript, re.M)), 3, "one page per PDF page")


@unittest.skipUnless(UNDER_WINE, "runs against the agent for Windows (scripts/test-windows-agent.sh)")
class WithoutTheRenderer(unittest.TestCase):
    def test_a_pdf_gets_the_old_refusal_and_prints_nothing(self):
        # The agent alone in a folder of its own: no pdftoppm.exe beside it.
        folder = tempfile.mkdtemp(prefix="corvane-alone-")
        self.addCleanup(shutil.rmtree, folder, True)
        alone = os.path.join(folder, os.path.basename(agent_binary()))
        shutil.copy(agent_binary(), alone)
        cups = Cupsd().start()
        self.addCleanup(cups.stop)
        for queue in ("Label-203dpi", "Office"):
            cups.add_raw_queue(queue)
        agent = Agent(env={"CUPS_SERVER": cups.server}, argv=[alone]).start()
        self.addCleanup(agent.stop)
        for queue in ("Label-203dpi", "Office"):
            with self.subTest(queue=queue):
                status, _, body = post_print(agent, {
                    "printer": queue, "format": "pdf", "data_base64": base64.b64encode(label_pdf()).decode()})
                self.assertEqual(status, 500, body)
                self.assertEqual(json.loads(body)["error"],
                                 "document (PDF/PNG) printing on Windows requires the installer's bundled renderer; "
                                 "send RAW label commands (ZPL/EPL) instead")
        time.sleep(2)
        self.assertEqual(cups.captures("Label-203dpi"), {})
        self.assertEqual(cups.captures("Office"), {})


if __name__ == "__main__":
    unittest.main()
