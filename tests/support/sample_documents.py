"""Documents made by the tests: label PDFs with text, a Code 128 and a QR code (reportlab), PNGs,
and hostile ones. Each maker gives bytes.

reportlab and Pillow come from Debian (python3-reportlab, python3-pil); when the interpreter running
the tests is another one, the makers run under Debian's /usr/bin/python3 instead.
"""

from __future__ import annotations

import io
import json
import os
import struct
import subprocess
import sys
import zlib

CODE128 = "CV-20491-A7"
QR_TEXT = "https://corvane.test/t/8842"
INCH = 72
MAX_FULL_PAGES = 10


def _have_reportlab() -> bool:
    try:
        import reportlab  # noqa: F401
        import PIL  # noqa: F401
        return True
    except ImportError:
        return False


DEBIAN_PYTHON = "/usr/bin/python3"


def _call(name: str, **kwargs) -> bytes:
    if _have_reportlab() or os.path.realpath(sys.executable) == os.path.realpath(DEBIAN_PYTHON):
        return globals()["_" + name](**kwargs)
    out = subprocess.run([DEBIAN_PYTHON, __file__, name, json.dumps(kwargs)], check=True,
                         stdout=subprocess.PIPE).stdout
    return out


def label_pdf(pages: int = 1, width_in: float = 4, height_in: float = 6, password: str | None = None) -> bytes:
    """A shipping label per page: a title, a Code 128 of CODE128 (+ page number after the first)
    and a QR code of QR_TEXT."""
    return _call("label_pdf", pages=pages, width_in=width_in, height_in=height_in, password=password)


def label_png(rgba: bool = False) -> bytes:
    """The label as an 812 x 1218 PNG (4 x 6 in at 203 dpi); with rgba, its white is transparent."""
    return _call("label_png", rgba=rgba)


def page_code(page: int) -> str:
    return CODE128 if page == 0 else "%s-%d" % (CODE128, page + 1)


def _draw_label(c, page: int, width: float, height: float) -> None:
    from reportlab.graphics import renderPDF
    from reportlab.graphics.barcode import code128, qr
    from reportlab.graphics.shapes import Drawing
    c.setFont("Helvetica-Bold", 22)
    c.drawString(18, height - 40, "CORVANE LABEL %d" % (page + 1))
    bar = code128.Code128(page_code(page), barHeight=70, barWidth=1.3)
    bar.drawOn(c, 10, height - 170)
    widget = qr.QrCodeWidget(QR_TEXT)
    left, bottom, right, top = widget.getBounds()
    side = 130
    d = Drawing(side, side, transform=[side / (right - left), 0, 0, side / (top - bottom), 0, 0])
    d.add(widget)
    renderPDF.draw(d, c, 30, 40)


def _label_pdf(pages, width_in, height_in, password):
    from reportlab.pdfgen import canvas
    from reportlab.lib import pdfencrypt
    out = io.BytesIO()
    size = (width_in * INCH, height_in * INCH)
    encrypt = pdfencrypt.StandardEncryption(password, canPrint=1) if password else None
    c = canvas.Canvas(out, pagesize=size, encrypt=encrypt)
    for page in range(pages):
        # Long or huge documents get a line of text a page, which keeps them small.
        if pages <= MAX_FULL_PAGES and width_in <= 8 and height_in <= 12:
            _draw_label(c, page, *size)
        else:
            c.drawString(20, 20, "page %d" % (page + 1))
        c.showPage()
    c.save()
    return out.getvalue()


def _label_png(rgba):
    import subprocess as sp
    import tempfile
    from PIL import Image
    with tempfile.TemporaryDirectory() as d:
        open(d + "/l.pdf", "wb").write(_label_pdf(1, 4, 6, None))
        sp.run(["pdftoppm", "-gray", "-r", "203", "-singlefile", d + "/l.pdf", d + "/l"], check=True)
        image = Image.open(d + "/l.pgm")
        image.load()
    if rgba:
        # Black with its darkness as alpha: over white it reads as the gray it came from.
        alpha = image.point(lambda v: 255 - v)
        black = Image.new("L", image.size, 0)
        image = Image.merge("RGBA", (black, black, black, alpha))
    out = io.BytesIO()
    image.save(out, "PNG")
    return out.getvalue()


def png_header_only(width: int, height: int) -> bytes:
    """A PNG that declares this size and carries no image data."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(b"\0" * 64)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    # python3 sample_documents.py label_pdf '{"pages": 1, "width_in": 4, "height_in": 6, "password": null}'
    sys.stdout.buffer.write(_call(sys.argv[1], **json.loads(sys.argv[2])))
