"""The HTTP client for the hosted service against the stand-in service: URLs sent untouched, redirects
followed by hand, the whole-exchange time limit, the outcome texts, TLS roots, no proxy, body encoding.

The exchanges are made by http_client_probe (tests/http_client/probe.cpp), which links the client.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from stand_in_service import Reply, StandInService, TestCertificates, json_reply, redirect  # noqa: E402


def probe_binary():
    path = os.environ.get("CORVANE_HTTP_PROBE_BIN")
    if path:
        return path
    return os.path.join(os.environ.get("CORVANE_BUILD_DIR", "build"), "tests", "http_client", "http_client_probe")


def run_probe(plan, env=None):
    run_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
    run_env.update(env or {})
    return subprocess.run([probe_binary(), json.dumps(plan)], capture_output=True, timeout=120, env=run_env)


def exchange(*exchanges, limit_ms=15000, read_json=False, extra_roots=None, env=None):
    """Runs the exchanges with one client; gives their outcomes."""
    plan = {"limit_ms": limit_ms, "read_json": read_json, "exchanges": list(exchanges)}
    if extra_roots:
        plan["extra_roots_file"] = extra_roots
    res = run_probe(plan, env)
    if res.returncode != 0:
        raise RuntimeError("probe failed (%d): %s" % (res.returncode, res.stderr.decode()))
    return json.loads(res.stdout)


def one(method, url, limit_ms=15000, read_json=False, extra_roots=None, env=None, **fields):
    return exchange(dict(method=method, url=url, **fields), limit_ms=limit_ms, read_json=read_json,
                    extra_roots=extra_roots, env=env)[0]


class ServiceTest(unittest.TestCase):
    def setUp(self):
        self.service = StandInService().start()
        self.addCleanup(self.service.stop)

    def paths(self):
        return [r.path for r in self.service.requests]


class Urls(ServiceTest):
    def test_the_url_is_sent_as_given(self):
        s = self.service
        cases = [
            # (name, base, endpoint path, path that reaches the service)
            ("plain origin", s.base_url, "/api/agent/pair", "/api/agent/pair"),
            ("base ending in a slash", s.base_url + "/", "/api/agent/pair", "//api/agent/pair"),
            ("base with a path prefix", s.base_url + "/prefix/v2", "/api/agent/heartbeat",
             "/prefix/v2/api/agent/heartbeat"),
            ("dot segments", s.base_url + "/a/..", "/api/agent/jobs", "/a/../api/agent/jobs"),
        ]
        for name, base, path, sent in cases:
            with self.subTest(name):
                s.clear_requests()
                s.script("POST", sent, json_reply({"ok": True}))
                out = one("POST", base + path, body={})
                self.assertTrue(out["ok"], out)
                self.assertEqual(self.paths(), [sent])

    def test_unusable_urls_are_transport_errors(self):
        cases = [
            ("", "Bad URL: empty URL: "),
            ("127.0.0.1:9/api/agent/pair", "Bad URL: 127.0.0.1:9/api/agent/pair: "),
            ("ftp://127.0.0.1:%d/api" % self.service.port, "ftp://127.0.0.1:%d/api: Unknown Scheme: ftp"
             % self.service.port),
        ]
        for url, start in cases:
            with self.subTest(url=url):
                out = one("GET", url)
                self.assertEqual(out["kind"], "transport")
                self.assertTrue(out["text"].startswith(start), out["text"])
        self.assertEqual(self.service.requests, [])

    def test_lookup_and_connection_failures(self):
        with StandInService() as gone:
            closed = gone.url("/api/agent/commands")
        for url, start in [
            (closed, closed + ": Connection Failed: "),
            ("http://nonexistent.corvane.invalid/api", "http://nonexistent.corvane.invalid/api: Dns Failed: "),
        ]:
            with self.subTest(url=url):
                out = one("GET", url, limit_ms=5000)
                self.assertEqual(out["kind"], "transport")
                self.assertTrue(out["text"].startswith(start), out["text"])


class Outcomes(ServiceTest):
    def test_status_below_400_is_success_and_400_up_a_status_error(self):
        url = self.service.url("/api/agent/pair")
        for status in (200, 204, 304, 399, 400, 404, 500):
            with self.subTest(status=status):
                self.service.script("POST", "/api/agent/pair", Reply(status=status))
                out = one("POST", url, body={"code": "X"})
                if status < 400:
                    self.assertEqual((out["ok"], out["status"], out["url"]), (True, status, url))
                else:
                    self.assertEqual(out, {"ok": False, "kind": "status", "ms": out["ms"],
                                           "text": "%s: status code %d" % (url, status)})

    def test_malformed_answers(self):
        cases = [
            ("not HTTP", b"HELLO THERE\r\n\r\n", "Bad Status"),
            ("status not a number", b"HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n", "Bad Status"),
            ("header without a colon", b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nno colon here\r\n\r\n",
             "Bad Header"),
            ("closed without an answer", None, "Network Error"),
        ]
        for name, raw, kind in cases:
            with self.subTest(name):
                reply = Reply(raw=raw) if raw is not None else Reply(close=True)
                self.service.script("GET", "/x", reply)
                out = one("GET", self.service.url("/x"))
                self.assertEqual(out["kind"], "transport", out)
                self.assertTrue(out["text"].startswith(self.service.url("/x") + ": " + kind + ": "), out["text"])

    def test_json_bodies_are_read_strictly(self):
        cases = [
            ('{"token":"t","workstation_id":"w"}', None),
            (' \n{"a":[1,2]}\n ', None),
            ('{"a":1}{"b":2}', "Failed to read JSON: "),
            ('{"a":1,"a":2}', "Failed to read JSON: duplicate field `a`"),
            ("[" * 129 + "]" * 129, "Failed to read JSON: "),
            ("", "Failed to read JSON: "),
        ]
        for body, error in cases:
            with self.subTest(body=body[:40]):
                self.service.script("GET", "/api/agent/commands", json_reply(None, raw=body))
                out = one("GET", self.service.url("/api/agent/commands"), read_json=True)
                self.assertTrue(out["ok"], out)
                if error is None:
                    self.assertEqual(out["json"], json.loads(body))
                else:
                    self.assertTrue(out["json_error"].startswith(error), out["json_error"])

    def test_request_bodies_are_compact_with_members_in_byte_order(self):
        self.service.script("POST", "/api/agent/heartbeat", Reply(status=204))
        body = {"version": "0.1.0", "os": "linux", "arch": "x86_64",
                "nested": {"b": [{"z": 1, "y": "é"}], "a": None, "B": True}}
        out = one("POST", self.service.url("/api/agent/heartbeat"), bearer="tok", body=body)
        self.assertTrue(out["ok"], out)
        got = self.service.requests[0]
        self.assertEqual(got.body, '{"arch":"x86_64","nested":{"B":true,"a":null,"b":[{"y":"é","z":1}]},'
                                   '"os":"linux","version":"0.1.0"}'.encode())
        self.assertEqual(got.header("Content-Type"), "application/json")
        self.assertEqual(got.header("Content-Length"), str(len(got.body)))
        self.assertEqual(got.header("Authorization"), "Bearer tok")
        self.assertIsNone(got.header("Expect"))

    def test_requests_without_body_or_token(self):
        for method in ("GET", "POST", "PUT"):
            with self.subTest(method=method):
                self.service.clear_requests()
                self.service.script(method, "/api/agent/printers", Reply(status=204))
                out = one(method, self.service.url("/api/agent/printers"))
                self.assertTrue(out["ok"], out)
                got = self.service.requests[0]
                self.assertEqual((got.method, got.body), (method, b""))
                self.assertIsNone(got.header("Authorization"))
                self.assertIsNone(got.header("Content-Type"))
                self.assertIsNone(got.header("Proxy-Connection"))

    def test_a_token_that_would_break_the_head_is_refused_unsent(self):
        out = one("GET", self.service.url("/api/agent/commands"), bearer="abc\r\nX-Injected: 1")
        self.assertEqual(out["kind"], "transport")
        self.assertTrue(out["text"].startswith(self.service.url("/api/agent/commands") + ": Bad Header: "), out)
        self.assertEqual(self.service.requests, [])

    def test_exchanges_of_one_client_stand_alone(self):
        s = self.service
        s.script("POST", "/api/agent/heartbeat", Reply(status=204))
        s.script("PUT", "/api/agent/printers", Reply(status=500))
        s.script("POST", "/api/agent/jobs", Reply(status=200))
        outs = exchange({"method": "POST", "url": s.url("/api/agent/heartbeat"), "bearer": "t", "body": {}},
                        {"method": "PUT", "url": s.url("/api/agent/printers"), "bearer": "t", "body": {"p": []}},
                        {"method": "POST", "url": s.url("/api/agent/jobs"), "bearer": "t", "body": {"j": []}})
        self.assertEqual([o["ok"] for o in outs], [True, False, True])
        self.assertEqual([(r.method, r.path, r.body) for r in s.requests], [
            ("POST", "/api/agent/heartbeat", b"{}"), ("PUT", "/api/agent/printers", b'{"p":[]}'),
            ("POST", "/api/agent/jobs", b'{"j":[]}')])

    def test_a_body_longer_than_the_bound_is_not_held(self):
        self.service.script("GET", "/big", Reply(body=b" " * (16 * 1024 * 1024 + 1)))
        out = one("GET", self.service.url("/big"), read_json=True)
        self.assertTrue(out["ok"], out)  # the head was fine; the body is what failed
        self.assertEqual(out["body"], "")
        self.assertTrue(out["body_error"].startswith(self.service.url("/big") + ": Network Error: "), out)
        self.assertEqual(out["json_error"], out["body_error"])


class Redirects(ServiceTest):
    def test_chains_of_four_are_followed_and_a_fifth_redirect_ends_the_exchange(self):
        s = self.service
        for hops, expect_ok in [(4, True), (5, False)]:
            with self.subTest(hops=hops):
                s.clear_requests()
                paths = s.redirect_chain("GET", "/start-%d" % hops, hops, json_reply({"done": True}))
                out = one("GET", s.url(paths[0]), read_json=True)
                if expect_ok:
                    self.assertEqual((out["ok"], out["url"], out["json"]), (True, s.url(paths[-1]), {"done": True}))
                    self.assertEqual(self.paths(), paths)
                else:
                    self.assertEqual(out["kind"], "transport")
                    self.assertEqual(out["text"], s.url(paths[4]) + ": Too Many Redirects: reached max redirects (5)")
                    self.assertEqual(self.paths(), paths[:5])

    def test_status_error_after_redirects_names_the_first_url(self):
        s = self.service
        s.script("GET", "/a", redirect("/b", 301))
        s.script("GET", "/b", Reply(status=404))
        out = one("GET", s.url("/a"))
        self.assertEqual(out["text"], s.url("/b") + ": status code 404 (redirected from %s)" % s.url("/a"))

    def test_method_and_body_after_each_redirect_status(self):
        s = self.service
        body = {"code": "ABC"}
        # (method, redirect status, requests that reach the service, final status)
        cases = [
            ("POST", 301, [("POST", "/from", b'{"code":"ABC"}'), ("GET", "/to", b"")], 200),
            ("POST", 302, [("POST", "/from", b'{"code":"ABC"}'), ("GET", "/to", b"")], 200),
            ("PUT", 303, [("PUT", "/from", b'{"code":"ABC"}'), ("GET", "/to", b"")], 200),
            ("GET", 303, [("GET", "/from", b""), ("GET", "/to", b"")], 200),
            ("POST", 307, [("POST", "/from", b'{"code":"ABC"}')], 307),
            ("PUT", 308, [("PUT", "/from", b'{"code":"ABC"}')], 308),
            ("GET", 307, [("GET", "/from", b""), ("GET", "/to", b"")], 200),
            ("GET", 308, [("GET", "/from", b""), ("GET", "/to", b"")], 200),
            ("GET", 300, [("GET", "/from", b"")], 300),
            ("GET", 304, [("GET", "/from", b"")], 304),
        ]
        for method, status, sent, final in cases:
            with self.subTest(method=method, status=status):
                s.clear_requests()
                s.script(method, "/from", redirect(s.url("/to"), status))
                s.script("GET", "/to", json_reply({"here": True}))
                g = {"method": method, "url": s.url("/from")}
                if method != "GET":
                    g["body"] = body
                out = exchange(g)[0]
                self.assertEqual((out["ok"], out["status"]), (True, final), out)
                self.assertEqual([(r.method, r.path, r.body) for r in s.requests], sent)
                if len(sent) == 2:
                    self.assertIsNone(s.requests[1].header("Content-Type"))
                    self.assertIsNone(s.requests[1].header("Content-Length"))

    def test_a_3xx_without_location_is_the_final_answer(self):
        self.service.script("GET", "/x", Reply(status=302))
        out = one("GET", self.service.url("/x"))
        self.assertEqual((out["ok"], out["status"]), (True, 302))

    def test_authorization_is_not_sent_to_a_new_location(self):
        s = self.service
        with StandInService() as other:
            other.script("GET", "/elsewhere", json_reply([]))
            s.script("GET", "/api/agent/commands", redirect("/api/agent/commands/v2", 302))
            s.script("GET", "/api/agent/commands/v2", redirect(other.url("/elsewhere"), 307))
            out = one("GET", s.url("/api/agent/commands"), bearer="secret-token")
            self.assertTrue(out["ok"], out)
            self.assertEqual([r.header("Authorization") for r in s.requests], ["Bearer secret-token", None])
            self.assertEqual([r.header("Authorization") for r in other.requests], [None])

    def test_relative_and_unusable_locations(self):
        s = self.service
        s.script("GET", "/dir/a", redirect("b?x=1", 302))
        s.script("GET", "/dir/b?x=1", json_reply(1))
        out = one("GET", s.url("/dir/a"))
        self.assertEqual((out["ok"], out["url"]), (True, s.url("/dir/b?x=1")))
        s.script("GET", "/to-ftp", redirect("ftp://127.0.0.1/x", 302))
        out = one("GET", s.url("/to-ftp"))
        self.assertEqual(out["text"], "ftp://127.0.0.1/x: Unknown Scheme: ftp")


class TimeLimit(ServiceTest):
    def test_a_head_that_does_not_come_in_time(self):
        self.service.script("GET", "/slow", Reply(delay=30))
        out = one("GET", self.service.url("/slow"), limit_ms=600)
        self.assertEqual(out["kind"], "transport")
        self.assertTrue(out["text"].startswith(self.service.url("/slow") + ": Network Error: timed out: "), out)
        self.assertGreaterEqual(out["ms"], 550)
        self.assertLess(out["ms"], 3000)

    def test_one_limit_covers_every_redirect(self):
        s = self.service
        # Each answer alone comes well within the limit; together they do not.
        for here, there in [("/r0", "/r1"), ("/r1", "/r2"), ("/r2", "/r3"), ("/r3", "/r4")]:
            s.script("GET", here, Reply(status=302, headers=[("Location", there)], delay=0.3))
        s.script("GET", "/r4", json_reply({"late": True}))
        out = one("GET", s.url("/r0"), limit_ms=1000)
        self.assertEqual(out["kind"], "transport", out)
        self.assertIn(": Network Error: timed out", out["text"])
        self.assertLess(out["ms"], 1600)
        self.assertLess(len(s.requests), 5)

    def test_a_body_still_arriving_when_the_limit_runs_out(self):
        s = self.service
        trickle = json_reply({"commands": ["x" * 50]}, trickle=(4, 0.1))
        s.script("GET", "/api/agent/commands", trickle)
        out = one("GET", s.url("/api/agent/commands"), limit_ms=700, read_json=True)
        # The head came: the exchange itself succeeded, and reading the body gives the time-out error
        # itself, without the JSON reader's prefix.
        self.assertEqual((out["ok"], out["status"]), (True, 200), out)
        self.assertTrue(out["body_error"].startswith(s.url("/api/agent/commands") + ": Network Error: timed out: "),
                        out)
        self.assertEqual(out["json_error"], out["body_error"])
        s.script("GET", "/api/agent/commands", Reply(status=503, body=b"x" * 100, trickle=(4, 0.1)))
        out = one("GET", s.url("/api/agent/commands"), limit_ms=700, read_json=True)
        self.assertEqual(out["text"], s.url("/api/agent/commands") + ": status code 503")


class Tls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="corvane-client-tls-")
        cls.addClassCleanup(shutil.rmtree, cls.folder, True)
        cls.certs = TestCertificates(cls.folder).make(hosts=("127.0.0.1",))
        cls.localhost_only = cls.certs.pair("localhost-only", ("localhost",))

    def serve(self, pair):
        service = StandInService(tls=pair).start()
        self.addCleanup(service.stop)
        service.script("GET", "/agent/loopback-cert.json", json_reply({"cert": "c", "key": "k"}))
        return service

    def test_certificates_of_a_private_ca_are_refused(self):
        service = self.serve(self.certs)
        url = service.url("/agent/loopback-cert.json")
        out = one("GET", url)
        self.assertEqual(out["kind"], "transport")
        self.assertTrue(out["text"].startswith(url + ": Connection Failed: TLS: "), out["text"])
        self.assertEqual(service.requests, [])

    def test_the_roots_and_the_host_name_decide(self):
        # With the test CA added to the roots (tests only), the same service is accepted; a certificate
        # for another host name is not.
        good = self.serve(self.certs)
        out = one("GET", good.url("/agent/loopback-cert.json"), extra_roots=self.certs.ca_file, read_json=True)
        self.assertEqual((out["ok"], out["json"]), (True, {"cert": "c", "key": "k"}), out)
        wrong_host = self.serve(self.localhost_only)
        out = one("GET", wrong_host.url("/agent/loopback-cert.json"), extra_roots=self.certs.ca_file)
        self.assertTrue(out["text"].startswith(wrong_host.url("/agent/loopback-cert.json") +
                                               ": Connection Failed: TLS: "), out)

    def test_https_to_http_redirect_is_followed_in_plain_http(self):
        good = self.serve(self.certs)
        with StandInService() as plain:
            plain.script("GET", "/x", json_reply({"plain": True}))
            good.script("GET", "/moved", redirect(plain.url("/x"), 302))
            out = one("GET", good.url("/moved"), extra_roots=self.certs.ca_file, read_json=True)
            self.assertEqual((out["ok"], out["json"]), (True, {"plain": True}), out)


class Proxy(ServiceTest):
    def test_proxy_variables_are_not_consulted(self):
        with StandInService() as proxy:
            proxy.script("GET", self.service.url("/api/agent/commands"), json_reply({"from": "proxy"}))
            names = ["http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"]
            env = {name: proxy.base_url for name in names}
            env["no_proxy"] = env["NO_PROXY"] = ""
            # The variables do send curl, the program, through the stand-in proxy...
            res = subprocess.run(["curl", "-sS", self.service.url("/api/agent/commands")], capture_output=True,
                                 env=dict(os.environ, **env), timeout=30)
            self.assertEqual(json.loads(res.stdout), {"from": "proxy"})
            self.assertEqual(len(proxy.requests), 1)
            # ...but not the client.
            self.service.script("GET", "/api/agent/commands", json_reply({"from": "service"}))
            out = one("GET", self.service.url("/api/agent/commands"), env=env, read_json=True)
            self.assertEqual(out["json"], {"from": "service"})
            self.assertEqual(len(proxy.requests), 1)


if __name__ == "__main__":
    unittest.main()
