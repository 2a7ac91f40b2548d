"""A stand-in print scheduler on loopback that speaks just enough IPP for the agent: it takes
Create-Job and Send-Document, and answers Get-Jobs, CUPS-Get-Printers and the waiting-jobs count as
each queue's behaviour says, including answers that never end, answers far too large and attributes
with a million values. Runs in the test's own process; `queries` counts the requests per queue."""

import collections
import functools
import http.server
import socketserver
import struct
import threading
import time

OPERATIONS = {0x0005: "Create-Job", 0x0006: "Send-Document", 0x0008: "Cancel-Job", 0x000A: "Get-Jobs",
              0x4002: "CUPS-Get-Printers"}

# What a queue's Get-Jobs answer is:
#   "printed"  the asked jobs, completed;
#   "trickle"  a little more every 0.2 s, without end (never silent, never done);
#   "flood"    a chunked answer as fast as the socket takes it, without end;
#   "huge"     an answer of 50 MB with its length given up front;
#   "million"  one job with a million job-state-reasons (about 11 MB);
#   "many"     one job with a thousand job-state-reasons (about 20 KB).
BEHAVIOURS = ("printed", "trickle", "flood", "huge", "million", "many")


def attribute(tag: int, name: str, value: bytes) -> bytes:
    n = name.encode()
    return struct.pack(">BH", tag, len(n)) + n + struct.pack(">H", len(value)) + value


def more_value(tag: int, value: bytes) -> bytes:
    return struct.pack(">BHH", tag, 0, len(value)) + value


def integer(name: str, value: int, tag: int = 0x21) -> bytes:
    return attribute(tag, name, struct.pack(">i", value))


def keyword(name: str, value: str) -> bytes:
    return attribute(0x44, name, value.encode())


@functools.lru_cache(maxsize=None)
def many_reasons(count: int) -> bytes:
    return keyword("job-state-reasons", "r0") + b"".join(more_value(0x44, b"r%d" % i) for i in range(1, count))


def header(status: int, request_id: int) -> bytes:
    return (struct.pack(">BBHI", 2, 0, status, request_id) + b"\x01" +
            attribute(0x47, "attributes-charset", b"utf-8") + attribute(0x48, "attributes-natural-language", b"en"))


def parse_request(body: bytes):
    """(operation, request id, {name: [values]}, data after the attributes)."""
    operation, request_id = struct.unpack(">HI", body[2:8])
    attrs = collections.defaultdict(list)
    at, name = 8, ""
    while at < len(body):
        tag = body[at]
        at += 1
        if tag == 0x03:
            break
        if tag < 0x10:
            continue
        (name_length,) = struct.unpack(">H", body[at:at + 2])
        at += 2
        if name_length:
            name = body[at:at + name_length].decode()
            at += name_length
        (value_length,) = struct.unpack(">H", body[at:at + 2])
        at += 2
        value = body[at:at + value_length]
        at += value_length
        attrs[name].append(struct.unpack(">i", value)[0] if tag in (0x21, 0x23) else value.decode(errors="replace"))
    return operation, request_id, attrs, body[at:]


class StandInScheduler:
    def __init__(self):
        self.behaviour = {}        # queue -> one of BEHAVIOURS
        # CUPS-Get-Printers and the count of waiting jobs: "printed" (every queue; no jobs waiting) or
        # one of trickle, flood and huge.
        self.root_answer = "printed"
        self.queries = collections.Counter()  # (operation, queue) -> count
        self.lock = threading.Lock()
        self.next_job = 1
        scheduler = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                try:
                    scheduler.answer(self, *parse_request(body))
                except (BrokenPipeError, ConnectionResetError):
                    self.close_connection = True

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    @property
    def address(self) -> str:
        return "127.0.0.1:%d" % self.server.server_address[1]

    def start(self) -> "StandInScheduler":
        self.thread.start()
        return self

    def stop(self) -> None:
        self.server.shutdown()
        self.server.server_close()

    def count(self, operation: str, queue: str) -> int:
        with self.lock:
            return self.queries[(operation, queue)]

    def answer(self, handler, operation, request_id, attrs, data):
        uri = (attrs.get("printer-uri") or [""])[0]
        queue = uri.rpartition("/printers/")[2] if "/printers/" in uri else ""
        name = OPERATIONS.get(operation, hex(operation))
        with self.lock:
            self.queries[(name, queue)] += 1
        if name == "Create-Job":
            with self.lock:
                job, self.next_job = self.next_job, self.next_job + 1
            self.send(handler, header(0, request_id) + b"\x02" + integer("job-id", job) +
                      integer("job-state", 3, 0x23) + b"\x03")
        elif name in ("Send-Document", "Cancel-Job"):
            job = (attrs.get("job-id") or [0])[0]
            self.send(handler, header(0, request_id) + b"\x02" + integer("job-id", job) + b"\x03")
        elif name == "Get-Jobs" and queue:
            self.get_jobs(handler, request_id, queue, attrs.get("job-ids") or [])
        elif name == "Get-Jobs" and self.root_answer != "printed":
            self.endless(handler, header(0, request_id) + b"\x02" + integer("job-id", 1), self.root_answer)
        elif name == "Get-Jobs":
            self.send(handler, header(0, request_id) + b"\x03")  # no jobs waiting
        elif name == "CUPS-Get-Printers":
            self.get_printers(handler, request_id)
        else:
            self.send(handler, header(0x0501, request_id) + b"\x03")

    def get_jobs(self, handler, request_id, queue, numbers):
        behaviour = self.behaviour.get(queue, "printed")
        start = header(0, request_id)
        if behaviour == "printed":
            jobs = b"".join(b"\x02" + integer("job-id", n) + integer("job-state", 9, 0x23) +
                            keyword("job-state-reasons", "job-completed-successfully") for n in numbers)
            self.send(handler, start + jobs + b"\x03")
        elif behaviour in ("million", "many"):
            job = b"\x02" + integer("job-id", numbers[0] if numbers else 1) + integer("job-state", 3, 0x23)
            self.send(handler, start + job + many_reasons(1_000_000 if behaviour == "million" else 1000) + b"\x03")
        else:
            self.endless(handler, start + b"\x02" + integer("job-id", numbers[0] if numbers else 1), behaviour)

    def get_printers(self, handler, request_id):
        start = header(0, request_id)
        if self.root_answer == "printed":
            printers = b"".join(b"\x04" + attribute(0x42, "printer-name", q.encode()) + integer("printer-state", 3, 0x23) +
                                keyword("printer-state-reasons", "none") +
                                attribute(0x45, "device-uri", b"socket://10.0.0.9:9100")
                                for q in sorted(self.behaviour))
            self.send(handler, start + printers + b"\x03")
        else:
            self.endless(handler, start + b"\x04" + attribute(0x42, "printer-name", b"endless"), self.root_answer)

    @staticmethod
    def send(handler, body: bytes) -> None:
        handler.send_response(200)
        handler.send_header("Content-Type", "application/ipp")
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body)

    @staticmethod
    def endless(handler, start: bytes, behaviour: str) -> None:
        """An answer that never reaches its end tag: values of an attribute nobody asked for."""
        pad = attribute(0x41, "x-padding", b"p" * 1000)
        if behaviour == "huge":
            size = 50_000_000
            handler.send_response(200)
            handler.send_header("Content-Type", "application/ipp")
            handler.send_header("Content-Length", str(size))
            handler.end_headers()
            handler.wfile.write(start)
            sent = len(start)
            while sent + len(pad) < size:
                handler.wfile.write(pad * 64)
                sent += 64 * len(pad)
            handler.close_connection = True
            return
        handler.send_response(200)
        handler.send_header("Content-Type", "application/ipp")
        handler.send_header("Transfer-Encoding", "chunked")
        handler.end_headers()

        def chunk(data: bytes) -> None:
            handler.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
            handler.wfile.flush()

        chunk(start)
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline:
            if behaviour == "trickle":
                chunk(attribute(0x41, "x-padding", b"p" * 10))
                time.sleep(0.2)
            else:
                chunk(pad * 64)
        handler.close_connection = True
