"""The cloud link end to end: the agent process paired with the stand-in hosted service through its
/v1/pair route, the pairing record on disk, heartbeats, and remote commands printed into a throw-away
cupsd's capture backend and reported back."""

import base64
import json
import os
import socket
import stat
import tempfile
import threading
import time
import unittest

from agent import UNDER_WINE, Agent, cpu_seconds, curl, skip_under_wine
from cupsd import Cupsd
import sample_documents
from hosted_service import HostedService
from labels import read_labels
from stand_in_service import json_reply

QUEUE = "Labels"
UNKNOWN_DOCUMENT = "unknown document type: send a PDF, a PNG or format raw"


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


def record_path(agent):
    return os.path.join(agent.data_dir, "pairing.json")


def write_record(agent, data):
    path = record_path(agent)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read_record(agent):
    with open(record_path(agent), "rb") as f:
        return f.read()


def post_json(agent, path, body, content_type="application/json"):
    with tempfile.NamedTemporaryFile() as f:
        f.write(body if isinstance(body, bytes) else compact(body))
        f.flush()
        return curl("-X", "POST", "-H", "Content-Type: " + content_type, "--data-binary", "@" + f.name,
                    agent.url(path))


def identity_of(agent):
    status, _, body = curl(agent.url("/v1/health"))
    health = json.loads(body)
    return {"arch": health["arch"], "os": health["os"], "version": health["version"]}


class ConnectionCounter:
    """A loopback listener that counts the connections made to it (a scheduler nobody should ask)."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.count = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    @property
    def address(self):
        return "127.0.0.1:%d" % self.sock.getsockname()[1]

    def _run(self):
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            self.count += 1
            conn.close()

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        self.sock.close()


class Pairing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = HostedService(hold=5).start()
        cls.addClassCleanup(cls.service.stop)

    def agent(self, **env):
        agent = Agent(env={"CORVANE_SERVER_URL": self.service.base_url, **env})
        self.addCleanup(agent.stop)
        return agent

    def pairing(self, agent):
        status, headers, body = curl(agent.url("/v1/pairing"))
        self.assertEqual((status, headers["content-type"]), (200, "application/json"), body)
        return body

    def test_status_follows_the_file_alone(self):
        agent = self.agent().start()
        self.assertEqual(self.pairing(agent), b'{"paired":false}')  # no file, no folder
        for name, data, answer in [
            ("empty object", b"{}", b'{"paired":false}'),
            ("null", b"null", b'{"paired":false}'),
            ("two objects", b'{"token":"t","workstation_id":"w"}{"token":"t","workstation_id":"w"}',
             b'{"paired":false}'),
            ("not UTF-8", b'{"token":"\xff","workstation_id":"w"}', b'{"paired":false}'),
            ("member twice", b'{"token":"t","workstation_id":"w","token":"u"}', b'{"paired":false}'),
            ("a record written from outside", b' {"x":1,"workstation_id":"ws-<7>","token":"secret-t"}\n',
             b'{"paired":true,"workstation_id":"ws-<7>"}'),
        ]:
            with self.subTest(name):
                write_record(agent, data)
                body = self.pairing(agent)
                self.assertEqual(body, answer)
                self.assertNotIn(b"secret", body)

    def test_pairing_from_a_typed_code_then_a_heartbeat_at_once(self):
        agent = self.agent(HOSTNAME=" desk 7 ").start()
        self.service.issue_code("AB1 2CD")
        self.service.clear_requests()
        status, headers, body = post_json(agent, "/v1/pair", {"code": " \tab1 2cd  ", "other": 1})
        self.assertEqual((status, headers["content-type"]), (200, "application/json"), body)
        answer = json.loads(body)
        self.assertEqual(body, compact({"paired": True, "workstation_id": answer["workstation_id"]}))
        ws_id = answer["workstation_id"]

        pair_request = [r for r in self.service.requests if r.path == "/api/agent/pair"][0]
        self.assertEqual(pair_request.method, "POST")
        self.assertIsNone(pair_request.header("Authorization"))
        self.assertEqual(pair_request.header("Content-Type"), "application/json")
        expected = {**identity_of(agent), "code": "AB1 2CD", "name": " desk 7 "}
        self.assertEqual(pair_request.body, json.dumps(expected, separators=(",", ":"), sort_keys=True).encode())

        # The record: token first, owner-only, never answered.
        token = self.service.workstations[ws_id]["token"]
        self.assertEqual(read_record(agent), compact({"token": token, "workstation_id": ws_id}))
        if not UNDER_WINE:  # on Windows an owner-only ACL: tests/windows/data_dir_test.cpp checks it
            self.assertEqual(stat.S_IMODE(os.stat(record_path(agent)).st_mode), 0o600)
        self.assertEqual(os.listdir(os.path.dirname(record_path(agent))), ["pairing.json"])
        self.assertEqual(self.pairing(agent), compact({"paired": True, "workstation_id": ws_id}))

        # The heartbeat, without waiting for the loop: the three exchanges in order with the new token.
        self.service.wait_for(lambda: self.service.workstations[ws_id].get("jobs_at"), timeout=5)
        reports = [r for r in self.service.requests if r.path.startswith("/api/agent/") and r.path != "/api/agent/pair"
                   and r.path != "/api/agent/commands"]
        self.assertEqual([(r.method, r.path) for r in reports[:3]],
                         [("POST", "/api/agent/heartbeat"), ("PUT", "/api/agent/printers"), ("POST", "/api/agent/jobs")])
        self.assertTrue(all(r.header("Authorization") == "Bearer " + token for r in reports[:3]))
        self.assertEqual(reports[0].body, compact(identity_of(agent)))
        self.assertEqual(reports[2].body, b'{"events":[]}')
        self.assertLess(reports[0].at - pair_request.at, 3)

        # The command loop, which found no record at its last look, polls with it within 15 seconds.
        polls = self.service.wait_for(lambda: [p for p in self.service.polls if p["workstation_id"] == ws_id],
                                      timeout=17)
        self.assertLess(polls[0]["at"] - pair_request.at, 15.5)
        self.assertEqual(polls[0]["token"], "Bearer " + token)

    def test_second_pairing_replaces_the_record_and_a_refusal_keeps_it(self):
        agent = self.agent().start()
        ids = []
        for code in ("FIRST1", "SECOND"):
            self.service.issue_code(code)
            status, _, body = post_json(agent, "/v1/pair", {"code": code.lower()})
            self.assertEqual(status, 200, body)
            ids.append(json.loads(body)["workstation_id"])
        second = compact({"token": self.service.workstations[ids[1]]["token"], "workstation_id": ids[1]})
        self.assertEqual(read_record(agent), second)

        for request, expected_status, expected_error in [
            ({"code": "NOPE00"}, 400, "pair failed: %s/api/agent/pair: status code 400" % self.service.base_url),
            ({"code": ""}, 400, "pair failed: %s/api/agent/pair: status code 400" % self.service.base_url),
        ]:
            status, _, body = post_json(agent, "/v1/pair", request)
            self.assertEqual((status, body), (expected_status, compact({"error": expected_error})))
            self.assertEqual(read_record(agent), second)

        # Refused before any exchange: plain text, a code that is not a string.
        before = len(self.service.requests)
        for body, content_type, expected_status in [(b'{"code":"X"}', "text/plain", 415),
                                                     (b'{"code":7}', "application/json", 422),
                                                     (b'{"cod":"X"}', "application/json", 422),
                                                     (b'{"code":"A","code":"B"}', "application/json", 422)]:
            status, headers, answer = post_json(agent, "/v1/pair", body, content_type)
            self.assertEqual(status, expected_status, answer)
            self.assertTrue(headers["content-type"].startswith("text/plain"), headers)
        self.assertEqual([r.path for r in self.service.requests[before:] if r.path == "/api/agent/pair"], [])
        self.assertEqual(read_record(agent), second)

    def test_an_answer_without_workstation_id_keeps_the_old_record(self):
        agent = self.agent().start()
        write_record(agent, b'{"token":"old","workstation_id":"ws-old"}')
        self.service.script("POST", "/api/agent/pair", lambda r: json_reply({"token": "t", "extra": 1}))
        self.addCleanup(self.service.unscript, "POST", "/api/agent/pair")
        status, _, body = post_json(agent, "/v1/pair", {"code": "ANY"})
        self.assertEqual(status, 400, body)
        error = json.loads(body)["error"]
        self.assertTrue(error.startswith("bad pair response: "), error)
        self.assertIn("workstation_id", error)
        self.assertEqual(read_record(agent), b'{"token":"old","workstation_id":"ws-old"}')


    def test_answers_whose_token_or_id_could_not_be_sent_keep_the_old_record(self):
        agent = self.agent().start()
        old = b'{"token":"old","workstation_id":"ws-old"}'
        write_record(agent, old)
        self.addCleanup(self.service.unscript, "POST", "/api/agent/pair")
        for name, member, value, reason in [
            ("CR LF", "token", "t\r\nX-Evil: 1", "holds a control character"),
            ("NUL", "token", "t\x00u", "holds a control character"),
            ("tab", "workstation_id", "ws\t1", "holds a control character"),
            ("DEL", "workstation_id", "ws\x7f", "holds a control character"),
            ("C1", "token", "t\u009bu", "holds a control character"),
            ("9 KiB", "token", "t" * 9 * 1024, "is longer than 8192 bytes"),
            ("10 MB", "token", "t" * 10_000_000, "is longer than 8192 bytes"),
            ("10 MB id", "workstation_id", "w" * 10_000_000, "is longer than 8192 bytes"),
        ]:
            with self.subTest(name):
                answer = {"token": "fine", "workstation_id": "ws-new"}
                answer[member] = value
                self.service.script("POST", "/api/agent/pair", json_reply(answer))
                status, _, body = post_json(agent, "/v1/pair", {"code": "ANY"})
                self.assertEqual((status, json.loads(body)),
                                 (400, {"error": "bad pair response: Failed to read JSON: `%s` %s" % (member, reason)}))
                self.assertEqual(read_record(agent), old)
                self.assertEqual(self.pairing(agent), b'{"paired":true,"workstation_id":"ws-old"}')
        # At the bound itself the answer is taken.
        self.service.script("POST", "/api/agent/pair", json_reply({"token": "t" * 8192, "workstation_id": "ws-8k"}))
        status, _, body = post_json(agent, "/v1/pair", {"code": "ANY"})
        self.assertEqual(status, 200, body)
        self.assertEqual(self.pairing(agent), b'{"paired":true,"workstation_id":"ws-8k"}')

    def test_records_written_from_outside_past_the_bound_read_as_unpaired_quickly(self):
        agent = self.agent().start()
        for name, data in [
            ("10 MB token", compact({"token": "t" * 10_000_000, "workstation_id": "ws-1"})),
            ("65 KiB of blanks", b" " * 65 * 1024 + b'{"token":"t","workstation_id":"ws-1"}'),
        ]:
            with self.subTest(name):
                write_record(agent, data)
                # The agent's own CPU time, not the clock: reading 10 MB whole took about 0.35 s a call.
                before = cpu_seconds(agent.proc.pid)
                for _ in range(20):
                    self.assertEqual(self.pairing(agent), b'{"paired":false}')
                busy = cpu_seconds(agent.proc.pid) - before
                print("%s: 20 reads of /v1/pairing took %.3f s of the agent's CPU" % (name, busy))
                self.assertLess(busy, 0.3)
        write_record(agent, b" " * 60 * 1024 + b'{"token":"t","workstation_id":"ws-1"}')
        self.assertEqual(self.pairing(agent), b'{"paired":true,"workstation_id":"ws-1"}')


class RemoteCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cups = Cupsd().start()
        cls.addClassCleanup(cls.cups.stop)
        cls.cups.add_raw_queue(QUEUE)
        cls.service = HostedService(hold=5).start()
        cls.addClassCleanup(cls.service.stop)
        cls.ws_id = cls.service.pair_directly()
        cls.token = cls.service.workstations[cls.ws_id]["token"]
        cls.agent = Agent(env={**cls.cups.client_env(base={}), "CORVANE_SERVER_URL": cls.service.base_url})
        write_record(cls.agent, compact({"token": cls.token, "workstation_id": cls.ws_id}))
        cls.agent.start()
        cls.addClassCleanup(cls.agent.stop)
        # The command loop is polling once the first poll with our token has arrived.
        cls.service.wait_for(lambda: [p for p in cls.service.polls if p["workstation_id"] == cls.ws_id], timeout=10)

    def results_for(self, ids, timeout=30):
        def done():
            found = {r["id"]: r for r in self.service.results if r["id"] in ids}
            return found if len(found) == len(ids) else None
        return self.service.wait_for(done, timeout=timeout)

    def test_commands_print_in_order_and_are_reported(self):
        a, b, c = b"^XA^FDone^FS^XZ", b"^XA^FDtwo^FS^XZ", b"^XA^FDthree^FS^XZ"
        ids = [self.service.queue_command(QUEUE, a, format="RAW", workstation_id=self.ws_id),
               self.service.queue_command(QUEUE, b, format=None, workstation_id=self.ws_id),
               self.service.queue_command(QUEUE, c, format="raw", copies=2, workstation_id=self.ws_id),
               self.service.queue_command(QUEUE, c, format="zpl", workstation_id=self.ws_id)]
        results = self.results_for(ids)
        bodies = [results[i]["body"] for i in ids]
        self.assertEqual([b["status"] for b in bodies], ["done", "failed", "done", "failed"])
        self.assertEqual(bodies[1], {"error": UNKNOWN_DOCUMENT, "status": "failed"})
        self.assertEqual(bodies[3], {"error": UNKNOWN_DOCUMENT, "status": "failed"})
        first, third = bodies[0]["agent_job_id"], bodies[2]["agent_job_id"]
        # Reported one after another, in the service's order.
        self.assertEqual([r["id"] for r in self.service.results if r["id"] in ids], ids)

        self.assertEqual(self.cups.wait_for_capture(QUEUE, int(first.rpartition("-")[2])).data, a)
        self.assertEqual(self.cups.wait_for_capture(QUEUE, int(third.rpartition("-")[2])).data, c * 2)
        self.assertTrue(first.startswith(QUEUE + "-") and int(first.rpartition("-")[2]) < int(third.rpartition("-")[2]))
        _, _, jobs = curl(self.agent.url("/v1/jobs"))
        listed = json.loads(jobs)["jobs"]
        self.assertEqual([(j["id"], j["copies"], j["format"]) for j in listed[:2]], [(third, 2, "raw"), (first, 1, "raw")])

    @skip_under_wine("documents for label printers need the renderer bundled by the Windows installer")
    def test_document_commands_follow_the_local_rules(self):
        pdf = sample_documents.label_pdf()
        ids = [self.service.queue_command(QUEUE, pdf, format="pdf", copies=2, workstation_id=self.ws_id,
                                          extra={"dpi": 300}),
               self.service.queue_command(QUEUE, pdf[:len(pdf) // 2], format="document", workstation_id=self.ws_id),
               self.service.queue_command(QUEUE, pdf, format="pdf", workstation_id=self.ws_id,
                                          extra={"language": "cpcl"})]
        results = self.results_for(ids, timeout=60)
        bodies = [results[i]["body"] for i in ids]
        self.assertEqual(bodies[0]["status"], "done", bodies[0])
        self.assertEqual(bodies[1]["status"], "failed")
        self.assertTrue(bodies[1]["error"].startswith("the PDF is broken"), bodies[1])
        self.assertEqual(bodies[2], {"error": 'invalid language: use "zpl" or "epl"', "status": "failed"})
        job = self.cups.wait_for_capture(QUEUE, int(bodies[0]["agent_job_id"].rpartition("-")[2]))
        self.assertEqual([(l.width, l.height) for l in read_labels(job.data)], [(1200, 1800)] * 2)

    def test_an_answer_with_an_unfit_second_command_runs_nothing(self):
        captured_before = set(self.cups.captures(QUEUE))
        results_before = len(self.service.results)
        answered = []

        def poll(request):
            if not answered:
                answered.append(time.monotonic())
                return json_reply({"commands": [
                    {"id": "bad-1", "printer": QUEUE, "format": "raw", "data_base64": base64.b64encode(b"X").decode()},
                    {"printer": QUEUE, "format": "raw", "data_base64": base64.b64encode(b"Y").decode()}]})
            return self.service._agent(request)

        self.service.script("GET", "/api/agent/commands", poll)
        self.addCleanup(self.service.unscript, "GET", "/api/agent/commands")
        self.service.wait_for(lambda: answered, timeout=10)
        # The next poll follows at once, without the pause of a failed one.
        later = self.service.wait_for(lambda: [p["at"] for p in self.service.polls if p["at"] > answered[0]], timeout=5)
        self.assertLess(later[0] - answered[0], 1.5)
        time.sleep(1)
        self.assertEqual(set(self.cups.captures(QUEUE)), captured_before)
        self.assertEqual(len(self.service.results), results_before)

    def test_a_refused_poll_is_repeated_every_three_seconds_with_the_same_token(self):
        self.service.script("GET", "/api/agent/commands", json_reply({"error": "unauthorized"}, status=401))
        self.addCleanup(self.service.unscript, "GET", "/api/agent/commands")
        start = len(self.service.requests)

        def refused():
            polls = [r for r in self.service.requests[start:] if r.path == "/api/agent/commands"]
            return polls if len(polls) >= 4 else None
        polls = self.service.wait_for(refused, timeout=30)
        gaps = [b.at - a.at for a, b in zip(polls[1:], polls[2:])]  # the first may follow a held poll
        self.assertTrue(all(2.9 <= g < 4.0 for g in gaps), gaps)
        self.assertEqual({p.header("Authorization") for p in polls}, {"Bearer " + self.token})
        self.assertEqual(read_record(self.agent), compact({"token": self.token, "workstation_id": self.ws_id}))


class Heartbeats(unittest.TestCase):
    """The real 45-second period, once: about a minute and a half."""

    @skip_under_wine("the heartbeat's printers come from discovery, which on Windows runs PowerShell, and Wine "
                     "has none (tests/windows/test_windows_agent.py covers discovery through a stand-in)")
    def test_every_45_seconds_with_printers_and_the_40_newest_jobs_while_unpaired_sends_nothing(self):
        cups = Cupsd().start()
        self.addCleanup(cups.stop)
        cups.add_raw_queue(QUEUE)
        service = HostedService(hold=25).start()
        self.addCleanup(service.stop)
        ws_id = service.pair_directly()
        token = service.workstations[ws_id]["token"]

        paired = Agent(env={**cups.client_env(base={}), "CORVANE_SERVER_URL": service.base_url})
        write_record(paired, compact({"token": token, "workstation_id": ws_id}))
        self.addCleanup(paired.stop)
        # The unpaired agent's scheduler counts every connection: a printer query would show there.
        scheduler = ConnectionCounter()
        self.addCleanup(scheduler.close)
        unpaired = Agent(env={"CUPS_SERVER": scheduler.address, "CORVANE_SERVER_URL": service.base_url})
        self.addCleanup(unpaired.stop)

        started = time.monotonic()
        paired.start(wait_http=False)
        unpaired.start()
        paired.wait_port(paired.port)

        ids = []
        for i in range(41):
            status, _, body = post_json(paired, "/v1/print", {"printer": QUEUE, "format": "raw",
                                                              "data_base64": base64.b64encode(b"job %d" % i).decode()})
            self.assertEqual(status, 200, body)
            ids.append(json.loads(body)["job_id"])
        self.assertLess(time.monotonic() - started, 40, "the prints took too long to test the first heartbeat")
        self.assertEqual(service.heartbeats(ws_id), [])

        service.wait_for(lambda: len(service.workstations[ws_id]["heartbeats"]) >= 2, timeout=100)
        beats = [h["at"] for h in service.heartbeats(ws_id)]
        self.assertGreaterEqual(beats[0] - started, 44.5)
        self.assertLess(beats[0] - started, 48)
        self.assertAlmostEqual(beats[1] - beats[0], 45, delta=1.5)
        service.wait_for(lambda: service.workstations[ws_id].get("jobs_at", 0) > beats[1], timeout=10)

        ws = service.workstations[ws_id]
        self.assertEqual([j["id"] for j in ws["jobs"]], list(reversed(ids))[:40])
        self.assertEqual(sorted(ws["jobs"][0]), ["can_reprint", "copies", "format", "id", "printer", "ts_ms"])
        self.assertIn(QUEUE, [p["name"] for p in ws["printers"]])

        # The unpaired agent: nothing reached the service without the paired agent's token, and its
        # scheduler was never asked, at the first or the second tick.
        self.assertEqual({r.header("Authorization") for r in service.requests}, {"Bearer " + token})
        self.assertEqual(scheduler.count, 0)


if __name__ == "__main__":
    unittest.main()
