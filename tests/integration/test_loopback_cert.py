"""Where the HTTPS listener's certificate comes from, with the real agent and the stand-in service: the
download at start-up and its cache, the fallbacks and their console lines, the user's own pair, and the
periodic refresh swapping a new certificate into the running listener.

The refresh tests run a test build of the agent whose refresh period is given on its command line
(corvane-print-bridge-refresh-test); the program itself always waits twelve hours.
"""

import os
import shutil
import socket
import ssl
import stat
import subprocess
import tempfile
import time
import unittest

from agent import UNDER_WINE, Agent, curl, port_open
from stand_in_service import Reply, StandInService, TestCertificates, json_reply, read_text, redirect

LOOPBACK_HOST = "local.corvane.io"
CERT_PATH = "/agent/loopback-cert.json"
HTTPS_OFF = ["HTTPS disabled: no loopback cert available (offline first run?).",
             "The web app can still reach the agent when served over http."]
CERTS = None
A = B = None  # (cert text, key text) of two pairs for the loopback host
BULKY = None  # a certificate of about 16 KiB of PEM (many names)
MAX_CHAIN_CERTIFICATES = 10  # loopback_cert/loopback_cert.hpp
MAX_TLS_PEM_BYTES = 64 * 1024


def setUpModule():
    global CERTS, A, B, BULKY
    folder = tempfile.mkdtemp(prefix="corvane-cert-download-")
    CERTS = TestCertificates(folder).make(hosts=(LOOPBACK_HOST, "127.0.0.1"))
    A = tuple(read_text(p) for p in CERTS.pair("a", (LOOPBACK_HOST, "127.0.0.1"), serial=0xA1))
    B = tuple(read_text(p) for p in CERTS.pair("b", (LOOPBACK_HOST, "127.0.0.1"), serial=0xB2))
    names = ",".join("DNS:filler-name-%04d.example.test" % i for i in range(450))
    bulky = os.path.join(folder, "bulky.crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", os.path.join(folder, "bulky.key"), "-out", bulky, "-days", "2", "-subj", "/CN=bulky",
                    "-addext", "subjectAltName=" + names], check=True, capture_output=True, timeout=60)
    BULKY = read_text(bulky)


def bad_downloads(new, in_use):
    """(name, pair, the error after "unusable cert/key: ") of downloads that must not replace the pair
    in use. Each is built on the certificate of `new`, never the one in use, so that a refresh that
    stops at "nothing has changed" cannot pass them unchecked."""
    eleven = new[0].rstrip("\n") + "\n" + "".join(new[0] for _ in range(MAX_CHAIN_CERTIFICATES))
    fillers = -(-(MAX_TLS_PEM_BYTES + 1024 - len(new[0])) // len(BULKY))
    bulky_chain = new[0] + BULKY * fillers
    assert fillers + 1 <= MAX_CHAIN_CERTIFICATES and len(bulky_chain) > MAX_TLS_PEM_BYTES + 1024
    assert new[0] != in_use[0]
    return [
        ("not PEM", ("hello, not a certificate", new[1]), "no certificate found in the certificate text"),
        ("key not matching", (new[0], in_use[1]), "SSL routines: private key mismatch"),
        ("11-certificate chain", (eleven, new[1]), "the certificate text holds more than 10 certificates"),
        ("65 KiB chain", (bulky_chain, new[1]), "the certificate text is larger than 65536 bytes"),
    ]


def tearDownModule():
    shutil.rmtree(CERTS.folder, ignore_errors=True)


def refresh_agent_argv(period_ms):
    path = os.environ.get("CORVANE_REFRESH_AGENT_BIN") or os.path.join(
        os.environ.get("CORVANE_BUILD_DIR", "build"), "corvane-print-bridge-refresh-test")
    return [path, str(period_ms)]


def served_cert(port):
    """The DER bytes of the certificate that a new TLS connection to the agent is given."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with context.wrap_socket(raw, server_hostname=LOOPBACK_HOST) as tls:
            return tls.getpeercert(binary_form=True)


def der(pem_text):
    return ssl.PEM_cert_to_DER_cert(pem_text)


def blob(pair, **extra):
    return json_reply(dict({"cert": pair[0], "key": pair[1]}, **extra))


class DownloadCase(unittest.TestCase):
    def service(self):
        service = StandInService().start()
        self.addCleanup(service.stop)
        return service

    def agent(self, service=None, env=None, cache=None, argv=None, cert_url=None):
        """The agent with the download at the stand-in (or `cert_url`) and, with `cache`, a cached pair."""
        full_env = dict(env or {})
        if cert_url is not None:
            full_env["CORVANE_CERT_URL"] = cert_url
        elif service is not None:
            full_env["CORVANE_CERT_URL"] = service.url(CERT_PATH)
        agent = Agent(env=full_env, argv=argv)
        self.addCleanup(agent.stop)
        self.cache_dir = agent.data_dir
        if cache:
            os.makedirs(self.cache_dir)
            self.write_cache(*cache)
        return agent

    def write_cache(self, cert, key):
        for name, text in (("loopback.crt", cert), ("loopback.key", key)):
            with open(os.path.join(self.cache_dir, name), "w", encoding="utf-8", newline="") as f:
                f.write(text)

    def cached(self, name):
        with open(os.path.join(self.cache_dir, name), encoding="utf-8", newline="") as f:
            return f.read()

    def started(self, agent):
        """Starts the agent and waits until the start-up decision has been announced."""
        agent.start()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            out = agent.stdout_lines()
            if any(l.startswith("HTTPS on ") for l in out) or HTTPS_OFF[1] in out:
                return agent
            time.sleep(0.02)
        raise TimeoutError("no HTTPS decision: %s %s" % (agent.stdout_lines(), agent.stderr_lines()))

    def https_line(self, agent):
        return "HTTPS on https://%s:%d  (loopback TLS)" % (LOOPBACK_HOST, agent.tls_port)


class StartUp(DownloadCase):
    def test_first_run_offline(self):
        agent = self.started(self.agent(cert_url="http://127.0.0.1:9" + CERT_PATH))
        agent.wait_line("cert fetch failed (", stream="err")
        err = agent.stderr_lines()
        self.assertEqual(len(err), 1, err)
        self.assertTrue(err[0].startswith("cert fetch failed (fetch: http://127.0.0.1:9%s: Connection Failed: "
                                          % CERT_PATH), err)
        self.assertTrue(err[0].endswith("); trying cached copy"), err)
        out = agent.stdout_lines()
        self.assertNotIn("Using cached loopback cert.", out)
        self.assertEqual(out[-2:], HTTPS_OFF)
        self.assertFalse(port_open(agent.tls_port))
        self.assertEqual(curl(agent.url("/v1/health"))[0], 200)
        self.assertFalse(os.path.exists(self.cache_dir))

    def test_fresh_download_is_cached_and_served(self):
        service = self.service()
        service.script("GET", CERT_PATH, blob(A, extra="ignored", expires="2099-01-01"))
        agent = self.started(self.agent(service))
        self.assertEqual(agent.stderr_lines(), [])
        out = agent.stdout_lines()
        self.assertIn("Fetched loopback cert from " + service.url(CERT_PATH), out)
        self.assertNotIn("Using cached loopback cert.", out)
        self.assertLess(out.index("Fetched loopback cert from " + service.url(CERT_PATH)), out.index(self.https_line(agent)))
        agent.wait_port(agent.tls_port)
        self.assertEqual(served_cert(agent.tls_port), der(A[0]))
        # The pair is stored as received, the key for its owner only.
        self.assertEqual((self.cached("loopback.crt"), self.cached("loopback.key")), A)
        if not UNDER_WINE:  # on Windows an owner-only ACL: tests/windows/data_dir_test.cpp checks it
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.cache_dir, "loopback.key")).st_mode), 0o600)
        self.assertEqual(sorted(os.listdir(self.cache_dir)), ["loopback.crt", "loopback.key"])
        # One plain GET with no headers of the agent's own.
        (request,) = service.requests
        self.assertEqual((request.method, request.path, request.body), ("GET", CERT_PATH, b""))
        names = {name.lower() for name, _ in request.headers}
        self.assertEqual(names - {"host", "accept", "user-agent"}, set())

    def test_redirected_download_announces_the_url_it_was_given(self):
        service = self.service()
        service.script("GET", CERT_PATH, redirect("/v2/cert", 302))
        service.script("GET", "/v2/cert", blob(A))
        agent = self.started(self.agent(service))
        self.assertIn("Fetched loopback cert from " + service.url(CERT_PATH), agent.stdout_lines())
        self.assertEqual([r.path for r in service.requests], [CERT_PATH, "/v2/cert"])

    def test_download_failures_fall_back_to_the_cache(self):
        # (name, reply or None for CORVANE_CERT_URL="", the error inside "cert fetch failed (...)")
        url = "http://127.0.0.1:%d" + CERT_PATH
        cases = [
            ("cert of blanks", blob((" \n\t\r\n ", A[1])), "server returned empty cert/key"),
            ("key of blanks", blob((A[0], "\n")), "server returned empty cert/key"),
            ("no key", json_reply({"cert": A[0]}), "parse cert json: Failed to read JSON: missing field `key`"),
            ("key twice", json_reply(None, raw='{"cert":"c","key":"k","key":"k"}'),
             "parse cert json: Failed to read JSON: duplicate field `key`"),
            ("not JSON", json_reply(None, raw="<html>"), "parse cert json: Failed to read JSON: "),
            ("not an object", json_reply(["c", "k"]), "parse cert json: Failed to read JSON: "),
            ("cert not a string", json_reply({"cert": 1, "key": "k"}), "parse cert json: Failed to read JSON: "),
            ("404", Reply(status=404), "fetch: %s: status code 404" % url),
            ("500", Reply(status=500), "fetch: %s: status code 500" % url),
            ("empty URL", None, "fetch: Bad URL: empty URL: "),
        ]
        for name, reply, error in cases:
            for with_cache in (False, True):
                with self.subTest(name, cache=with_cache):
                    service = self.service()
                    if reply is not None:
                        service.script("GET", CERT_PATH, reply)
                    agent = self.agent(service, cache=B if with_cache else None,
                                       cert_url="" if reply is None else None)
                    self.started(agent)
                    agent.wait_line("cert fetch failed (", stream="err")
                    err = agent.stderr_lines()
                    self.assertEqual(len(err), 1, err)
                    expected = error % service.port if "%d" in error else error
                    self.assertTrue(err[0].startswith("cert fetch failed (" + expected), err)
                    self.assertTrue(err[0].endswith("); trying cached copy"), err)
                    out = agent.stdout_lines()
                    if with_cache:
                        self.assertIn("Using cached loopback cert.", out)
                        agent.wait_port(agent.tls_port)
                        self.assertEqual(served_cert(agent.tls_port), der(B[0]))
                        self.assertEqual((self.cached("loopback.crt"), self.cached("loopback.key")), B)
                    else:
                        self.assertNotIn("Using cached loopback cert.", out)
                        self.assertEqual(out[-2:], HTTPS_OFF)
                    agent.stop()
                    service.stop()

    def test_a_bad_download_never_replaces_the_cached_pair(self):
        for name, pair, error in bad_downloads(A, B):
            with self.subTest(name):
                service = self.service()
                service.script("GET", CERT_PATH, blob(pair))
                agent = self.started(self.agent(service, cache=B))
                line = agent.wait_line("cert fetch failed (", stream="err")
                self.assertEqual(line, "cert fetch failed (unusable cert/key: %s); trying cached copy" % error)
                self.assertIn("Using cached loopback cert.", agent.stdout_lines())
                agent.wait_port(agent.tls_port)
                self.assertEqual(served_cert(agent.tls_port), der(B[0]))
                self.assertEqual((self.cached("loopback.crt"), self.cached("loopback.key")), B)
                agent.stop()
                service.stop()

    def test_a_pair_that_cannot_be_cached(self):
        service = self.service()
        service.script("GET", CERT_PATH, blob(A))
        agent = self.agent(service)
        os.makedirs(os.path.dirname(self.cache_dir), exist_ok=True)  # %APPDATA% exists under Wine
        with open(self.cache_dir, "w") as f:  # a file where the folder should be
            f.write("x")
        self.started(agent)
        agent.wait_line("could not cache fetched cert: ", stream="err")
        # The reason is the system's own text, which differs on Windows.
        reason = "" if UNDER_WINE else "Not a directory"
        self.assertEqual([l[:len("could not cache fetched cert: ") + len(reason)] for l in agent.stderr_lines()],
                         ["could not cache fetched cert: " + reason])
        self.assertEqual(agent.stdout_lines()[-2:], HTTPS_OFF)

    def test_the_users_pair_is_never_downloaded_nor_refreshed(self):
        service = self.service()
        service.script("GET", CERT_PATH, blob(A))
        env = {"CORVANE_TLS_CERT": os.path.join(CERTS.folder, "b.crt"),
               "CORVANE_TLS_KEY": os.path.join(CERTS.folder, "b.key")}
        agent = self.started(self.agent(service, env=env, argv=refresh_agent_argv(300)))
        agent.wait_port(agent.tls_port)
        self.assertEqual(served_cert(agent.tls_port), der(B[0]))
        time.sleep(1)  # three refresh periods of the test build
        self.assertEqual(service.requests, [])
        self.assertEqual(agent.stderr_lines(), [])
        self.assertFalse(os.path.exists(self.cache_dir))

    def test_a_silent_service_holds_the_start_for_the_time_limit(self):
        service = self.service()
        service.script("GET", CERT_PATH, Reply(delay=60))
        agent = self.agent(service, cache=B)
        started = time.monotonic()
        agent.start(wait_http=False)
        agent.wait_port(agent.port, timeout=30)
        waited = time.monotonic() - started
        self.assertGreater(waited, 14.5)
        self.assertLess(waited, 20)
        agent.wait_line("cert fetch failed (", stream="err")
        err = agent.stderr_lines()
        self.assertEqual(len(err), 1, err)
        self.assertTrue(err[0].startswith("cert fetch failed (fetch: %s: Network Error: timed out: "
                                          % service.url(CERT_PATH)), err)
        # Standard output is read by a thread of its own, which may not have the line yet.
        self.assertEqual(agent.wait_line("Using cached loopback cert.", timeout=5), "Using cached loopback cert.")


class Refresh(DownloadCase):
    PERIOD_MS = 400

    def refreshing_agent(self, service, first, cache=None):
        service.script("GET", CERT_PATH, first)
        agent = self.started(self.agent(service, cache=cache, argv=refresh_agent_argv(self.PERIOD_MS)))
        agent.wait_port(agent.tls_port)
        return agent

    def test_a_new_certificate_reaches_new_connections(self):
        service = self.service()
        agent = self.refreshing_agent(service, blob(A))
        self.assertEqual(served_cert(agent.tls_port), der(A[0]))
        service.script("GET", CERT_PATH, blob(B))
        agent.wait_line("Reloaded refreshed loopback cert.")
        self.assertEqual(served_cert(agent.tls_port), der(B[0]))
        self.assertEqual((self.cached("loopback.crt"), self.cached("loopback.key")), B)
        self.assertEqual(agent.stderr_lines(), [])
        # The first refresh comes one period after the start, not at once.
        first, second = service.requests[:2]
        self.assertGreater(second.at - first.at, self.PERIOD_MS / 1000 * 0.8)

    def test_offline_start_with_a_cache_runs_the_refresh(self):
        service = self.service()
        agent = self.refreshing_agent(service, Reply(close=True), cache=A)
        self.assertIn("Using cached loopback cert.", agent.stdout_lines())
        self.assertTrue(agent.wait_line("cert fetch failed (", stream="err").startswith("cert fetch failed (fetch: "))
        self.assertEqual(served_cert(agent.tls_port), der(A[0]))
        service.script("GET", CERT_PATH, blob(B))
        agent.wait_line("Reloaded refreshed loopback cert.")
        self.assertEqual(served_cert(agent.tls_port), der(B[0]))

    def test_the_same_certificate_changes_nothing(self):
        service = self.service()
        agent = self.refreshing_agent(service, blob(A))
        # The same certificate with other white space at its ends, and another key: no write, no reload.
        service.script("GET", CERT_PATH, blob(("\r\n  " + A[0] + "\n\n", B[1])))
        service.wait_requests(4)
        self.assertEqual((self.cached("loopback.crt"), self.cached("loopback.key")), A)
        self.assertNotIn("Reloaded refreshed loopback cert.", agent.stdout_lines())
        self.assertEqual(agent.stderr_lines(), [])
        # Failed refreshes are silent too.
        service.script("GET", CERT_PATH, Reply(status=500))
        service.wait_requests(6)
        self.assertEqual(agent.stderr_lines(), [])
        self.assertEqual(served_cert(agent.tls_port), der(A[0]))

    def test_a_bad_download_never_replaces_the_pair_in_use(self):
        # Checked before it is cached: the files keep the pair in use, nothing is reloaded or written to
        # the console, and the listener keeps serving the cached pair.
        for name, pair, error in bad_downloads(B, A):
            with self.subTest(name):
                service = self.service()
                agent = self.refreshing_agent(service, blob(A))
                self.assertEqual(served_cert(agent.tls_port), der(A[0]))
                service.script("GET", CERT_PATH, blob(pair))
                count = len(service.requests)
                service.wait_requests(count + 3)
                self.assertEqual((self.cached("loopback.crt"), self.cached("loopback.key")), A)
                self.assertEqual(served_cert(agent.tls_port), der(A[0]))
                self.assertEqual(agent.stderr_lines(), [])
                self.assertNotIn("Reloaded refreshed loopback cert.", agent.stdout_lines())
                agent.stop()
                service.stop()


if __name__ == "__main__":
    unittest.main()
