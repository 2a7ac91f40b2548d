"""scripts/demo.sh as a person runs it, headless: its private scheduler, the stand-in hosted service and
the agent come up on the ports it is given; the lines it prints are run as they stand (the curl print,
the remote print); the pairing code pairs through /v1/pair; Ctrl-C (SIGINT to its process group, as a
terminal sends it) and a plain SIGTERM leave no process and no state behind but the printed files;
a second run starts cleanly; a port already taken gives a message, not a trace."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from agent import agent_binary, curl, free_port
from labels import read_labels

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DEMO = os.path.join(REPO, "scripts", "demo.sh")
LABEL_QUEUE = "Zebra-ZD420"
OFFICE_QUEUE = "Office-Laser"
DEMO_LABEL = b"^XA^FO50,50^A0N,50,50^FDHello from the demo^FS^XZ"
SERVICE_LABEL = b"^XA^FO50,50^A0N,50,50^FDHello from the service^FS^XZ"
FIELDS = ("Dashboard", "HTTPS", "Pairing code", "Print a label", "Print a PDF", "See a label", "Remote print",
          "Printed jobs", "Job trouble")


def session_processes(sid):
    """The processes still in session `sid` (the demo's own, and everything it started), as (pid, name)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[3]) == sid:
            found.append((int(entry), name))
    return found


def command_line(pid):
    """A process's command line, or "" once it has gone (the demo's naps come and go)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().decode(errors="replace")
    except OSError:
        return ""


def wait_for_file(path, timeout=30):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise AssertionError("%s did not appear within %d s; its folder holds %s"
                                 % (path, timeout, os.listdir(os.path.dirname(path))))
        time.sleep(0.05)
    with open(path, "rb") as f:
        return f.read()


class DemoRun:
    """One run of the demo script in a session of its own, its output collected line by line."""

    def __init__(self, test, folder, agent_port, tls_port, tmp, service_port=None):
        self.test = test
        self.folder = folder
        self.agent_port, self.tls_port, self.service_port = agent_port, tls_port, service_port
        # The script's own temporary folder and the scheduler's go here, to be found empty at the end.
        self.tmp = tmp
        env = dict(os.environ, TMPDIR=tmp, CORVANE_AGENT_PORT=str(agent_port),
                   CORVANE_AGENT_TLS_PORT=str(tls_port), LANG="C.UTF-8")
        self.proc = subprocess.Popen(
            ["bash", DEMO, "--agent", agent_binary(), "--folder", folder]
            + ([] if service_port is None else ["--service-port", str(service_port)]),
            cwd=tmp, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            start_new_session=True)
        self.sid = self.proc.pid
        self.lines = []
        self.service_url = None
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        test.addCleanup(self.kill)

    def _read(self):
        for raw in self.proc.stdout:
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def output(self):
        with self._cond:
            return "\n".join(self.lines)

    def summary(self, timeout=60):
        """The fields of the lines it prints once everything answers, by their names."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not any(line.lstrip().startswith("Job trouble:") for line in self.lines):
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    raise AssertionError("the demo did not come up:\n" + "\n".join(self.lines))
                self._cond.wait(min(left, 0.5))
            fields = {}
            for line in self.lines:
                m = re.match(r"^\s+([A-Z][A-Za-z ]+?):\s+(.*)$", line)
                if m and m.group(1) in FIELDS:
                    fields[m.group(1)] = m.group(2)
        self.test.assertEqual(set(fields), set(FIELDS), self.output())
        self.service_url = re.search(r"--url (http://127\.0\.0\.1:\d+) ", fields["Remote print"]).group(1)
        return fields

    def run_line(self, line):
        """Runs a command line it printed, as a person pastes it into a shell from where they started it."""
        done = subprocess.run(["bash", "-c", line], cwd=self.tmp, capture_output=True, timeout=60)
        self.test.assertEqual(done.returncode, 0, (line, done.stdout, done.stderr))
        return done.stdout

    def finished(self, timeout=60):
        """Waits for a run that ends by itself; gives its exit status."""
        status = self.proc.wait(timeout=timeout)
        self._reader.join(timeout=10)
        return status

    def stop(self, sig, whole_group):
        """Sends `sig` (to the whole process group, as a terminal's Ctrl-C does, or to the script alone;
        None for a run that ends by itself), waits for the script, and checks that it left nothing behind.
        Gives its exit status."""
        if sig is None:
            pass  # it ends by itself
        elif whole_group:
            os.killpg(self.sid, sig)
        else:
            self.proc.send_signal(sig)
        status = self.finished()
        self.test.assertEqual(session_processes(self.sid), [], self.output())
        self.test.assertEqual(os.listdir(self.tmp), [], "temporary folders left behind")
        ports = [self.agent_port, self.tls_port]
        if self.service_url:
            ports.append(int(self.service_url.rsplit(":", 1)[1]))
        for port in ports:
            with socket.socket() as s:
                self.test.assertNotEqual(s.connect_ex(("127.0.0.1", port)), 0, "port %d still answers" % port)
        return status

    def kill(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.sid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait(timeout=30)
        for pid, _ in session_processes(self.sid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.stdout.close()


@unittest.skipUnless(os.geteuid() == 0, "the demo's private scheduler needs root")
class Demo(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="demo-test-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.folder = os.path.join(self.work, "demo")
        self.ports = (free_port(), free_port(), free_port())

    def run_demo(self, **kwargs):
        tmp = tempfile.mkdtemp(dir=self.work, prefix="tmp-")
        return DemoRun(self, self.folder, self.ports[0], self.ports[1], tmp, **kwargs)

    def test_whole_road_then_ctrl_c_then_a_clean_second_run(self):
        agent_port, tls_port, _ = self.ports
        demo = self.run_demo()
        fields = demo.summary()
        dashboard = "http://127.0.0.1:%d/" % agent_port
        self.assertEqual(fields["Dashboard"], dashboard)

        status, headers, _ = curl(dashboard)
        self.assertEqual((status, headers["content-type"]), (200, "text/html; charset=utf-8"))
        _, _, body = curl(dashboard + "v1/printers")
        printers = {p["name"]: p["is_label_printer"] for p in json.loads(body)["printers"]}
        self.assertEqual(printers, {LABEL_QUEUE: True, OFFICE_QUEUE: False})

        # HTTPS answers with the certificate the stand-in service issues, and no other.
        _, _, issued = curl(demo.service_url + "/agent/loopback-cert.json")
        ca = os.path.join(self.work, "issued.crt")
        with open(ca, "w") as f:
            f.write(json.loads(issued)["cert"])
        status, _, _ = curl("--cacert", ca, "https://127.0.0.1:%d/v1/health" % tls_port)
        self.assertEqual(status, 200)
        self.assertTrue(fields["HTTPS"].startswith("https://127.0.0.1:%d/" % tls_port), fields["HTTPS"])

        out = re.match(r"^(\S+)/%s/ and " % LABEL_QUEUE, fields["Printed jobs"]).group(1)
        out = os.path.join(demo.tmp, out)
        self.assertEqual(os.path.dirname(out), self.folder)

        # The curl line as printed.
        answer = json.loads(demo.run_line(fields["Print a label"]))
        self.assertEqual(answer, {"job_id": LABEL_QUEUE + "-1", "status": "submitted"})
        self.assertEqual(wait_for_file(os.path.join(out, LABEL_QUEUE, "job-1.bin")), DEMO_LABEL)

        # Pairing with the printed code, then the remote print line as printed.
        code = fields["Pairing code"]
        self.assertRegex(code, r"^[A-Z0-9]{6}$")
        status, _, body = curl("-X", "POST", "-H", "Content-Type: application/json",
                               "--data-binary", json.dumps({"code": code}), dashboard + "v1/pair")
        self.assertEqual(status, 200, body)
        _, _, body = curl(dashboard + "v1/pairing")
        self.assertTrue(json.loads(body)["paired"], body)
        command_id = demo.run_line(fields["Remote print"]).decode().strip()
        self.assertEqual(wait_for_file(os.path.join(out, LABEL_QUEUE, "job-2.bin")), SERVICE_LABEL)
        deadline = time.monotonic() + 30
        while True:
            _, _, body = curl(demo.service_url + "/admin/state")
            results = [r for r in json.loads(body)["results"] if r["id"] == command_id]
            if results or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(len(results), 1, body)
        self.assertEqual(results[0]["body"].get("agent_job_id"), LABEL_QUEUE + "-2", results)

        # The trouble line as printed: the label queue's next job fails as out of labels.
        demo.run_line(fields["Job trouble"].split("   (")[0])
        answer = json.loads(demo.run_line(fields["Print a label"]))
        self.assertEqual(answer["job_id"], LABEL_QUEUE + "-3")
        deadline = time.monotonic() + 30
        while True:
            _, _, body = curl(dashboard + "v1/jobs/" + answer["job_id"])
            state = json.loads(body)
            if state["state"] not in ("queued", "printing") or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual((state["state"], state["reasons"][:1]), ("failed", ["media-empty-error"]), state)
        self.assertEqual(json.loads(curl(dashboard + "v1/jobs/" + LABEL_QUEUE + "-1")[2])["state"], "printed")
        os.remove(os.path.join(out, LABEL_QUEUE, ".mode"))  # printing at once again

        # The PDF line as printed: a 4 x 6 in label at 203 dpi, which the render-back line turns into a PNG.
        answer = json.loads(demo.run_line(fields["Print a PDF"]))
        self.assertEqual(answer["job_id"], LABEL_QUEUE + "-4")
        labels = read_labels(wait_for_file(os.path.join(out, LABEL_QUEUE, "job-4.bin")))
        self.assertEqual([(l.width, l.height) for l in labels], [(812, 1218)])
        shown = demo.run_line(fields["See a label"].split("   (")[0].replace("<id>", "4")).decode()
        self.assertIn("job-4-1.png: 812 x 1218 dots", shown)
        with open(os.path.join(out, LABEL_QUEUE, "job-4-1.png"), "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

        # Ctrl-C: everything stops, and the printed files stay.
        self.assertEqual(demo.stop(signal.SIGINT, whole_group=True), 130)
        self.assertIn("Demo stopped.", demo.output())
        self.assertNotIn("Traceback", demo.output())
        self.assertEqual(sorted(os.listdir(os.path.join(out, LABEL_QUEUE))),
                         ["job-1.bin", "job-1.meta", "job-2.bin", "job-2.meta", "job-4-1.png", "job-4.bin",
                          "job-4.meta"])

        # A second run on the same ports: unpaired, a folder of its own, the first run's jobs untouched.
        again = self.run_demo()
        fields = again.summary()
        _, _, body = curl(dashboard + "v1/pairing")
        self.assertEqual(json.loads(body), {"paired": False})
        answer = json.loads(again.run_line(fields["Print a label"]))
        self.assertEqual(answer["job_id"], LABEL_QUEUE + "-1")
        second = os.path.join(again.tmp, fields["Printed jobs"].split("/" + LABEL_QUEUE + "/")[0])
        self.assertNotEqual(second, out)
        self.assertEqual(wait_for_file(os.path.join(second, LABEL_QUEUE, "job-1.bin")), DEMO_LABEL)
        self.assertEqual(len(os.listdir(os.path.join(out, LABEL_QUEUE))), 7)
        # SIGTERM to the script alone (kill PID) stops everything as well.
        self.assertEqual(again.stop(signal.SIGTERM, whole_group=False), 143)

    def test_one_of_the_three_ending_stops_the_others(self):
        demo = self.run_demo()
        demo.summary()
        service = [pid for pid, _ in session_processes(demo.sid) if "hosted_service.py" in command_line(pid)]
        self.assertEqual(len(service), 1, session_processes(demo.sid))
        os.kill(service[0], signal.SIGKILL)
        self.assertEqual(demo.stop(None, whole_group=False), 1)
        self.assertIn("demo: the stand-in hosted service ended", demo.output())

    def test_a_port_already_taken_is_named(self):
        for index, what in enumerate(("CORVANE_AGENT_PORT", "CORVANE_AGENT_TLS_PORT", "--service-port")):
            with self.subTest(what), socket.socket() as holder:
                holder.bind(("127.0.0.1", self.ports[index]))
                holder.listen(1)
                demo = self.run_demo(service_port=self.ports[2])
                status = demo.finished()
                output = demo.output()
                self.assertEqual(status, 1, output)
                self.assertIn("demo: port %d on 127.0.0.1" % self.ports[index], output)
                self.assertIn("already in use", output)
                self.assertIn(what, output)
                self.assertNotIn("Traceback", output)
                self.assertEqual(session_processes(demo.sid), [])
                self.assertEqual(os.listdir(demo.tmp), [])
                self.assertFalse(os.path.exists(self.folder), "no folder of printed jobs for a run that never started")


if __name__ == "__main__":
    unittest.main()
