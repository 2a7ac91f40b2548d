"""What a client can make the agent hold is bounded: blocking threads, request bodies held by HTTP/2,
connections and the time they stay open. Probes with raw sockets and a bare HTTP/2 client against the
real executable; the time limits and the connection cap are shown on a build of the agent with short
limits (corvane-agent-short-limits), the thread and memory bounds on the shipped one.

A print server that accepts connections and never answers stands in for a hung spooler, so blocking
work started by the probes ends only when the agent stops waiting for the scheduler (10 s)."""

import base64
import json
import os
import resource
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

import h2raw
from agent import SANITIZED, Agent, cpu_seconds, curl

BLOCKING_POOL_CEILING = 24  # common/blocking.hpp: the lanes' ceilings together
PRINTING_LANE_CEILING = 8
# main/client_bounds.hpp
MAX_CONNECTIONS = 384
BODY_BUDGET = 64 * 2 ** 20
CONNECTION_BODY_BUDGET = 4 * 2 ** 20  # main/http2.cpp: body bytes one HTTP/2 connection holds
HTTP2_HEADER_BYTES = 64 * 1024
CONTINUATION = 9
SHORT = {"head": 2.0, "body": 2.0, "idle": 3.0, "handshake": 2.0, "connections": 32}  # short_limits_main.cpp


def short_limits_binary():
    build = os.environ.get("CORVANE_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build")
    return os.path.join(build, "corvane-agent-short-limits")


class SilentPrintServer:
    """Accepts connections and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1024)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)

    def close(self):
        self.sock.close()
        for c in self.held:
            c.close()


class Sampler:
    """Samples a /proc status value of the agent every 20 ms and keeps the largest."""

    def __init__(self, agent, key):
        self.agent, self.key, self.most = agent, key, agent.status_value(key)
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            self.most = max(self.most, self.agent.status_value(self.key))
            time.sleep(0.02)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.most


def closed_within(sock, seconds):
    """Seconds until the agent closed `sock` (end of stream or reset), or None if it stayed open."""
    start = time.monotonic()
    sock.settimeout(0.1)
    while time.monotonic() - start < seconds:
        try:
            if sock.recv(65536) == b"":
                return time.monotonic() - start
        except socket.timeout:
            continue
        except (ConnectionResetError, ssl.SSLError, OSError):
            return time.monotonic() - start
    return None


def wait_closed_all(socks, seconds):
    """For each socket, the seconds (from now) until the agent closed it, or None."""
    start = time.monotonic()
    result = [None] * len(socks)
    for s in socks:
        s.setblocking(False)
    while time.monotonic() - start < seconds and None in result:
        for i, s in enumerate(socks):
            if result[i] is not None:
                continue
            try:
                if s.recv(65536) == b"":
                    result[i] = time.monotonic() - start
            except (BlockingIOError, ssl.SSLWantReadError):
                pass
            except (ConnectionResetError, OSError, ssl.SSLError):
                result[i] = time.monotonic() - start
        time.sleep(0.05)
    return result


class BlockingThreads(unittest.TestCase):
    """Read-only blocking work is shared, dropped when its client has gone, and never takes more than the
    pool's ceiling of threads."""

    def setUp(self):
        self.cups = SilentPrintServer()
        self.agent = Agent(env={"CUPS_SERVER": "127.0.0.1:%d" % self.cups.port}).start()
        self.addCleanup(self.cups.close)
        self.addCleanup(self.agent.stop)
        curl(self.agent.url("/v1/health"))
        self.start_threads = self.agent.status_value("Threads")

    def assert_bounded_and_serving(self, most):
        self.assertLessEqual(most, self.start_threads + BLOCKING_POOL_CEILING,
                             "threads went from %d to %d" % (self.start_threads, most))
        status, _, _ = curl(self.agent.url("/v1/health"), timeout=5)
        self.assertEqual(status, 200)

    def test_rapid_reset_flood_over_http2(self):
        sampler = Sampler(self.agent, "Threads")
        conns = [h2raw.Connection(self.agent.port) for _ in range(3)]
        block = h2raw.header_block("GET", "/v1/printers")
        for conn in conns:
            try:
                for first in range(1, 6000, 200):
                    burst = b"".join(
                        h2raw.frame(h2raw.HEADERS, h2raw.END_HEADERS | h2raw.END_STREAM, sid, block) +
                        h2raw.frame(h2raw.RST_STREAM, 0, sid, (h2raw.CANCEL).to_bytes(4, "big"))
                        for sid in range(first, first + 200, 2))
                    conn.send(burst)
            except OSError:
                pass  # the agent may end a connection that floods it
        time.sleep(1.0)
        for conn in conns:
            conn.close()
        time.sleep(0.5)
        most = sampler.stop()
        print("rapid reset: threads %d at start, at most %d" % (self.start_threads, most))
        self.assert_bounded_and_serving(most)

    def test_closed_connection_flood_over_http1(self):
        sampler = Sampler(self.agent, "Threads")
        socks = []
        for _ in range(300):
            s = socket.create_connection(("127.0.0.1", self.agent.port))
            s.sendall(b"GET /v1/printers HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            socks.append(s)
        for s in socks:
            s.close()
        time.sleep(1.5)
        most = sampler.stop()
        print("closed connections: threads %d at start, at most %d" % (self.start_threads, most))
        self.assert_bounded_and_serving(most)


    def test_prints_to_a_hung_spooler_queue_beyond_the_ceiling(self):
        # Prints are not dropped, so each one takes a thread of the printing lane until its ceiling; the
        # rest wait their turn, and the other lanes' threads stay free.
        sampler = Sampler(self.agent, "Threads")
        socks = []
        self.addCleanup(lambda: [s.close() for s in socks])
        for i in range(BLOCKING_POOL_CEILING * 2 + 8):
            # Spread over three printers, as the prints to one printer take no more than four threads.
            body = json.dumps({"printer": "Queue-%d" % (i % 3), "format": "raw",
                               "data_base64": base64.b64encode(b"^XA^XZ").decode(), "copies": 1}).encode()
            s = socket.create_connection(("127.0.0.1", self.agent.port))
            s.sendall(b"POST /v1/print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
            socks.append(s)
        time.sleep(1.5)
        most = sampler.stop()
        print("prints to a hung spooler: threads %d at start, at most %d" % (self.start_threads, most))
        self.assertEqual(self.agent.thread_names().count("blocking print"), PRINTING_LANE_CEILING)
        self.assertGreaterEqual(most, self.start_threads + PRINTING_LANE_CEILING - 2)
        self.assertLessEqual(most, self.start_threads + PRINTING_LANE_CEILING + 1)
        self.assert_bounded_and_serving(most)


class DroppedDiscovery(unittest.TestCase):
    """On a test build whose lane of local reads has a single thread, held by a waiting-job count on a
    hung spooler, discovery has to wait its turn. The client shuts its side down while it waits: the
    discovery is dropped and the answer says so at once, instead of after the count."""

    def test_discovery_of_a_client_that_hung_up_is_dropped_before_it_starts(self):
        cups = SilentPrintServer()
        self.addCleanup(cups.close)
        agent = Agent(env={"CUPS_SERVER": "127.0.0.1:%d" % cups.port}, argv=[short_limits_binary()]).start()
        self.addCleanup(agent.stop)
        socks = []
        self.addCleanup(lambda: [s.close() for s in socks])
        counting = socket.create_connection(("127.0.0.1", agent.port))
        socks.append(counting)
        counting.sendall(b"GET /v1/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        deadline = time.monotonic() + 5
        while agent.thread_names().count("blocking reads") < 1:
            self.assertLess(time.monotonic(), deadline, "the count never took the lane's thread")
            time.sleep(0.05)
        # On a new connection, and on one kept alive after answers ready at once (the watch of each
        # request is its own).
        for earlier in (0, 3):
            with self.subTest(earlier_answers=earlier):
                s = socket.create_connection(("127.0.0.1", agent.port), timeout=5)
                socks.append(s)
                for _ in range(earlier):
                    s.sendall(b"GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                    self.assertTrue(read_answer(s).startswith(b"HTTP/1.1 200"))
                s.sendall(b"GET /v1/printers HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                time.sleep(0.3)
                s.shutdown(socket.SHUT_WR)
                answer = s.recv(65536)
                self.assertTrue(answer.startswith(b"HTTP/1.1 500"), answer)
                self.assertIn(b"the client has gone", answer)


class ParsingBesideAHungSpooler(unittest.TestCase):
    """On the same test build, with the one thread of local reads held by a waiting-job count on a hung
    spooler, a large print body is still read at once: parsing has a lane of its own."""

    def test_a_large_body_is_read_while_the_local_reads_hang(self):
        cups = SilentPrintServer()
        self.addCleanup(cups.close)
        agent = Agent(env={"CUPS_SERVER": "127.0.0.1:%d" % cups.port}, argv=[short_limits_binary()]).start()
        self.addCleanup(agent.stop)
        counting = socket.create_connection(("127.0.0.1", agent.port))
        self.addCleanup(counting.close)
        counting.sendall(b"GET /v1/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        deadline = time.monotonic() + 5
        while agent.thread_names().count("blocking reads") < 1:
            self.assertLess(time.monotonic(), deadline, "the count never took the lane's thread")
            time.sleep(0.05)
        # Over the size read on the event loop; refused for its copies, so the spooler is never asked.
        body = json.dumps({"printer": "P", "format": "raw", "data_base64": "QUJD" * 40_000, "copies": 10000})
        with tempfile.NamedTemporaryFile() as f:
            f.write(body.encode())
            f.flush()
            status, _, answer = curl(agent.url("/v1/print"), "-H", "Content-Type: application/json",
                                     "--data-binary", "@" + f.name, timeout=10)
        self.assertEqual((status, answer), (400, b'{"error":"copies must be at most 9999"}'))
        self.assertIn("blocking parse", agent.thread_names())


def read_answer(sock):
    """One whole HTTP/1.1 answer with a content length."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = int(next(l.split(b":", 1)[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")))
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


class DescriptorsRunOut(unittest.TestCase):
    # The sanitizers' runtime needs descriptors of its own (UndefinedBehaviorSanitizer opens a pipe to
    # check that memory can be read before it checks a type), so out of descriptors it reports its
    # own failure as the agent's; the plain build runs this.
    @unittest.skipIf(SANITIZED, "a sanitized agent's runtime needs descriptors too")
    def test_accept_neither_spins_nor_starves_new_clients(self):
        agent = Agent().start()
        self.addCleanup(agent.stop)
        curl(agent.url("/v1/health"))
        resource.prlimit(agent.proc.pid, resource.RLIMIT_NOFILE, (48, 48))
        socks = []
        self.addCleanup(lambda: [s.close() for s in socks])
        for _ in range(80):
            s = socket.create_connection(("127.0.0.1", agent.port))
            s.sendall(b"GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            socks.append(s)
        time.sleep(0.5)
        before = cpu_seconds(agent.proc.pid)
        time.sleep(2.0)
        busy = cpu_seconds(agent.proc.pid) - before
        started = time.monotonic()
        status, _, _ = curl(agent.url("/v1/health"), timeout=5)
        took = time.monotonic() - started
        print("descriptors out: %.2f s of CPU in 2 s; new client served in %.3f s" % (busy, took))
        self.assertLess(busy, 0.5, "accept spins")
        self.assertEqual(status, 200)
        self.assertLess(took, 1.5)


class Http2BodyBudget(unittest.TestCase):
    def test_unfinished_bodies_on_many_streams_hold_only_the_budget(self):
        agent = Agent().start()
        self.addCleanup(agent.stop)
        status, _, _ = curl("--http2-prior-knowledge", agent.url("/v1/health"))
        self.assertEqual(status, 200)
        start_rss = agent.status_value("VmRSS")
        conn = h2raw.Connection(agent.port)
        self.addCleanup(conn.close)
        streams = {}
        for i in range(120):
            sid = 1 + 2 * i
            conn.open_stream(sid, "POST", "/v1/print", end_stream=False,
                             extra=(("content-type", "application/json"), ("content-length", "2000000")))
            streams[sid] = 2_000_000
        sent = conn.send_body_within_windows(streams)
        time.sleep(0.5)
        grown_kib = agent.status_value("VmRSS") - start_rss
        print("120 unfinished streams: %.1f MiB sent, resident memory %d -> %d kB" %
              (sent / 2 ** 20, start_rss, start_rss + grown_kib))
        # Streams refused to keep within the budget free their room for the others, so more than the
        # budget may be sent in all; what is held at once stays within it. Resident memory also counts
        # the buffers' spare room and what the allocator keeps of refused streams' freed buffers: up to
        # as much again as the budget. Without the budget the 120 streams would hold 240 MB. A
        # sanitizer's shadow memory, redzones and quarantine are no measure of what the agent holds.
        if not SANITIZED:
            self.assertLess(grown_kib, 2 * CONNECTION_BODY_BUDGET // 1024 + 4 * 1024)
        # The agent still answers on the same connection's listener.
        status, _, _ = curl("--http2-prior-knowledge", agent.url("/v1/health"), timeout=5)
        self.assertEqual(status, 200)


    def test_streams_that_declare_large_bodies_and_send_none_reserve_nothing(self):
        agent = Agent().start()
        self.addCleanup(agent.stop)
        self.assertEqual(curl("--http2-prior-knowledge", agent.url("/v1/health"))[0], 200)
        start_size = agent.status_value("VmSize")
        conn = h2raw.Connection(agent.port)
        self.addCleanup(conn.close)
        for i in range(120):
            conn.open_stream(1 + 2 * i, "POST", "/v1/print", end_stream=False,
                             extra=(("content-type", "application/json"), ("content-length", "2000000")))
        time.sleep(0.5)
        grown_mib = (agent.status_value("VmSize") - start_size) / 1024
        print("120 streams declaring 2,000,000 bytes, none sent: address space grew %.1f MiB" % grown_mib)
        # Room for a body comes with its bytes: 240 MB declared on one connection, nothing sent. (With
        # room reserved at the declared length, every connection could claim 256 MiB of address space.)
        if not SANITIZED:
            self.assertLess(grown_mib, 32)
        self.assertEqual(curl("--http2-prior-knowledge", agent.url("/v1/health"), timeout=5)[0], 200)


class Http1BodyMemory(unittest.TestCase):
    def test_bodies_declared_large_and_sent_in_part_hold_about_what_was_sent(self):
        agent = Agent().start()
        self.addCleanup(agent.stop)
        self.assertEqual(curl(agent.url("/v1/health"))[0], 200)
        start_rss = agent.status_value("VmRSS")
        head = (b"POST /v1/print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                b"Content-Length: 2000000\r\n\r\n")
        socks = []
        for _ in range(40):
            s = socket.create_connection(("127.0.0.1", agent.port), timeout=10)
            self.addCleanup(s.close)
            s.sendall(head + b"A" * 20000)
            socks.append(s)
        time.sleep(0.5)
        grown_kib = agent.status_value("VmRSS") - start_rss
        print("40 bodies declared 2,000,000 bytes, 20,000 sent: resident memory %d -> %d kB" %
              (start_rss, start_rss + grown_kib))
        # Room for each body's next reads is made as its bytes come, a bounded step ahead of them: 80 MB
        # declared, 0.8 MB sent.
        if not SANITIZED:
            self.assertLess(grown_kib, 8 * 1024)
        # Past the first 64 KiB, a body near 2 MiB may sit on one large page, but never holds more than
        # a whole body does.
        before_kib = agent.status_value("VmRSS")
        for _ in range(8):
            s = socket.create_connection(("127.0.0.1", agent.port), timeout=10)
            self.addCleanup(s.close)
            s.sendall(head + b"A" * 100_000)
        time.sleep(0.5)
        grown_kib = agent.status_value("VmRSS") - before_kib
        print("8 bodies declared 2,000,000 bytes, 100,000 sent: resident memory %d -> %d kB" %
              (before_kib, before_kib + grown_kib))
        if not SANITIZED:
            self.assertLess(grown_kib, 8 * 2500)
        # A body finished later is read to its end and answered (not JSON: a syntax error).
        socks[0].sendall(b"A" * (2_000_000 - 20000))
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = socks[0].recv(65536)
            self.assertTrue(chunk, answer)
            answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), answer)


class WorstCaseMemory(unittest.TestCase):
    """What clients can make the agent hold at once is bounded by the caps together: request bodies by
    one budget for all connections, header lists by the connection cap times one connection's share.
    Together under 90 MiB, whatever the clients do."""

    def read_answer(self, sock, timeout):
        sock.settimeout(timeout)
        try:
            return sock.recv(65536)
        except socket.timeout:
            return None

    def test_bodies_on_many_connections_hold_at_most_the_budget(self):
        agent = Agent().start()
        self.addCleanup(agent.stop)
        self.assertEqual(curl(agent.url("/v1/health"))[0], 200)
        start_rss = agent.status_value("VmRSS")
        length = 2_000_000
        head = (b"POST /v1/print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                b"Content-Length: %d\r\n\r\n" % length)
        held, busy = [], []
        # 80 MB of bodies, each but its last byte, one connection after another.
        for _ in range(40):
            s = socket.create_connection(("127.0.0.1", agent.port), timeout=10)
            self.addCleanup(s.close)
            try:
                s.sendall(head + b"A" * (length - 1))
            except OSError:
                pass  # answered and closed while still sending
            answer = self.read_answer(s, 0.3)
            if answer is None:
                held.append(s)
            else:
                self.assertTrue(answer.startswith(b"HTTP/1.1 503 "), answer)
                self.assertIn(b"retry-after: 1", answer.lower())
                busy.append(s)
        time.sleep(0.3)
        grown = (agent.status_value("VmRSS") - start_rss) * 1024
        print("40 bodies of %d bytes but their last byte: %d held (%.1f MiB), %d answered 503; resident "
              "memory grew %.1f MiB (budget %d MiB)" % (length, len(held), len(held) * length / 2 ** 20, len(busy),
                                                         grown / 2 ** 20, BODY_BUDGET // 2 ** 20))
        self.assertEqual(len(held), BODY_BUDGET // length)
        self.assertEqual(len(busy), 40 - len(held))
        if not SANITIZED:
            self.assertLess(grown, BODY_BUDGET + 8 * 2 ** 20)
        # A held body, once whole, is read and answered (not JSON: a syntax error). The newest one:
        # the oldest may have waited out the client time limit meanwhile on a busy machine.
        held[-1].sendall(b"A")
        answer = self.read_answer(held[-1], 10)
        self.assertTrue(answer and answer.startswith(b"HTTP/1.1 400 "), answer)
        # Bodies given up give their room back: a new one is read whole again.
        for s in held + busy:
            s.close()
        time.sleep(0.5)
        with tempfile.NamedTemporaryFile() as body:
            body.write(b"A" * length)
            body.flush()
            status, _, _ = curl(agent.url("/v1/print"), "-H", "Content-Type: application/json",
                                "--data-binary", "@" + body.name, timeout=10)
        self.assertEqual(status, 400)

    def test_header_lists_of_an_http2_connection_stay_within_its_share(self):
        agent = Agent().start()
        self.addCleanup(agent.stop)
        self.assertEqual(curl("--http2-prior-knowledge", agent.url("/v1/health"))[0], 200)
        conn = h2raw.Connection(agent.port)
        self.addCleanup(conn.close)
        time.sleep(0.2)  # the server's SETTINGS
        value = "a" * 20_000
        sids = [1 + 2 * i for i in range(8)]
        for sid in sids:
            with conn.lock:
                conn.stream_windows[sid] = conn.initial_stream_window
            block = h2raw.header_block("POST", "/v1/print", extra=(("x-pad", value),))
            pieces = [block[i:i + 16384] for i in range(0, len(block), 16384)]
            conn.send(h2raw.frame(h2raw.HEADERS, 0, sid, pieces[0]))
            for i, piece in enumerate(pieces[1:], 1):
                conn.send(h2raw.frame(CONTINUATION, h2raw.END_HEADERS if i == len(pieces) - 1 else 0, sid, piece))
        time.sleep(0.5)
        with conn.lock:
            kept = [sid for sid in sids if sid in conn.stream_windows]
        print("8 streams with 20 KB header lists on one connection: %d kept, %d reset; worst case over %d "
              "connections %.0f MiB of header lists, with the bodies' %d MiB about %.0f MiB"
              % (len(kept), len(sids) - len(kept), MAX_CONNECTIONS, MAX_CONNECTIONS * HTTP2_HEADER_BYTES / 2 ** 20,
                 BODY_BUDGET // 2 ** 20, (BODY_BUDGET + MAX_CONNECTIONS * HTTP2_HEADER_BYTES) / 2 ** 20))
        self.assertFalse(conn.closed)
        self.assertEqual(kept, sids[:HTTP2_HEADER_BYTES // 20_200])
        self.assertEqual(curl("--http2-prior-knowledge", agent.url("/v1/health"), timeout=5)[0], 200)


def make_pair(folder):
    subprocess.run(["openssl", "req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", os.path.join(folder, "tls.key"), "-subj", "/CN=local.corvane.io",
                    "-addext", "subjectAltName=DNS:local.corvane.io,IP:127.0.0.1", "-days", "1",
                    "-out", os.path.join(folder, "tls.crt")], check=True, capture_output=True, timeout=60)
    return {"CORVANE_TLS_CERT": os.path.join(folder, "tls.crt"), "CORVANE_TLS_KEY": os.path.join(folder, "tls.key")}


class ClientTimeLimits(unittest.TestCase):
    """Connections the client leaves idle or unfinished end on time; a request waiting for the spooler
    does not."""

    def setUp(self):
        self.certs = tempfile.mkdtemp(prefix="corvane-bounds-")
        self.addCleanup(shutil.rmtree, self.certs, True)
        self.cups = SilentPrintServer()
        self.addCleanup(self.cups.close)
        env = make_pair(self.certs)
        env["CUPS_SERVER"] = "127.0.0.1:%d" % self.cups.port
        self.agent = Agent(env=env, argv=[short_limits_binary()]).start()
        self.addCleanup(self.agent.stop)
        self.agent.wait_port(self.agent.tls_port)

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.agent.port), timeout=5)

    def test_idle_and_unfinished_connections_end_on_time(self):
        cases = {}
        cases["fresh, silent"] = (self.connect(), SHORT["head"])
        s = self.connect()
        s.sendall(b"GET /v1/hea")
        cases["half a request line"] = (s, SHORT["head"])
        s = self.connect()
        s.sendall(b"POST /v1/print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  b"Content-Length: 100\r\n\r\n{\"printer\":")
        cases["half a body"] = (s, SHORT["body"])
        s = self.connect()
        s.sendall(b"GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        s.settimeout(5)
        self.assertIn(b"200 OK", s.recv(65536))
        cases["keep-alive after an answer"] = (s, SHORT["idle"])
        conn = h2raw.Connection(self.agent.port)
        cases["HTTP/2 without streams"] = (conn.sock, SHORT["idle"])
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        tls = context.wrap_socket(socket.create_connection(("127.0.0.1", self.agent.tls_port), timeout=5))
        cases["TLS after the handshake"] = (tls, SHORT["head"])
        raw = socket.create_connection(("127.0.0.1", self.agent.tls_port), timeout=5)
        cases["TLS handshake not begun"] = (raw, SHORT["handshake"])

        names = list(cases)
        for sock, _ in cases.values():
            self.addCleanup(sock.close)
        closed = wait_closed_all([cases[n][0] for n in names], max(v[1] for v in cases.values()) + 3)
        for name, after in zip(names, closed):
            limit = cases[name][1]
            print("%s: closed after %s s (limit %s s)" % (name, None if after is None else round(after, 2), limit))
            with self.subTest(name):
                self.assertIsNotNone(after, "still open")
                self.assertGreater(after, limit - 1.0)
                self.assertLess(after, limit + 2.0)

    def test_request_waiting_for_the_spooler_is_not_cut_off(self):
        body = json.dumps({"printer": "Queue", "format": "raw",
                           "data_base64": base64.b64encode(b"^XA^XZ").decode(), "copies": 1}).encode()
        s = self.connect()
        s.sendall(b"POST /v1/print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
        conn = h2raw.Connection(self.agent.port)
        conn.open_stream(1, "POST", "/v1/print", end_stream=False,
                         extra=(("content-type", "application/json"), ("content-length", str(len(body)))))
        conn.send(h2raw.frame(h2raw.DATA, h2raw.END_STREAM, 1, body))
        wait = max(SHORT["head"], SHORT["body"], SHORT["idle"]) + 2
        self.assertIsNone(closed_within(s, wait), "HTTP/1.1 print cut off")
        self.assertFalse(conn.closed, "HTTP/2 print cut off")
        conn.close()
        s.close()


class ConnectionCap(unittest.TestCase):
    def test_at_the_cap_an_idle_connection_makes_room_for_a_new_client(self):
        agent = Agent(argv=[short_limits_binary()]).start()
        self.addCleanup(agent.stop)
        idle = []
        for _ in range(SHORT["connections"]):
            s = socket.create_connection(("127.0.0.1", agent.port))
            s.sendall(b"GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            s.settimeout(5)
            self.assertIn(b"200 OK", s.recv(65536))
            idle.append(s)
        started = time.monotonic()
        status, _, _ = curl(agent.url("/v1/health"), timeout=5)
        took = time.monotonic() - started
        print("new client at the cap of %d served in %.3f s" % (SHORT["connections"], took))
        self.assertEqual(status, 200)
        self.assertLess(took, 1.0)
        # The one idle the longest made room.
        self.assertIsNotNone(closed_within(idle[0], 1.0))
        for s in idle:
            s.close()


if __name__ == "__main__":
    unittest.main()
