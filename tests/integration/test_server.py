"""The agent process on loopback: console lines, threads, routing answers and the safe forms, with curl."""

import http.client
import socket
import subprocess
import tempfile
import time
import unittest

from agent import AGENT_ARCH, AGENT_OS, SANITIZED, Agent, curl, free_port, port_open, refused_download

HEALTH = ('{"arch":"%s","os":"%s","product":"corvane-print-bridge","status":"ok","version":"0.1.0"}'
          % (AGENT_ARCH, AGENT_OS)).encode()
VARY = "origin, access-control-request-method, access-control-request-headers"


class RunningAgent(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.agent = Agent().start()
        cls.addClassCleanup(cls.agent.stop)
        cls.agent.wait_line("The web app can still reach the agent when served over http.")

    def test_console_lines(self):
        a = self.agent
        out = a.stdout_lines()
        self.assertEqual(out[0], "Corvane Print Bridge v0.1.0")
        self.assertEqual(sorted(out[1:]), sorted([
            "HTTP  on http://127.0.0.1:%d  (console + local dev)" % a.port,
            "HTTPS disabled: no loopback cert available (offline first run?).",
            "The web app can still reach the agent when served over http.",
        ]))
        self.assertLess(out.index("HTTPS disabled: no loopback cert available (offline first run?)."),
                        out.index("The web app can still reach the agent when served over http."))
        a.wait_line("cert fetch failed (", stream="err")
        err = a.stderr_lines()
        self.assertEqual(len(err), 1, err)
        self.assertTrue(refused_download(err[0]), err)
        self.assertFalse(port_open(a.tls_port))

    def test_server_thread_is_named(self):
        self.assertEqual(self.agent.thread_names().count("corvane-servers"), 1)

    def test_health_and_head(self):
        status, headers, body = curl(self.agent.url("/v1/health"))
        self.assertEqual((status, headers["content-type"], body), (200, "application/json", HEALTH))
        conn = http.client.HTTPConnection("127.0.0.1", self.agent.port, timeout=10)
        self.addCleanup(conn.close)
        conn.request("HEAD", "/v1/health")
        res = conn.getresponse()
        self.assertEqual((res.status, res.read()), (200, b""))
        self.assertEqual({k.lower(): v for k, v in res.getheaders()}, headers)

    def test_routing_answers(self):
        for args, status, allow in [
            (["-X", "POST", "/v1/health"], 405, "GET,HEAD"),
            (["/v1/print"], 405, "POST"),
            (["/v1/health/"], 404, None),
            (["/missing"], 404, None),
        ]:
            with self.subTest(args=args):
                got, headers, body = curl(*args[:-1], self.agent.url(args[-1]))
                self.assertEqual((got, body, headers.get("allow")), (status, b"", allow))
                self.assertEqual(headers["vary"], VARY)

    def test_preflight(self):
        status, headers, body = curl("-X", "OPTIONS", "-H", "Origin: http://localhost:3000",
                                     "-H", "Access-Control-Request-Private-Network: true",
                                     self.agent.url("/v1/print"))
        self.assertEqual((status, body), (200, b""))
        self.assertEqual(headers["access-control-allow-origin"], "http://localhost:3000")
        self.assertEqual(headers["access-control-allow-methods"], "GET,POST,OPTIONS")
        self.assertEqual(headers["access-control-allow-headers"], "content-type")
        self.assertEqual(headers["access-control-allow-private-network"], "true")

    def test_safe_forms(self):
        status, headers, body = curl("-H", "Host: rebound.example:%d" % self.agent.port,
                                     "-H", "Origin: http://localhost:3000", self.agent.url("/v1/health"))
        self.assertEqual((status, body), (403, b'{"error":"host not allowed"}'))
        self.assertEqual(headers["access-control-allow-origin"], "http://localhost:3000")

        post = ["-X", "POST", "-H", "Content-Type: application/json", "--data", "{}"]
        status, headers, body = curl(*post, "-H", "Origin: https://evil.example", self.agent.url("/v1/print"))
        self.assertEqual((status, body), (403, b'{"error":"origin not allowed"}'))
        self.assertEqual(headers["vary"], VARY)
        # Allowed senders reach the handler, which refuses the empty request as data.
        for origin in [None, "http://localhost:3000", "http://127.0.0.1:%d" % self.agent.port]:
            with self.subTest(origin=origin):
                extra = ["-H", "Origin: " + origin] if origin else []
                status, _, body = curl(*post, *extra, self.agent.url("/v1/print"))
                self.assertEqual(status, 422, body)

    def test_body_limit_over_the_wire(self):
        big = b"x" * (2_097_152 + 1)
        with tempfile.NamedTemporaryFile() as f:
            f.write(big)
            f.flush()
            status, headers, body = curl("-X", "POST", "-H", "Content-Type: application/json",
                                         "--data-binary", "@" + f.name, self.agent.url("/v1/print"))
        self.assertEqual((status, body), (413, b"Failed to buffer the request body: length limit exceeded"))
        # The agent is still serving.
        self.assertEqual(curl(self.agent.url("/v1/health"))[0], 200)

    def test_keep_alive_serves_several_requests_on_one_connection(self):
        with socket.create_connection(("127.0.0.1", self.agent.port)) as s:
            req = b"GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
            s.sendall(req * 3)
            data = b""
            s.settimeout(5)
            while data.count(HEALTH) < 3:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        self.assertEqual(data.count(b"HTTP/1.1 200 OK"), 3)


def exchange(port, data, timeout=5):
    """Sends `data` on a fresh connection and reads until the agent closes it or `timeout` passes.

    Gives (bytes read, whether the agent closed the connection).
    """
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(data)
        s.settimeout(timeout)
        got = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return got, True
                got += chunk
        except socket.timeout:
            return got, False


def answers(data):
    """The status lines and lower-case header blocks of the HTTP/1.x answers in `data`."""
    out = []
    for block in data.split(b"HTTP/1.")[1:]:
        head = block.split(b"\r\n\r\n", 1)[0].decode("latin-1")
        lines = head.split("\r\n")
        out.append(("HTTP/1." + lines[0], [line.lower() for line in lines[1:]]))
    return out


class ConnectionEnds(unittest.TestCase):
    """When the agent keeps a connection and when it ends it, on raw sockets."""

    @classmethod
    def setUpClass(cls):
        cls.agent = Agent().start()
        cls.addClassCleanup(cls.agent.stop)

    def test_413_closes_the_connection_without_reading_the_body_as_a_request(self):
        # The unread body is itself a request: answered, it would show up as a second answer.
        smuggled = b"GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        head = (b"POST /v1/print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                b"Content-Length: %d\r\n\r\n" % (2_097_152 + 1))
        got, closed = exchange(self.agent.port, head + smuggled)
        self.assertTrue(closed, got)
        got_answers = answers(got)
        self.assertEqual(len(got_answers), 1, got)
        self.assertEqual(got_answers[0][0], "HTTP/1.1 413 Payload Too Large")
        self.assertIn("connection: close", got_answers[0][1])
        self.assertNotIn(HEALTH, got)

    def test_a_head_over_64_kib_is_answered_431(self):
        # HTTP/1.1: one long field, then the connection ends. HTTP/2 clients refuse to send a header
        # block whose own estimate is over 64 KiB, but HTTP/2 counts 32 bytes more per field: many
        # short fields pass their estimate and go over the agent's bound.
        long_field = "X-Pad: %s\r\n" % ("a" * (64 * 1024 + 100))
        fields = [("x-p%04d" % i, "a" * 20) for i in range(1500)]
        with tempfile.NamedTemporaryFile("w", suffix=".headers") as one, \
                tempfile.NamedTemporaryFile("w", suffix=".headers") as many:
            one.write(long_field)
            one.flush()
            many.write("".join("%s: %s\r\n" % f for f in fields))
            many.flush()
            status, headers, body = curl("--http1.1", "-H", "@" + one.name, self.agent.url("/v1/health"), timeout=10)
            self.assertEqual((status, headers.get("connection"), body), (431, "close", b"Request header fields too large"))
            status, _, body = curl("--http2-prior-knowledge", "-H", "@" + many.name, self.agent.url("/v1/health"),
                                   timeout=10)
            self.assertEqual((status, body), (431, b"Request header fields too large"))
        args = [a for name, value in fields for a in ("-H", "%s: %s" % (name, value))]
        verbose = subprocess.run(["nghttp", "-v", *args, self.agent.url("/v1/health")], capture_output=True, timeout=30)
        self.assertRegex(verbose.stdout.decode("latin-1"), r"recv \(stream_id=\d+\) :status: 431")
        # Just under the bound, a head is served.
        status, _, body = curl("-H", "X-Pad: " + "a" * (60 * 1024), self.agent.url("/v1/health"))
        self.assertEqual((status, body), (200, HEALTH))

    def test_keep_alive_by_version_and_connection_header(self):
        for version, connection, kept in [
            ("1.0", None, False),
            ("1.0", "keep-alive", True),
            ("1.0", "Keep-Alive", True),
            ("1.0", "close", False),
            ("1.1", None, True),
            ("1.1", "close", False),
            ("1.1", "keep-alive", True),
        ]:
            with self.subTest(version=version, connection=connection):
                req = b"GET /v1/health HTTP/%s\r\nHost: 127.0.0.1\r\n" % version.encode()
                if connection:
                    req += b"Connection: %s\r\n" % connection.encode()
                req += b"\r\n"
                # Two requests at once: a kept connection answers both, a closed one only the first.
                got, closed = exchange(self.agent.port, req * 2, timeout=1 if kept else 5)
                got_answers = answers(got)
                self.assertEqual(got.count(HEALTH), 2 if kept else 1, got)
                self.assertEqual(closed, not kept, got)
                status, headers = got_answers[0]
                self.assertEqual(status, "HTTP/%s 200 OK" % version)
                if version == "1.0":
                    self.assertEqual("connection: keep-alive" in headers, kept, headers)
                else:
                    self.assertEqual("connection: close" in headers, not kept, headers)

    def test_allowed_hosts_in_any_case_and_look_alike_origins_over_the_wire(self):
        port = self.agent.port
        for host in ["LOCAL.CORVANE.IO:%d" % port, "Local.Corvane.IO", "LOCALHOST:%d" % port, "LocalHost"]:
            with self.subTest(host=host):
                self.assertEqual(curl("-H", "Host: " + host, self.agent.url("/v1/health"))[0], 200)
        post = ["-X", "POST", "-H", "Content-Type: application/json", "--data", "{}"]
        for origin in ["https://app.corvane.io", "https://www.app.corvane.io", "http://localhost:3000"]:
            for fake in [origin + ".evil.example", origin + "0", origin.upper()]:
                with self.subTest(origin=fake):
                    status, headers, _ = curl("-X", "OPTIONS", "-H", "Origin: " + fake, self.agent.url("/v1/print"))
                    self.assertEqual(status, 200)
                    self.assertNotIn("access-control-allow-origin", headers)
                    status, _, body = curl(*post, "-H", "Origin: " + fake, self.agent.url("/v1/print"))
                    self.assertEqual((status, body), (403, b'{"error":"origin not allowed"}'))
            with self.subTest(origin=origin):
                status, headers, _ = curl(*post, "-H", "Origin: " + origin, self.agent.url("/v1/print"))
                self.assertEqual((status, headers.get("access-control-allow-origin")), (422, origin))


def peak_resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM")


# Sanitizers hold freed memory in quarantine and pad every allocation, so peak memory says nothing there.
@unittest.skipIf(SANITIZED, "memory figures of a sanitized build")
class BodyMemory(unittest.TestCase):
    def test_nested_arrays_body_is_refused_with_memory_near_its_size(self):
        body = b"[" + b"[]," * 699_049 + b"[]]"  # just under 2 MiB
        self.assertLessEqual(len(body), 2_097_152)
        with Agent() as a, tempfile.NamedTemporaryFile() as f:
            f.write(body)
            f.flush()
            post = ["-X", "POST", "-H", "Content-Type: application/json", "--data-binary"]
            # One request of each kind first, so that what stays allocated after them is not counted.
            self.assertEqual(curl(*post, "[]", a.url("/v1/print"))[0], 422)
            before = peak_resident_kib(a.proc.pid)
            status, _, text = curl(*post, "@" + f.name, a.url("/v1/print"))
            after = peak_resident_kib(a.proc.pid)
        self.assertEqual((status, text), (
            422, b"Failed to deserialize the JSON body into the target type: invalid type: array, expected an object"))
        # The body is held once while it is read; a document tree of it took more than 20 times its size.
        self.assertLess(after - before, 3 * len(body) // 1024, (before, after))


class ListenerFailure(unittest.TestCase):
    def test_taken_port_ends_the_server_side_but_not_the_process(self):
        blocker = socket.socket()
        blocker.bind(("127.0.0.1", 0))
        blocker.listen()
        port = blocker.getsockname()[1]
        self.addCleanup(blocker.close)
        with Agent(port=port).start(wait_http=False) as a:
            a.wait_line("HTTP  on http://127.0.0.1:%d  (console + local dev)" % port)
            deadline = time.time() + 10
            while "corvane-servers" in a.thread_names() and time.time() < deadline:
                time.sleep(0.05)
            self.assertNotIn("corvane-servers", a.thread_names())
            self.assertIsNone(a.proc.poll(), "the process must keep running")
            self.assertEqual([l for l in a.stderr_lines() if not refused_download(l)], [])

    def test_port_zero_binds_a_system_chosen_port(self):
        with Agent(port=0).start(wait_http=False) as a:
            a.wait_line("HTTP  on http://127.0.0.1:0  (console + local dev)")
            # The process keeps serving on some port of the system's choosing.
            time.sleep(0.3)
            self.assertIn("corvane-servers", a.thread_names())


if __name__ == "__main__":
    unittest.main()
