"""Whatever a printer or the hosted service does, the agent keeps serving: prints stuck on a scheduler
that never answers take only a few threads of the printing lane, pairing calls held by the service and
heartbeats it holds only threads of their own lanes, and each stuck print ends with the spooler's error
in time.

The scheduler the agent is pointed at is a small front for a throw-away cupsd: it passes every
connection through, except that a request for the queue "Stuck" is accepted and never answered."""

import base64
import http.client
import json
import os
import socket
import threading
import time
import unittest

from agent import Agent, cpu_seconds, curl
from cupsd import Cupsd
from hosted_service import HostedService
from stand_in_service import Reply, StandInService, json_reply

QUEUE = "Labels"
STUCK = "Stuck"
PER_PRINTER = 4  # BLOCKING_GROUP_CEILING, common/blocking.hpp: threads that prints to one printer take
SILENCE_LIMIT = 10  # SCHEDULER_SILENCE_LIMIT_SECONDS, printers/cups/cups_api.hpp
STUCK_REQUEST = b"POST /printers/%s HTTP/1.1" % STUCK.encode()


class SchedulerFront:
    """Passes connections through to `upstream` ("host:port"); from the first request for the queue
    "Stuck" on, a connection is held: nothing more goes either way, and it is never answered."""

    def __init__(self, upstream):
        host, port = upstream.rsplit(":", 1)
        self.upstream = (host, int(port))
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(256)
        self.held = 0
        self._lock = threading.Lock()
        self._open = []
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def server(self):
        return "127.0.0.1:%d" % self.sock.getsockname()[1]

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self._lock:
                self._open.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            up = socket.create_connection(self.upstream)
        except OSError:
            conn.close()
            return
        with self._lock:
            self._open.append(up)
        stuck = threading.Event()

        def down():
            try:
                while not stuck.is_set():
                    data = up.recv(65536)
                    if not data or stuck.is_set():
                        return
                    conn.sendall(data)
            except OSError:
                pass

        threading.Thread(target=down, daemon=True).start()
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                if STUCK_REQUEST in data:
                    stuck.set()
                    with self._lock:
                        self.held += 1
                    while conn.recv(65536):  # read and drop until the agent gives up
                        pass
                    break
                up.sendall(data)
        except OSError:
            pass
        finally:
            up.close()
            conn.close()

    def close(self):
        self.sock.close()
        with self._lock:
            for s in self._open:
                try:
                    s.close()
                except OSError:
                    pass


def print_body(printer, data=b"^XA^FO50,50^FDHello^FS^XZ"):
    return json.dumps({"printer": printer, "format": "raw", "data_base64": base64.b64encode(data).decode(),
                       "copies": 1}).encode()


def request(agent, method, path, body=None, timeout=120):
    """(status, parsed JSON body, seconds taken)."""
    started = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", agent.port, timeout=timeout)
    try:
        headers = {"Content-Type": "application/json"} if body is not None else {}
        conn.request(method, path, body=body, headers=headers)
        res = conn.getresponse()
        data = res.read()
        return res.status, json.loads(data) if data else None, time.monotonic() - started
    finally:
        conn.close()


def lane_threads(agent, name):
    return agent.thread_names().count(name)


class AgentWithCupsAndService(unittest.TestCase):
    def start(self, paired):
        self.cupsd = Cupsd().start()
        self.addCleanup(self.cupsd.stop)
        self.capture = self.cupsd.add_raw_queue(QUEUE)
        self.front = SchedulerFront(self.cupsd.server)
        self.addCleanup(self.front.close)
        self.service = HostedService(cert=False).start()
        self.addCleanup(self.service.stop)
        self.agent = Agent(env={"CUPS_SERVER": self.front.server, "CORVANE_SERVER_URL": self.service.base_url})
        self.addCleanup(self.agent.stop)
        self.ws = None
        if paired:
            token = "token-%d" % os.getpid()
            self.ws = self.service.pair_directly(token=token)
            path = os.path.join(self.agent.env["XDG_STATE_HOME"], "corvane", "pairing.json")
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                json.dump({"token": token, "workstation_id": self.ws}, f)
        self.started = time.monotonic()
        self.agent.start()


class StuckPrinter(AgentWithCupsAndService):
    def test_forty_prints_to_a_silent_scheduler_hold_only_the_printing_lane(self):
        self.start(paired=True)
        outcomes = [None] * 40

        def stuck_print(i):
            status, body, took = request(self.agent, "POST", "/v1/print", print_body(STUCK))
            outcomes[i] = (status, body, time.monotonic() - self.started)

        threads = [threading.Thread(target=stuck_print, args=(i,), daemon=True) for i in range(40)]
        for t in threads:
            t.start()
        deadline = time.monotonic() + 10
        while self.front.held < PER_PRINTER:
            self.assertLess(time.monotonic(), deadline, "the stuck prints never reached the scheduler")
            time.sleep(0.05)
        time.sleep(0.5)  # a pool without bounds would take more threads by now
        self.assertEqual(lane_threads(self.agent, "blocking print"), PER_PRINTER)
        self.assertEqual(self.front.held, PER_PRINTER)

        # The rest of the agent answers at once.
        status, body, took = request(self.agent, "GET", "/v1/health")
        self.assertEqual(status, 200)
        self.assertLess(took, 1.0)
        status, body, took = request(self.agent, "GET", "/v1/printers")
        self.assertEqual(status, 200, body)
        self.assertEqual([p["name"] for p in body["printers"]], [QUEUE])
        self.assertLess(took, 2.0)

        # A remote command to a working queue is printed and reported while the stuck prints wait.
        cmd = self.service.queue_command(QUEUE, b"^XA^FDremote^FS^XZ")
        result = self.service.wait_for(lambda: [r for r in self.service.results if r["id"] == cmd], timeout=15)[0]
        self.assertEqual(result["body"]["status"], "done", result)
        job_id = int(result["body"]["agent_job_id"].rsplit("-", 1)[1])
        self.assertEqual(self.cupsd.wait_for_capture(QUEUE, job_id, timeout=30).data, b"^XA^FDremote^FS^XZ")

        # The loop's first heartbeat is due 45 s after start.
        beats = self.service.wait_for(lambda: self.service.workstations[self.ws]["heartbeats"],
                                      timeout=max(1.0, self.started + 45 + 8 - time.monotonic()))
        self.assertLess(beats[0]["at"] - self.started, 45 + 8)

        # Each stuck print ends with the spooler's error: four at a time, each after the limit.
        rounds = -(-40 // PER_PRINTER)
        limit = rounds * SILENCE_LIMIT + 15
        for t in threads:
            t.join(timeout=max(0.1, self.started + limit - time.monotonic()))
        for i, outcome in enumerate(outcomes):
            self.assertIsNotNone(outcome, "print %d still waits after %d s" % (i, limit))
            status, body, at = outcome
            self.assertEqual(status, 500, body)
            self.assertEqual(body["error"],
                             "OpenPrinter failed: the print server did not answer within %d seconds" % SILENCE_LIMIT)
            self.assertLess(at, limit)
        self.assertEqual(self.front.held, 40)


class HeldService(AgentWithCupsAndService):
    def test_pairings_held_by_the_service_leave_printing_free(self):
        self.start(paired=False)
        self.service.script("POST", "/api/agent/pair", json_reply({"error": "held"}, status=500, delay=17))
        outcomes = []
        threads = [threading.Thread(target=lambda: outcomes.append(request(self.agent, "POST", "/v1/pair",
                                                                            b'{"code":"ABC123"}')), daemon=True)
                   for _ in range(20)]
        for t in threads:
            t.start()
        self.service.wait_requests(1)
        time.sleep(0.5)
        status, body, took = request(self.agent, "POST", "/v1/print", print_body(QUEUE))
        self.assertEqual(status, 200, body)
        self.assertLess(took, 1.0)
        status, body, took = request(self.agent, "GET", "/v1/printers")
        self.assertEqual(status, 200, body)
        self.assertLess(took, 1.0)
        self.assertLessEqual(lane_threads(self.agent, "blocking pair"), 2)

    def test_heartbeats_started_by_pairings_run_one_at_a_time_the_newest_waiting(self):
        self.start(paired=False)
        held = threading.Event()
        arrivals = []

        def slow_heartbeat(req):
            arrivals.append((time.monotonic(), req.header("Authorization")))
            held.wait(8)
            return Reply(status=204)

        self.service.script("POST", "/api/agent/heartbeat", slow_heartbeat)
        codes = [self.service.issue_code() for _ in range(20)]
        answers = []
        for code in codes:
            status, body, took = request(self.agent, "POST", "/v1/pair", json.dumps({"code": code}).encode())
            self.assertEqual(status, 200, body)
            answers.append(body["workstation_id"])
        time.sleep(1.0)
        self.assertEqual(len(arrivals), 1, "heartbeats under way at once")
        status, body, took = request(self.agent, "POST", "/v1/print", print_body(QUEUE))
        self.assertEqual(status, 200, body)
        self.assertLess(took, 1.0)
        held.set()
        deadline = time.monotonic() + 10
        while len(arrivals) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(1.0)
        # The first pairing's heartbeat, then only the newest of those that waited.
        self.assertEqual(len(arrivals), 2)
        last_token = next(ws["token"] for ws in self.service.workstations.values()
                          if ws["workstation_id"] == answers[-1])
        self.assertEqual(arrivals[1][1], "Bearer " + last_token)


class QuickService(unittest.TestCase):
    """A service (or a proxy before it) that answers every poll at once without a command."""

    def test_polls_answered_at_once_are_spaced(self):
        for name, reply in [("empty list", json_reply({"commands": []})),
                            ("unreadable", json_reply(None, raw="<html>busy</html>"))]:
            with self.subTest(name):
                service = StandInService().start()
                self.addCleanup(service.stop)
                service.script("GET", "/api/agent/commands", reply)
                agent = Agent(env={"CORVANE_SERVER_URL": service.base_url})
                self.addCleanup(agent.stop)
                path = os.path.join(agent.env["XDG_STATE_HOME"], "corvane", "pairing.json")
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write('{"token":"t","workstation_id":"ws"}')
                agent.start()
                service.wait_requests(1)
                time.sleep(0.5)
                before, polls_before = cpu_seconds(agent.proc.pid), len(service.requests)
                time.sleep(5)
                busy = cpu_seconds(agent.proc.pid) - before
                polls = len(service.requests) - polls_before
                print("%s: %d polls in 5 s, %.2f s of CPU" % (name, polls, busy))
                self.assertGreaterEqual(polls, 4)
                self.assertLessEqual(polls, 6)
                self.assertLess(busy, 0.25)
                agent.stop()
                service.stop()


class OutsideText(unittest.TestCase):
    """Text from outside that reaches the console or an answer has its control characters escaped and is
    quoted short."""

    LOCATION = "\x1b]0;owned\x07\x1b[2J" + "x" * 5000 + "\x1b[0m"
    LONG_STRING = '{"cert":"' + "a" * 10_000_000 + '\x1b\x07","key":"k"}'

    def assert_safe(self, text, limit=600):
        self.assertLess(len(text), limit, text[:300])
        self.assertFalse(any(ord(c) < 0x20 or 0x7f <= ord(c) <= 0x9f for c in text), repr(text[:300]))

    def test_console_lines_and_answers(self):
        for name, reply, expected in [
            ("escape bytes in Location", Reply(status=302, headers=[("Location", self.LOCATION)]),
             "Location: \\x1b]0;owned\\x07\\x1b[2J" + "x" * 186 + "... (cut, %d bytes in all)" % len(self.LOCATION)),
            ("10 MB JSON string", json_reply(None, raw=self.LONG_STRING), "last read: '\"" + "a" * 199 + "... (cut, "),
        ]:
            with self.subTest(name):
                service = StandInService().start()
                self.addCleanup(service.stop)
                service.script("GET", "/agent/loopback-cert.json", reply)
                service.script("POST", "/api/agent/pair", reply)
                agent = Agent(env={"CORVANE_SERVER_URL": service.base_url,
                                   "CORVANE_CERT_URL": service.url("/agent/loopback-cert.json")})
                self.addCleanup(agent.stop)
                agent.start()
                line = agent.wait_line("cert fetch failed (", stream="err")
                self.assert_safe(line)
                self.assertIn(expected, line)
                status, body, took = request(agent, "POST", "/v1/pair", b'{"code":"ABC123"}')
                self.assertEqual(status, 400)
                self.assert_safe(body["error"])
                self.assertIn(expected, body["error"])
                agent.stop()
                service.stop()


if __name__ == "__main__":
    unittest.main()
