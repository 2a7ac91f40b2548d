"""HTTPS with the loopback certificate, and HTTP/2 on both listeners, driven by real clients.

The certificates are made here with openssl for this run only: a test CA, a leaf for the loopback host
issued by it, and an unrelated self-signed pair.
"""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from agent import Agent, curl, port_open, refused_download

LOOPBACK_HOST = "local.corvane.io"
CERTS = None


def openssl(*args, stdin=None):
    res = subprocess.run(["openssl", *args], cwd=CERTS, input=stdin, capture_output=True, timeout=60)
    if res.returncode != 0:
        raise RuntimeError("openssl %s: %s" % (args[0], res.stderr.decode()))
    return res.stdout


def cert_path(name):
    return os.path.join(CERTS, name)


def setUpModule():
    global CERTS
    CERTS = tempfile.mkdtemp(prefix="corvane-tls-test-")
    san = ["-addext", "subjectAltName=DNS:%s,IP:127.0.0.1" % LOOPBACK_HOST]
    ec = ["genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out"]
    openssl(*ec, "ca.key")
    openssl("req", "-x509", "-new", "-key", "ca.key", "-subj", "/CN=Corvane Test CA", "-days", "2",
            "-set_serial", "0xCA01", "-out", "ca.crt")
    openssl(*ec, "leaf.key")
    openssl("req", "-x509", "-new", "-key", "leaf.key", "-subj", "/CN=" + LOOPBACK_HOST, "-days", "2",
            "-set_serial", "0x5101", *san, "-CA", "ca.crt", "-CAkey", "ca.key", "-out", "leaf.crt")
    openssl(*ec, "other.key")
    openssl("req", "-x509", "-new", "-key", "other.key", "-subj", "/CN=" + LOOPBACK_HOST, "-days", "2",
            "-set_serial", "0x5102", *san, "-out", "other.crt")
    with open(cert_path("chain.crt"), "wb") as out:
        for name in ("leaf.crt", "ca.crt"):
            with open(cert_path(name), "rb") as f:
                out.write(f.read())
    with open(cert_path("two-keys.key"), "wb") as out:
        for name in ("leaf.key", "other.key"):
            with open(cert_path(name), "rb") as f:
                out.write(f.read())


def tearDownModule():
    shutil.rmtree(CERTS, ignore_errors=True)


def named_pair(cert="chain.crt", key="leaf.key"):
    return {"CORVANE_TLS_CERT": cert_path(cert), "CORVANE_TLS_KEY": cert_path(key)}


def served_certificates(port):
    """The serials of the chain the listener presents, leaf first."""
    res = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-servername", LOOPBACK_HOST,
                          "-showcerts"], stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    pems = re.findall(rb"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----\n", res.stdout, re.S)
    serials = []
    for pem in pems:
        out = subprocess.run(["openssl", "x509", "-noout", "-serial"], input=pem, capture_output=True, timeout=30)
        serials.append(out.stdout.decode().strip().split("=")[1])
    return serials


def start_https_agent(cls, env):
    agent = Agent(env=env).start()
    cls.addClassCleanup(agent.stop)
    agent.wait_line("HTTPS on")
    agent.wait_port(agent.tls_port)
    return agent


# Requests whose answers must be the same over every protocol. Each is (name, method, path, headers, body).
OVERSIZED = b" " * 2097152 + b"1"
AT_LIMIT = b" " * 2097151 + b"1"
REQUESTS = [
    ("health", "GET", "/v1/health", [], None),
    ("health HEAD", "HEAD", "/v1/health", [], None),
    ("preflight", "OPTIONS", "/v1/print",
     [("origin", "http://localhost:3000"), ("access-control-request-method", "POST"),
      ("access-control-request-private-network", "true")], None),
    ("not found", "GET", "/v1/health/", [], None),
    ("wrong method", "POST", "/v1/health", [("content-type", "application/json")], b"{}"),
    ("print refused", "POST", "/v1/print", [("content-type", "text/plain")], b"^XA^XZ"),
    ("print with a blank printer", "POST", "/v1/print", [("content-type", "application/json")],
     b'{"printer":"","format":"raw","data_base64":"XlhBXlha","copies":1}'),
    ("body over the limit", "POST", "/v1/print", [("content-type", "application/json")], OVERSIZED),
    ("body at the limit", "POST", "/v1/print", [("content-type", "application/json")], AT_LIMIT),
    ("foreign host", "GET", "/v1/health", [("x-host", "rebound.example")], None),
]


class Clients:
    """Sends one request with a named client and gives (status, headers, body); headers lower-case."""

    def __init__(self, agent, scratch):
        self.agent = agent
        self.scratch = scratch
        self.resolve = ["--resolve", "%s:%d:127.0.0.1" % (LOOPBACK_HOST, agent.tls_port),
                        "--cacert", cert_path("ca.crt")]

    def tls_url(self, path):
        return "https://%s:%d%s" % (LOOPBACK_HOST, self.agent.tls_port, path)

    def body_file(self, body):
        path = os.path.join(self.scratch, "body")
        with open(path, "wb") as f:
            f.write(body)
        return path

    def curl(self, mode, method, path, headers, body):
        args = {"plain http/1.1": ["--http1.1"], "plain h2c": ["--http2-prior-knowledge"],
                "tls http/1.1": ["--http1.1", *self.resolve], "tls h2": ["--http2", *self.resolve]}[mode]
        args += ["--head"] if method == "HEAD" else ["-X", method]
        for name, value in headers:
            if name == "x-host":
                args += ["-H", "Host: %s" % value]
            else:
                args += ["-H", "%s: %s" % (name, value)]
        if body is not None:
            args += ["--data-binary", "@" + self.body_file(body)]
        url = self.tls_url(path) if mode.startswith("tls") else self.agent.url(path)
        status, headers_out, body_out = curl(*args, url)
        # --head writes the header block where the body would go; the protocols themselves keep a
        # HEAD answer bodiless (nghttp shows the rest).
        return status, headers_out, b"" if method == "HEAD" else body_out

    def nghttp(self, tls, method, path, headers, body):
        url = ("https://127.0.0.1:%d%s" % (self.agent.tls_port, path)) if tls else self.agent.url(path)
        args = ["-H", ":method: %s" % method]
        for name, value in headers:
            args += ["-H", ":authority: %s" % value] if name == "x-host" else ["-H", "%s: %s" % (name, value)]
        if body is not None:
            args += ["-d", self.body_file(body)]
        verbose = subprocess.run(["nghttp", "-v", "-n", *args, url], capture_output=True, timeout=60)
        plain = subprocess.run(["nghttp", *args, url], capture_output=True, timeout=60)
        if verbose.returncode != 0 or plain.returncode != 0:
            raise RuntimeError("nghttp failed: %s" % (verbose.stdout + verbose.stderr)[-2000:].decode())
        text = verbose.stdout.decode("latin-1")
        if tls and "The negotiated protocol: h2" not in text:
            raise AssertionError("nghttp did not negotiate h2:\n" + text)
        headers_out = {}
        status = None
        for name, value in re.findall(r"recv \(stream_id=\d+\) ([^:\s][^:]*|:status): (.*)", text):
            if name == ":status":
                status = int(value)
            else:
                headers_out[name] = headers_out[name] + ", " + value if name in headers_out else value
        return status, headers_out, plain.stdout


CLIENTS = ["tls http/1.1", "tls h2", "plain h2c", "nghttp tls", "nghttp plain"]


class NamedPair(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.agent = start_https_agent(cls, named_pair())
        cls.scratch = tempfile.mkdtemp(prefix="corvane-tls-bodies-")
        cls.addClassCleanup(shutil.rmtree, cls.scratch, True)
        cls.clients = Clients(cls.agent, cls.scratch)

    def test_console_lines(self):
        a = self.agent
        out = a.stdout_lines()
        self.assertEqual(out[0], "Corvane Print Bridge v0.1.0")
        self.assertEqual(sorted(out[1:]), sorted([
            "HTTP  on http://127.0.0.1:%d  (console + local dev)" % a.port,
            "HTTPS on https://%s:%d  (loopback TLS)" % (LOOPBACK_HOST, a.tls_port),
        ]))
        self.assertEqual(a.stderr_lines(), [])

    def test_presents_the_named_chain(self):
        self.assertEqual(served_certificates(self.agent.tls_port), ["5101", "CA01"])

    def test_protocols_chosen(self):
        for mode, expected in [("--http1.1", "1.1"), ("--http2", "2")]:
            res = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_version}", mode,
                                  *self.clients.resolve, self.clients.tls_url("/v1/health")],
                                 capture_output=True, timeout=30)
            self.assertEqual(res.stdout.decode(), expected, res.stderr)
        res = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_version}", "--http2-prior-knowledge",
                              self.agent.url("/v1/health")], capture_output=True, timeout=30)
        self.assertEqual(res.stdout.decode(), "2", res.stderr)

    def test_same_answers_over_every_protocol(self):
        def send(client, method, path, headers, body):
            if client.startswith("nghttp"):
                status, got_headers, got_body = self.clients.nghttp(client == "nghttp tls", method, path, headers, body)
            else:
                status, got_headers, got_body = self.clients.curl(client, method, path, headers, body)
            got_headers.pop("connection", None)  # HTTP/1.1's own: closing after a body it did not read
            return status, got_headers, got_body

        for name, method, path, headers, body in REQUESTS:
            baseline = send("plain http/1.1", method, path, headers, body)
            for client in CLIENTS:
                with self.subTest(request=name, client=client):
                    self.assertEqual(send(client, method, path, headers, body), baseline)
        # The baseline itself is the HTTP/1.1 answer that the other tests pin down; a few anchors here.
        status, _, body = self.clients.curl("plain http/1.1", "POST", "/v1/print",
                                            [("content-type", "application/json")], OVERSIZED)
        self.assertEqual((status, body), (413, b"Failed to buffer the request body: length limit exceeded"))
        status, _, _ = self.clients.curl("plain http/1.1", "POST", "/v1/print",
                                         [("content-type", "application/json")], AT_LIMIT)
        self.assertNotEqual(status, 413)

    def test_hundred_concurrent_streams_on_one_connection(self):
        for url, protocol in [("https://127.0.0.1:%d/v1/health" % self.agent.tls_port, "h2"),
                              (self.agent.url("/v1/health"), "h2c")]:
            with self.subTest(url=url):
                res = subprocess.run(["h2load", "-n100", "-c1", "-m100", url], capture_output=True, timeout=60)
                out = res.stdout.decode()
                self.assertIn("Application protocol: %s\n" % protocol, out)
                self.assertIn("requests: 100 total, 100 started, 100 done, 100 succeeded, 0 failed", out)
                self.assertIn("status codes: 100 2xx", out)
        res = subprocess.run(["nghttp", "-n", "-v", "-m", "100", "https://127.0.0.1:%d/v1/health" % self.agent.tls_port],
                             capture_output=True, timeout=60)
        statuses = re.findall(r"recv \(stream_id=(\d+)\) :status: 200", res.stdout.decode())
        self.assertEqual(len(set(statuses)), 100)

    def test_handshake_not_finished_in_time_closes_the_connection(self):
        with socket.create_connection(("127.0.0.1", self.agent.tls_port), timeout=30) as s:
            s.sendall(b"\x16\x03\x01")  # the start of a ClientHello, never finished
            started = time.monotonic()
            self.assertEqual(s.recv(100), b"")
            self.assertGreater(time.monotonic() - started, 5)
        status, _, _ = self.clients.curl("tls h2", "GET", "/v1/health", [], None)
        self.assertEqual(status, 200)


class CachedPair(unittest.TestCase):
    def agent_with_cache(self, env=None):
        agent = Agent(env=env)
        self.addCleanup(agent.stop)
        cache = agent.data_dir
        os.makedirs(cache)
        shutil.copy(cert_path("other.crt"), os.path.join(cache, "loopback.crt"))
        shutil.copy(cert_path("other.key"), os.path.join(cache, "loopback.key"))
        agent.start()
        agent.wait_line("HTTPS on")
        agent.wait_port(agent.tls_port)
        return agent

    def test_cached_pair_is_announced_and_served(self):
        agent = self.agent_with_cache()
        out = agent.stdout_lines()
        self.assertIn("Using cached loopback cert.", out)
        self.assertLess(out.index("Using cached loopback cert."),
                        out.index("HTTPS on https://%s:%d  (loopback TLS)" % (LOOPBACK_HOST, agent.tls_port)))
        agent.wait_line("cert fetch failed (", stream="err")
        err = agent.stderr_lines()
        self.assertEqual(len(err), 1, err)
        self.assertTrue(refused_download(err[0]), err)
        self.assertEqual(served_certificates(agent.tls_port), ["5102"])

    def test_named_pair_takes_precedence_over_the_cache(self):
        agent = self.agent_with_cache(named_pair())
        self.assertNotIn("Using cached loopback cert.", agent.stdout_lines())
        self.assertEqual(served_certificates(agent.tls_port), ["5101", "CA01"])


class UnusablePair(unittest.TestCase):
    def test_https_is_off_with_the_reason(self):
        cases = [
            ("leaf.crt", "other.key", "failed to load TLS cert: SSL routines: private key mismatch"),
            ("leaf.crt", "two-keys.key", "failed to load TLS cert: private key format not supported"),
            ("leaf.crt", "leaf.crt", "failed to load TLS cert: private key format not supported"),
            ("missing.crt", "leaf.key", "failed to load TLS cert: cannot read certificate file %s: "
             "No such file or directory" % cert_path("missing.crt")),
        ]
        for cert, key, line in cases:
            with self.subTest(cert=cert, key=key), Agent(env=named_pair(cert, key)) as agent:
                agent.wait_line("The web app can still reach the agent when served over http.")
                agent.wait_line("failed to load TLS cert: ", stream="err")
                self.assertEqual(agent.stderr_lines(), [line])
                out = [l for l in agent.stdout_lines() if not l.startswith("HTTP  on")]
                self.assertEqual(out, [
                    "Corvane Print Bridge v0.1.0",
                    "HTTPS disabled: no loopback cert available (offline first run?).",
                    "The web app can still reach the agent when served over http.",
                ])
                self.assertFalse(port_open(agent.tls_port))
                self.assertEqual(curl(agent.url("/v1/health"))[0], 200)


class TlsPortTaken(unittest.TestCase):
    def test_both_listeners_end_together(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as blocker:
            blocker.bind(("127.0.0.1", 0))
            blocker.listen(1)
            agent = Agent(env=named_pair(), tls_port=blocker.getsockname()[1])
            self.addCleanup(agent.stop)
            agent.start(wait_http=False)
            agent.wait_line("HTTPS on https://%s:%d  (loopback TLS)" % (LOOPBACK_HOST, agent.tls_port))
            time.sleep(1)  # the plain listener has bound by now, unless the server side has already ended
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and port_open(agent.port):
                time.sleep(0.05)
            self.assertFalse(port_open(agent.port))
            self.assertIsNone(agent.proc.poll())  # the process, with its tray, stays


if __name__ == "__main__":
    unittest.main()
