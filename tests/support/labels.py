"""The tests' own reader of label commands: the pages that ZPL (^GFA with :Z64:) and EPL (GW)
graphics jobs carry, as the printer would draw them, and a plain PNG writer to look at them.

    labels = read_labels(captured_bytes)       # [Label(width, height, rows)], one per ^XA..^XZ / N..P1
    labels[0].dot(x, y)                        # True where a dot prints
    write_png(labels[0], "label.png")          # black dots on white, for zbarimg or a person

Only the forms the agent writes are read; anything else raises ValueError, so a writer that drifts
from them fails the tests that read its output.
"""

from __future__ import annotations

import base64
import binascii
import dataclasses
import re
import struct
import zlib

ZPL_LABEL = re.compile(
    rb"\^XA\^PW(\d+)\^LL(\d+)\^FO0,0\^GFA,(\d+),(\d+),(\d+),:Z64:([A-Za-z0-9+/=]*):([0-9A-F]{4})\^FS\^XZ")
EPL_HEAD = re.compile(rb"N\r\nq(\d+)\r\nGW0,0,(\d+),(\d+),")
EPL_TAIL = b"\r\nP1\r\n"


@dataclasses.dataclass
class Label:
    width: int
    height: int
    rows: list[bytes]  # one per dot row; a set bit prints, the first dot in the high bit

    def dot(self, x: int, y: int) -> bool:
        return bool(self.rows[y][x // 8] >> (7 - x % 8) & 1)

    def dots(self) -> int:
        """How many dots print."""
        return sum(bin(b).count("1") for row in self.rows for b in row)

    def region_dots(self, x0: int, y0: int, x1: int, y1: int) -> int:
        return sum(self.dot(x, y) for y in range(y0, y1) for x in range(x0, x1))


def crc16_xmodem(data: bytes) -> int:
    return binascii.crc_hqx(data, 0)


def _zpl(match: re.Match) -> Label:
    width, height, total, total2, row_bytes = (int(match.group(i)) for i in range(1, 6))
    text, crc = match.group(6), match.group(7)
    if total != total2 or total != row_bytes * height or row_bytes != (width + 7) // 8:
        raise ValueError("inconsistent ^GF sizes %r" % match.group(0)[:80])
    if "%04X" % crc16_xmodem(text) != crc.decode():
        raise ValueError("^GF CRC %s does not match its data" % crc.decode())
    bits = zlib.decompress(base64.b64decode(text, validate=True))
    if len(bits) != total:
        raise ValueError("^GF holds %d bytes, declares %d" % (len(bits), total))
    return Label(width, height, [bits[y * row_bytes:(y + 1) * row_bytes] for y in range(height)])


def read_zpl(data: bytes) -> list[Label]:
    labels, at = [], 0
    for match in ZPL_LABEL.finditer(data):
        if data[at:match.start()].strip():
            raise ValueError("unexpected bytes before a label: %r" % data[at:match.start()][:40])
        labels.append(_zpl(match))
        at = match.end()
    if data[at:].strip():
        raise ValueError("unexpected bytes after the labels: %r" % data[at:][:40])
    return labels


def read_epl(data: bytes) -> list[Label]:
    labels, at = [], 0
    while at < len(data):
        match = EPL_HEAD.match(data, at)
        if not match:
            raise ValueError("not an EPL graphics label at byte %d: %r" % (at, data[at:at + 40]))
        width, row_bytes, height = (int(match.group(i)) for i in range(1, 4))
        if row_bytes != (width + 7) // 8:
            raise ValueError("GW row size %d does not fit q%d" % (row_bytes, width))
        start = match.end()
        end = start + row_bytes * height
        if data[end:end + len(EPL_TAIL)] != EPL_TAIL:
            raise ValueError("GW data is not followed by P1")
        # EPL prints where a bit is 0.
        inverted = bytes(b ^ 0xFF for b in data[start:end])
        rows = [inverted[y * row_bytes:(y + 1) * row_bytes] for y in range(height)]
        pad = row_bytes * 8 - width
        if pad and any(row[-1] & ((1 << pad) - 1) for row in rows):
            raise ValueError("GW row padding prints")
        labels.append(Label(width, height, rows))
        at = end + len(EPL_TAIL)
    return labels


def read_labels(data: bytes) -> list[Label]:
    """The labels of a ZPL or an EPL job, told apart by their first bytes."""
    return read_epl(data) if data.startswith(b"N\r\n") else read_zpl(data)


def png_bytes(label: Label, margin: int = 20) -> bytes:
    """An 8-bit gray PNG of the label, black dots on white, with a white margin (a quiet zone)."""
    width = label.width + 2 * margin
    raw = bytearray()
    blank = b"\x00" + b"\xff" * width
    for _ in range(margin):
        raw += blank
    for row in label.rows:
        raw += b"\x00" + b"\xff" * margin
        raw += bytes(0 if row[x // 8] >> (7 - x % 8) & 1 else 255 for x in range(label.width))
        raw += b"\xff" * margin
    for _ in range(margin):
        raw += blank

    def chunk(kind: bytes, body: bytes) -> bytes:
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    header = struct.pack(">IIBBBBB", width, label.height + 2 * margin, 8, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 6)) +
            chunk(b"IEND", b""))


def write_png(label: Label, path) -> None:
    with open(path, "wb") as f:
        f.write(png_bytes(label))
