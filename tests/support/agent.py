"""Starts the built agent as a child process on free loopback ports and reads its console."""

import base64
import json
import os
import platform
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time


def agent_binary():
    path = os.environ.get("CORVANE_AGENT_BIN")
    if path:
        return path
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.join(here, "..", "..", "build", "corvane-print-bridge")


# The Windows agent (an .exe) runs under Wine, in the prefix, on the X display and against the
# scheduler that the run names (scripts/test-windows-agent.sh sets them up): its tray needs a display,
# and Wine's spooler prints through CUPS_SERVER.
UNDER_WINE = agent_binary().lower().endswith(".exe")
# Starting under Wine takes about a second here, more on a busy machine.
START_TIMEOUT = 60 if UNDER_WINE else 10


def skip_under_wine(reason):
    """Marks a test that cannot run against the Windows agent under Wine, with the reason."""
    import unittest
    return unittest.skipIf(UNDER_WINE, "not under Wine: " + reason)


def wine_data_dir():
    """%APPDATA%\\Corvane of the Wine prefix, as a Linux path (Wine sets APPDATA itself)."""
    return os.path.join(os.environ["CORVANE_WINE_APPDATA"], "Corvane")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port, host="127.0.0.1"):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(0.5)
        return s.connect_ex((host, port)) == 0


class _Reader(threading.Thread):
    """Collects the lines of one output stream as they come."""

    def __init__(self, stream):
        super().__init__(daemon=True)
        self.stream = stream
        self.lines = []
        self.cond = threading.Condition()

    def run(self):
        for raw in self.stream:
            with self.cond:
                line = raw.decode("utf-8", "replace").rstrip("\n")
                if UNDER_WINE:
                    line = line.removesuffix("\r")  # a Windows program's console lines end in CR LF
                self.lines.append(line)
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()


# The agent under test was built with sanitizers (the build sets this for its process tests): their
# shadow memory, redzones and quarantine are no measure of what the agent holds.
SANITIZED = bool(os.environ.get("CORVANE_SANITIZED"))


class Agent:
    """The agent process. Use as a context manager; `env` entries are added to a clean environment.

    By default HTTPS has no certificate (a private data directory, no CORVANE_TLS_* variables, a
    certificate download that is refused), so the agent prints the line of the failed download and the
    two "HTTPS disabled" lines. `argv` runs another build of the agent (a test build).
    """

    def __init__(self, env=None, port=None, tls_port=None, path_prepend=None, argv=None):
        self.port = free_port() if port is None else port
        self.tls_port = free_port() if tls_port is None else tls_port
        self.home = tempfile.mkdtemp(prefix="corvane-agent-")
        base = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_STATE_HOME": os.path.join(self.home, "state"),
            "TMPDIR": self.home,
            "LANG": "C.UTF-8",
            "CORVANE_AGENT_PORT": str(self.port),
            "CORVANE_AGENT_TLS_PORT": str(self.tls_port),
            # The hosted service is never reached from tests unless a test names one.
            "CORVANE_SERVER_URL": "http://127.0.0.1:9",
            "CORVANE_CERT_URL": "http://127.0.0.1:9/agent/loopback-cert.json",
        }
        if path_prepend:
            base["PATH"] = path_prepend + os.pathsep + base["PATH"]
        passed = ["CUPS_SERVER", "CI"]
        if UNDER_WINE:
            passed += ["WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "DISPLAY", "USER"]
            # Wine finds the prefix's wineserver through a folder under TMPDIR: a TMPDIR of each agent's
            # own would start a second wineserver on the same prefix, with the registry as last saved to
            # disk (in a new prefix, without the crypto providers OpenSSL seeds from) and saving its own
            # copy over the first one's when it ends.
            base["TMPDIR"] = os.environ.get("TMPDIR")
        for key in passed:
            if key in os.environ:
                base[key] = os.environ[key]
        base.update(env or {})
        self.env = {k: v for k, v in base.items() if v is not None}
        self.argv = argv or [agent_binary()]
        if UNDER_WINE and self.argv[0].lower().endswith(".exe"):
            self.argv = [shutil.which("wine") or "wine", *self.argv]
        self.proc = None
        if UNDER_WINE and "XDG_STATE_HOME" not in (env or {}):
            # The prefix has one %APPDATA%: each agent of a test starts with it empty, as a private
            # XDG_STATE_HOME does on Linux.
            # A test may have left a file in its place (a data folder that cannot be made).
            folder = wine_data_dir()
            if os.path.isdir(folder) and not os.path.islink(folder):
                shutil.rmtree(folder)
            elif os.path.lexists(folder):
                os.remove(folder)

    @property
    def data_dir(self):
        """The agent's own folder: %APPDATA%\\Corvane under Wine, else $XDG_STATE_HOME/corvane."""
        return wine_data_dir() if UNDER_WINE else os.path.join(self.env["XDG_STATE_HOME"], "corvane")

    def start(self, wait_http=True):
        self.proc = subprocess.Popen(
            self.argv, env=self.env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = _Reader(self.proc.stdout)
        self.err = _Reader(self.proc.stderr)
        self.out.start()
        self.err.start()
        if wait_http:
            self.wait_port(self.port)
        return self

    def wait_port(self, port, timeout=START_TIMEOUT):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if port_open(port):
                return
            if self.proc.poll() is not None:
                raise RuntimeError("agent exited early: %s" % self.stderr_lines())
            time.sleep(0.02)
        raise TimeoutError("port %d never opened; stdout=%s stderr=%s" % (port, self.stdout_lines(), self.stderr_lines()))

    def wait_line(self, text, stream="out", timeout=START_TIMEOUT):
        reader = self.out if stream == "out" else self.err
        deadline = time.time() + timeout
        with reader.cond:
            while True:
                for line in reader.lines:
                    if text in line:
                        return line
                left = deadline - time.time()
                if left <= 0:
                    other = self.err if reader is self.out else self.out
                    raise TimeoutError("no line with %r in %s: %s (the other stream: %s)"
                                       % (text, stream, reader.lines, other.lines))
                reader.cond.wait(left)

    def stdout_lines(self):
        with self.out.cond:
            return list(self.out.lines)

    def stderr_lines(self):
        with self.err.cond:
            return list(self.err.lines)

    def url(self, path="", tls=False):
        if tls:
            return "https://127.0.0.1:%d%s" % (self.tls_port, path)
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def print_raw(self, printer, data):
        """Posts `data` as a RAW job for `printer`; gives the status, the answer's headers and its body."""
        body = json.dumps({"printer": printer, "format": "raw", "data_base64": base64.b64encode(data).decode()})
        return curl("-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body,
                    self.url("/v1/print"))

    def thread_names(self):
        names = []
        task_dir = "/proc/%d/task" % self.proc.pid
        for tid in os.listdir(task_dir):
            try:
                with open(os.path.join(task_dir, tid, "comm")) as f:
                    names.append(f.read().strip())
            except FileNotFoundError:
                pass
        return names

    def status_value(self, key):
        """A number from /proc/<pid>/status, e.g. "Threads" or "VmRSS" (kB)."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        raise KeyError(key)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        if self.proc:
            for reader in (self.out, self.err):
                reader.join(timeout=5)
                # A process the agent started may hold its output open after it has ended (under Wine,
                # the desktop's explorer.exe that the agent's first window brought up, or a PowerShell):
                # closing the stream under the reader still blocked in read() would wait for that
                # process. The reader is a daemon thread; it ends with the stream.
                if not reader.is_alive():
                    reader.stream.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def __enter__(self):
        return self if self.proc else self.start()

    def __exit__(self, *exc):
        self.stop()


# What the agent reports itself as: fixed at build time from the target, here the machine the tests run on.
AGENT_OS = "windows" if UNDER_WINE else {"linux": "linux", "darwin": "macos", "win32": "windows"}.get(sys.platform, sys.platform)
AGENT_ARCH = {"amd64": "x86_64", "x86_64": "x86_64", "arm64": "aarch64", "aarch64": "aarch64"}.get(
    platform.machine().lower(), platform.machine())


def refused_download(line):
    """The line of the start-up download that the default test set-up refuses (nothing on port 9)."""
    return (line.startswith("cert fetch failed (fetch: http://127.0.0.1:9/agent/loopback-cert.json: Connection Failed: ")
            and line.endswith("); trying cached copy"))


def curl(*args, timeout=30):
    """Runs curl and gives (status, headers dict with lower-case names, body bytes).

    Header values of repeated headers are joined with ", ".
    """
    with tempfile.NamedTemporaryFile() as hdr:
        cmd = ["curl", "-sS", "--max-time", str(timeout), "-D", hdr.name, "-o", "-", *args]
        res = subprocess.run(cmd, capture_output=True, timeout=timeout + 5)
        if res.returncode != 0:
            raise RuntimeError("curl failed (%d): %s" % (res.returncode, res.stderr.decode()))
        with open(hdr.name, "rb") as f:
            raw = f.read().decode("latin-1")
    # With several responses (e.g. 100-continue), keep the last block.
    blocks = [b for b in raw.replace("\r\n", "\n").split("\n\n") if b.strip()]
    lines = blocks[-1].split("\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            k = k.strip().lower()
            v = v.strip()
            headers[k] = headers[k] + ", " + v if k in headers else v
    return status, headers, res.stdout


def cpu_seconds(pid):
    """CPU time (user and system) a process has used so far, from /proc."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
