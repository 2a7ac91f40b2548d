"""The agent for Windows under Wine, for what only Windows has: printing through the Windows spooler
(Wine's, which prints to the throw-away cupsd), printer discovery through PowerShell (a stand-in), the
data folder under %APPDATA%, no OpenSSL configuration file read from anywhere, and the tray icon of
an agent that starts before the taskbar.
Run by scripts/test-windows-agent.sh, which builds the agent and sets up Wine and the X display."""

import base64
import json
import os
import re
import subprocess
import tempfile
import time
import unittest

from agent import UNDER_WINE, Agent, agent_binary, curl, wine_data_dir
from cupsd import Cupsd
from hosted_service import CERT_PATH, HostedService, make_loopback_cert
from label_printer import LabelPrinter

QUEUE = "Labels"
ZPL = b"^XA^FO50,50^A0N,40,40^FDCorvane on Windows^FS^XZ\n"


def windows_path(unix_path):
    """The path as a Windows program under Wine sees it: the Unix root is drive Z:."""
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


def prefix_path(windows):
    """A C: path of the Wine prefix as a Linux path."""
    m = re.fullmatch(r"[cC]:[\\/](.*)", windows)
    assert m, windows
    return os.path.join(os.environ["WINEPREFIX"], "drive_c", *re.split(r"[\\/]", m.group(1)))


def post_json(agent, path, body):
    with tempfile.NamedTemporaryFile() as f:
        f.write(json.dumps(body).encode())
        f.flush()
        return curl("-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "@" + f.name,
                    agent.url(path))


@unittest.skipUnless(UNDER_WINE, "runs against the agent for Windows (scripts/test-windows-agent.sh)")
class SpoolerAndDiscovery(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cups = Cupsd().start()
        cls.addClassCleanup(cls.cups.stop)
        cls.cups.add_raw_queue(QUEUE)
        cls.agent = Agent(env={"CUPS_SERVER": cls.cups.server}).start()
        cls.addClassCleanup(cls.agent.stop)

    def wait_captures(self, count, timeout=60):
        """The capture queue's jobs once there are `count` of them, oldest first. Wine's spooler gives
        the agent its own job numbers, not the scheduler's, so jobs are told apart by their order."""
        deadline = time.time() + timeout
        while True:
            got = self.cups.captures(QUEUE)
            if len(got) >= count or time.time() > deadline:
                return [got[k] for k in sorted(got)]
            time.sleep(0.1)

    def test_print_copies_jobs_and_reprint_come_out_byte_exact(self):
        before = len(self.cups.captures(QUEUE))
        data = ZPL + bytes(range(256)) + b"\r\n\x00end"
        status, _, body = post_json(self.agent, "/v1/print", {
            "printer": QUEUE, "format": "raw", "copies": 3, "data_base64": base64.b64encode(data).decode()})
        self.assertEqual(status, 200, body)
        job = json.loads(body)
        self.assertEqual(job["status"], "submitted")
        self.assertTrue(job["job_id"].startswith(QUEUE + "-"), job)
        captures = self.wait_captures(before + 1)
        self.assertEqual(len(captures), before + 1)
        self.assertEqual(captures[-1], data * 3)

        status, _, body = curl(self.agent.url("/v1/jobs"))
        self.assertEqual(status, 200, body)
        listed = json.loads(body)["jobs"]
        self.assertEqual((listed[0]["id"], listed[0]["copies"], listed[0]["can_reprint"]), (job["job_id"], 3, True))

        status, _, body = curl("-X", "POST", self.agent.url("/v1/jobs/%s/reprint" % job["job_id"]))
        self.assertEqual(status, 200, body)
        self.assertNotEqual(json.loads(body)["job_id"], job["job_id"])
        captures = self.wait_captures(before + 2)
        self.assertEqual(len(captures), before + 2)
        self.assertEqual(captures[-1], data * 3)

    def test_an_unknown_printer_prints_nothing(self):
        before = len(self.cups.captures(QUEUE))
        status, _, body = post_json(self.agent, "/v1/print", {
            "printer": "No Such Printer", "format": "raw", "data_base64": base64.b64encode(ZPL).decode()})
        self.assertNotEqual(status, 200, body)
        self.assertIn(b"OpenPrinter failed", body)
        time.sleep(1)
        self.assertEqual(len(self.cups.captures(QUEUE)), before)

    def test_printers_come_from_powershell(self):
        stand_in = tempfile.mkdtemp(prefix="corvane-powershell-")
        listed = [{"Name": "ZDesigner ZD420-203dpi ZPL", "Default": True, "WorkOffline": False, "PrinterState": 0,
                   "PortName": "USB001"},
                  {"Name": "Office", "Default": False, "WorkOffline": True, "PrinterState": 0, "PortName": "IP_10.0.0.7"}]
        with open(os.path.join(stand_in, "stdout.bin"), "w") as f:
            json.dump(listed, f)
        with open(os.path.join(stand_in, "code.txt"), "w") as f:
            f.write("0")
        open(os.path.join(stand_in, "stderr.bin"), "w").close()
        powershell = os.environ["CORVANE_STAND_IN_POWERSHELL_DIR"]
        # Wine puts WINEPATH in front of the Windows search path.
        with Agent(env={"WINEPATH": windows_path(powershell), "CORVANE_STAND_IN_DIR": windows_path(stand_in)}) as agent:
            status, _, body = curl(agent.url("/v1/printers"))
        self.assertEqual(status, 200, body)
        printers = {p["name"]: p for p in json.loads(body)["printers"]}
        self.assertEqual(set(printers), {"ZDesigner ZD420-203dpi ZPL", "Office"}, body)
        self.assertTrue(printers["ZDesigner ZD420-203dpi ZPL"]["is_default"])
        self.assertTrue(printers["ZDesigner ZD420-203dpi ZPL"]["is_label_printer"])
        self.assertEqual(printers["Office"]["state"], "stopped")
        with open(os.path.join(stand_in, "args.bin"), "rb") as f:
            self.assertIn(b"-NonInteractive\0", f.read())

    def test_a_raw_tcp_port_is_found_through_powershell_and_its_printer_asked(self):
        with LabelPrinter() as printer:
            stand_in = tempfile.mkdtemp(prefix="corvane-powershell-")
            listed = [{"Name": "Zebra_Net", "Default": False, "WorkOffline": False, "PrinterState": 0,
                       "PortName": "IP_127.0.0.1"},
                      {"Name": "Zebra_LPR", "Default": False, "WorkOffline": False, "PrinterState": 0,
                       "PortName": "lpr_port"},
                      {"Name": "Zebra_USB", "Default": False, "WorkOffline": False, "PrinterState": 0,
                       "PortName": "USB001"},
                      {"Name": "Zebra_Empty", "Default": False, "WorkOffline": False, "PrinterState": 0x10,
                       "PortName": "USB002"}]
            ports = [{"Name": "ip_127.0.0.1", "HostAddress": "127.0.0.1", "PortNumber": printer.port, "Protocol": 1},
                     {"Name": "lpr_port", "HostAddress": "127.0.0.1", "PortNumber": printer.port, "Protocol": 2}]
            with open(os.path.join(stand_in, "stdout.bin"), "w") as f:
                json.dump(listed, f)
            os.mkdir(os.path.join(stand_in, "by-command"))
            with open(os.path.join(stand_in, "by-command", "Win32_TCPIPPrinterPort.bin"), "w") as f:
                json.dump(ports, f)
            with open(os.path.join(stand_in, "code.txt"), "w") as f:
                f.write("0")
            open(os.path.join(stand_in, "stderr.bin"), "w").close()
            powershell = os.environ["CORVANE_STAND_IN_POWERSHELL_DIR"]
            printer.set(paper_out=True, dpm=12)
            with Agent(env={"WINEPATH": windows_path(powershell), "CORVANE_STAND_IN_DIR": windows_path(stand_in)}) as agent:
                def status(name):
                    code, _, body = curl(agent.url("/v1/printers/%s/status" % name))
                    self.assertEqual(code, 200, body)
                    return json.loads(body)

                net = status("Zebra_Net")
                self.assertEqual((net["reachable"], net["paper_out"], net["ready"], net["dpi"], net["message"]),
                                 (True, True, False, 300, "paper out"), net)
                # Only the ports command is answered with the port list: the match went through it.
                deadline = time.time() + 5
                while not printer.connections() and time.time() < deadline:
                    time.sleep(0.1)  # the stand-in logs a connection once it has ended
                self.assertEqual(printer.connections()[-1]["queries"], ["~HS", "~HI"])
                for name, message in (("Zebra_LPR", "this printer's port cannot answer (lpr_port)"),
                                      ("Zebra_USB", "this printer's port cannot answer (USB001)")):
                    got = status(name)
                    self.assertEqual((got["reachable"], got["message"]), (False, message), got)
                empty = status("Zebra_Empty")
                self.assertEqual((empty["reachable"], empty["paper_out"], empty["message"]), (True, True, "paper out"))


@unittest.skipUnless(UNDER_WINE, "runs against the agent for Windows (scripts/test-windows-agent.sh)")
class DataFolderAndTls(unittest.TestCase):
    def test_downloaded_certificate_lands_in_appdata_corvane(self):
        with HostedService() as service:
            agent = Agent(env={"CORVANE_CERT_URL": service.url(CERT_PATH)})
            self.addCleanup(agent.stop)
            agent.start()
            agent.wait_line("HTTPS on", timeout=60)
            agent.wait_port(agent.tls_port)
            folder = wine_data_dir()
            self.assertEqual(agent.data_dir, folder)
            with open(os.path.join(folder, "loopback.crt")) as f:
                cert = f.read()
            status, _, body = curl("--cacert", os.path.join(folder, "loopback.crt"), agent.url("/v1/health", tls=True))
            self.assertEqual(status, 200, body)
            self.assertIn("BEGIN CERTIFICATE", cert)
            self.assertFalse(os.path.exists(os.path.join(agent.home, "state")), "a Linux-style data folder was made")

    def test_no_openssl_configuration_is_read(self):
        with open(agent_binary(), "rb") as f:
            exe = f.read()
        # OpenSSL's own record of where it would look (OpenSSL_version(OPENSSL_DIR)).
        found = re.search(rb'OPENSSLDIR: "([^"]*)"', exe)
        self.assertIsNotNone(found, "no OPENSSLDIR in the executable")
        ssl_dir = found.group(1).decode()
        # A folder without a drive letter would be on whatever drive is current.
        self.assertRegex(ssl_dir, r"^[A-Za-z]:[\\/]", ssl_dir)

        # A configuration that caps TLS at 1.2 for every context made after it is loaded.
        config = ("openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = defaults\n"
                  "[defaults]\nMaxProtocol = TLSv1.2\n")
        planted = prefix_path(ssl_dir + "/openssl.cnf")
        os.makedirs(os.path.dirname(planted), exist_ok=True)
        self.addCleanup(os.remove, planted)
        with open(planted, "w") as f:
            f.write(config)
        # The control: a program that does load it is held to TLS 1.2.
        control = subprocess.run(
            ["python3", "-c", "import ssl; print(ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER).maximum_version.name)"],
            env=dict(os.environ, OPENSSL_CONF=planted), capture_output=True, text=True, timeout=30)
        self.assertEqual(control.stdout.strip(), "TLSv1_2", control.stderr)

        folder = tempfile.mkdtemp(prefix="corvane-pair-")
        cert, key = make_loopback_cert(folder)
        # Also named the way OpenSSL would otherwise honour first.
        agent = Agent(env={"CORVANE_TLS_CERT": windows_path(os.path.join(folder, "loopback.crt")),
                           "CORVANE_TLS_KEY": windows_path(os.path.join(folder, "loopback.key")),
                           "OPENSSL_CONF": windows_path(planted)})
        self.addCleanup(agent.stop)
        agent.start()
        agent.wait_line("HTTPS on", timeout=60)
        agent.wait_port(agent.tls_port)
        status, _, body = curl("--tlsv1.3", "--cacert", os.path.join(folder, "loopback.crt"),
                               agent.url("/v1/health", tls=True))
        self.assertEqual(status, 200, body)


def desktop_processes():
    """The processes of this run's Wine prefix that host its desktop and, in it, the taskbar's
    notification area (explorer.exe /desktop)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\0")
            with open("/proc/%s/environ" % pid, "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        if (argv[0].lower().endswith(b"explorer.exe") and b"/desktop" in argv[1:2]
                and b"WINEPREFIX=" + os.environ["WINEPREFIX"].encode() in env):
            found.append(int(pid))
    return found


@unittest.skipUnless(UNDER_WINE, "runs against the agent for Windows (scripts/test-windows-agent.sh)")
class TrayAtLogOn(unittest.TestCase):
    """Started from the Run key at log-on, the agent may come up before the taskbar. Here its desktop
    has none: an agent keeps the desktop open while the Wine process hosting its notification area is
    ended, and Wine starts no new one for a desktop that exists."""

    @classmethod
    def setUpClass(cls):
        cls.holder = Agent().start()
        cls.addClassCleanup(cls.holder.stop)
        for pid in desktop_processes():
            os.kill(pid, 9)
        deadline = time.time() + 30
        while desktop_processes() and time.time() < deadline:
            time.sleep(0.1)
        assert not desktop_processes(), "the desktop's Wine process did not end"

    def agent_without_taskbar(self):
        agent = Agent()
        self.addCleanup(agent.stop)
        agent.start()
        line = agent.wait_line("tray icon not added yet", stream="err")
        self.assertIn("waiting for the taskbar", line)
        return agent

    def test_the_icon_is_added_once_the_taskbar_comes_up_and_the_agent_goes_on(self):
        agent = self.agent_without_taskbar()
        time.sleep(3)  # a few of its retries, all failing
        self.assertIsNone(agent.proc.poll(), agent.stderr_lines())
        self.assertEqual(curl(agent.url("/v1/health"))[0], 200)

        log = os.path.join(agent.home, "taskbar.log")
        taskbar = subprocess.Popen(["wine", os.environ["CORVANE_STAND_IN_TASKBAR"], windows_path(log)],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (taskbar.kill(), taskbar.wait(), taskbar.stdout.close()))
        self.assertEqual(taskbar.stdout.readline().strip(), b"ready")
        deadline = time.time() + 15
        requests = []
        while time.time() < deadline:
            if os.path.exists(log):
                with open(log) as f:
                    requests = f.read().splitlines()
                if requests:
                    break
            time.sleep(0.1)
        # NIM_ADD (0) from the agent's window.
        self.assertIn("0 Corvane Print Bridge", requests)
        time.sleep(2)
        self.assertIsNone(agent.proc.poll(), agent.stderr_lines())
        self.assertEqual(curl(agent.url("/v1/health"))[0], 200)
        tray_lines = [l for l in agent.stderr_lines() if "tray" in l]
        self.assertEqual(len(tray_lines), 1, tray_lines)
        self.assertTrue(tray_lines[0].startswith("tray icon not added yet ("), tray_lines)

    def test_without_a_taskbar_the_agent_ends_after_a_minute(self):
        agent = self.agent_without_taskbar()
        waiting = time.monotonic()
        try:
            code = agent.proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.fail("the agent still runs two minutes without a taskbar")
        waited = time.monotonic() - waiting
        self.assertGreater(waited, 55)
        self.assertNotEqual(code, 0)
        agent.err.join(timeout=5)
        self.assertTrue(any("build tray icon: " in l for l in agent.stderr_lines()), agent.stderr_lines())


if __name__ == "__main__":
    unittest.main()
