"""A computer with several users: the agent serves only the user it runs as. Clients run as another uid
(setpriv, no account needed) get the refusal over HTTP/1.1, HTTPS and HTTP/2, and nothing they send is
printed; the agent's own user is served as before. Needs root to run a client as another uid."""

import base64
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from agent import Agent
from cupsd import Cupsd

OTHER_UID = 64123
QUEUE = "Labels"
REFUSAL = b'{"error":"this print agent belongs to another user of this computer"}'
ORIGIN = "http://localhost:3000"
ZPL = b"^XA^FO20,20^A0N,30,30^FDother user^FS^XZ\n"
PRINT = json.dumps({"printer": QUEUE, "format": "raw", "data_base64": base64.b64encode(ZPL).decode(), "copies": 1},
                   separators=(",", ":")).encode()

# What a client may ask: every route, and one that does not exist. (method, path, body or None)
REQUESTS = [
    ("GET", "/", None),
    ("GET", "/v1/health", None),
    ("GET", "/v1/printers", None),
    ("POST", "/v1/print", PRINT),
    ("GET", "/v1/jobs", None),
    ("POST", "/v1/jobs/%s-1/reprint" % QUEUE, None),
    ("POST", "/v1/pair", b'{"code":"ABC123"}'),
    ("GET", "/v1/pairing", None),
    ("GET", "/no/such/path", None),
]
CLIENTS = ["curl http/1.1", "curl https http/1.1", "curl h2c", "curl https h2", "nghttp h2c", "nghttp https h2"]


def as_user(uid):
    return [] if uid is None else ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"]


@unittest.skipUnless(os.geteuid() == 0, "running a client as another uid needs root")
class OtherUser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Readable by the other uid: the bodies the clients send.
        cls.scratch = tempfile.mkdtemp(prefix="corvane-other-user-")
        os.chmod(cls.scratch, 0o755)
        cls.addClassCleanup(shutil.rmtree, cls.scratch, True)
        key, cert = os.path.join(cls.scratch, "tls.key"), os.path.join(cls.scratch, "tls.crt")
        subprocess.run(["openssl", "req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-keyout", key, "-subj", "/CN=local.corvane.io", "-addext",
                        "subjectAltName=DNS:local.corvane.io,IP:127.0.0.1", "-days", "1", "-out", cert],
                       check=True, capture_output=True, timeout=60)
        cls.cups = Cupsd().start()
        cls.addClassCleanup(cls.cups.stop)
        cls.cups.add_raw_queue(QUEUE)
        cls.cups.set_default(QUEUE)
        env = cls.cups.client_env(base={}, CORVANE_TLS_CERT=cert, CORVANE_TLS_KEY=key)
        cls.agent = Agent(env=env).start()
        cls.addClassCleanup(cls.agent.stop)
        cls.agent.wait_line("HTTPS on")
        cls.agent.wait_port(cls.agent.tls_port)

    def body_file(self, body):
        fd, path = tempfile.mkstemp(dir=self.scratch)
        with os.fdopen(fd, "wb") as f:
            f.write(body)
        os.chmod(path, 0o644)
        self.addCleanup(os.remove, path)
        return path

    def send(self, client, method, path, body, uid):
        """(status, headers with lower-case names, body) of one request by `client`, run as `uid`."""
        tls = "https" in client
        url = ("https://127.0.0.1:%d%s" % (self.agent.tls_port, path)) if tls else self.agent.url(path)
        headers = [("origin", ORIGIN)] + ([("content-type", "application/json")] if body is not None else [])
        if client.startswith("nghttp"):
            args = ["nghttp", "-v", "-H", ":method: %s" % method]
            for name, value in headers:
                args += ["-H", "%s: %s" % (name, value)]
            if body is not None:
                args += ["-d", self.body_file(body)]
            out = subprocess.run(as_user(uid) + args + [url], capture_output=True, timeout=60)
            text = out.stdout.decode("latin-1")
            self.assertEqual(out.returncode, 0, text + out.stderr.decode("latin-1"))
            if tls:
                self.assertIn("The negotiated protocol: h2", text)
            found = dict(re.findall(r"recv \(stream_id=\d+\) ([^:\s][^:]*|:status): (.*)", text))
            # Verbose output carries the body between the frame lines; the refusal is looked for in it.
            return int(found.pop(":status")), found, out.stdout
        args = ["curl", "-sS", "-k", "--max-time", "30", "-D", "-", "-X", method]
        args += {"curl http/1.1": ["--http1.1"], "curl https http/1.1": ["--http1.1"],
                 "curl h2c": ["--http2-prior-knowledge"], "curl https h2": ["--http2"]}[client]
        for name, value in headers:
            args += ["-H", "%s: %s" % (name, value)]
        if body is not None:
            args += ["--data-binary", "@" + self.body_file(body)]
        out = subprocess.run(as_user(uid) + args + [url], capture_output=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr.decode())
        head, _, rest = out.stdout.replace(b"\r\n", b"\n").partition(b"\n\n")
        lines = head.decode("latin-1").split("\n")
        if client == "curl https h2":
            self.assertTrue(lines[0].startswith("HTTP/2"), lines[0])
        found = {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:])}
        return int(lines[0].split()[1]), found, rest

    def jobs_seen(self):
        return set(self.cups.captures(QUEUE)), set(self.cups.pending_jobs() + self.cups.completed_jobs())

    def test_another_user_is_refused_everywhere_and_nothing_prints(self):
        before = self.jobs_seen()
        for client in CLIENTS:
            for method, path, body in REQUESTS:
                with self.subTest(client=client, request="%s %s" % (method, path)):
                    status, headers, answer = self.send(client, method, path, body, OTHER_UID)
                    self.assertEqual(status, 403)
                    self.assertIn(REFUSAL, answer)
                    if client.startswith("curl"):
                        self.assertEqual(answer, REFUSAL)
                    # The web application in that user's browser can read why.
                    self.assertEqual(headers.get("access-control-allow-origin"), ORIGIN)
        # Wait as long as a print takes here to reach the capture backend: nothing may arrive.
        time.sleep(2)
        self.assertEqual(self.jobs_seen(), before)
        # Its preflight passes as for anyone, so that the refusal above can be read by the page.
        status, headers, _ = self.send("curl http/1.1", "OPTIONS", "/v1/print", None, OTHER_UID)
        self.assertEqual((status, headers.get("access-control-allow-origin")), (200, ORIGIN))

    def test_own_user_is_served_as_before(self):
        for client in CLIENTS:
            with self.subTest(client=client):
                status, _, answer = self.send(client, "GET", "/v1/health", None, None)
                self.assertEqual(status, 200)
                self.assertIn(b'"status":"ok"', answer)
                self.assertNotIn(REFUSAL, answer)
        # And it prints: the same request the other user sent reaches the queue.
        status, _, answer = self.send("curl http/1.1", "POST", "/v1/print", PRINT, None)
        self.assertEqual(status, 200, answer)
        job = int(re.fullmatch(rb'\{"job_id":"%s-(\d+)","status":"submitted"\}' % QUEUE.encode(), answer).group(1))
        self.assertEqual(self.cups.wait_for_capture(QUEUE, job).data, ZPL)


if __name__ == "__main__":
    unittest.main()
