"""A throw-away CUPS scheduler for tests.

`Cupsd` starts a private cupsd as a child process on a free loopback port, with all of its files
under one temporary folder, and stops it (and waits for it) when done. Raw queues print into the
capture backend next to this file, which records each job as job-<id>.bin in a folder per queue.
Clients reach the scheduler with the environment from `client_env()` (CUPS_SERVER=127.0.0.1:PORT).

From Python:

    with Cupsd() as cups:
        capture = cups.add_raw_queue("label")
        subprocess.run([...], env=cups.client_env())
        job = cups.wait_for_capture("label", 7)      # Capture(data, title, user, copies)

From other programs (a C++ fixture, a shell script), `serve` runs the same scheduler for as long as
its standard input stays open, after writing one JSON line describing it to standard output:

    python3 cupsd.py serve --raw-queue label --queue usb1=usb://Acme/One --default label
    {"cups_server": "127.0.0.1:40123", "port": 40123, "root": "/tmp/cupsd-...",
     "captures": {"label": "/tmp/cupsd-.../captures/label"}}

Closing its standard input (or SIGTERM/SIGINT) stops cupsd, waits for it and removes the folder.
`python3 cupsd.py unreachable` prints a CUPS_SERVER value where nothing listens.

Needs root (cupsd switches to user lp for filters) and the Debian packages cups-daemon,
cups-client and cups-core-drivers.
"""

from __future__ import annotations

import argparse
import ctypes
import dataclasses
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Iterable, Mapping

CUPS_LIB = Path("/usr/lib/cups")
CUPSD = shutil.which("cupsd", path="/usr/sbin:/usr/bin:/sbin:/bin") or "/usr/sbin/cupsd"
CAPTURE_BACKEND = Path(__file__).resolve().with_name("capture-backend")
# socket:// queues on this computer's loopback address send to the printer there (label_printer.py).
SOCKET_BACKEND = Path(__file__).resolve().with_name("socket-backend")
# Device schemes that queues may name without any device behind them.
STAND_IN_SCHEMES = ("usb", "socket", "lpd", "dnssd", "serial", "parallel")

# Client texts (error reasons, lpstat output) follow the locale; tests compare them in English.
CLIENT_LOCALE = {"LANG": "C", "LC_ALL": "C"}


class CupsdError(RuntimeError):
    pass


@dataclasses.dataclass
class Capture:
    """One job as the capture backend received it."""

    job_id: int
    data: bytes
    title: str
    user: str
    copies: str


def free_port() -> int:
    """A loopback TCP port that nothing listens on at the moment of the call."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def unreachable_server() -> str:
    """A CUPS_SERVER value for a scheduler that is down: a loopback port with nothing listening."""
    return f"127.0.0.1:{free_port()}"


def unreachable_env(base: Mapping[str, str] | None = None) -> dict[str, str]:
    env = dict(os.environ if base is None else base)
    env.update(CLIENT_LOCALE)
    env["CUPS_SERVER"] = unreachable_server()
    return env


class Cupsd:
    """A private cupsd under `root` (a new temporary folder unless given).

    Not thread-safe: one test drives one instance. Every method that changes queues runs the CUPS
    command-line clients against this scheduler and raises CupsdError with their output on failure.
    """

    def __init__(self, root: str | os.PathLike | None = None, log_level: str = "warn",
                 access_log_level: str | None = None):
        """`access_log_level` "all" logs every request in log/access_log (access_log())."""
        self._given_root = root is not None
        self.root = Path(root) if root is not None else None
        self.log_level = log_level
        self.access_log_level = access_log_level
        self.port: int | None = None
        self._proc: subprocess.Popen | None = None
        self._captures: dict[str, Path] = {}

    # -- life cycle ------------------------------------------------------------------------------

    def __enter__(self) -> "Cupsd":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def start(self, timeout: float = 20.0) -> "Cupsd":
        if self._proc is not None:
            raise CupsdError("cupsd already started")
        if os.geteuid() != 0:
            raise CupsdError("the test cupsd needs root (it runs filters as user lp)")
        if not Path(CUPSD).exists():
            raise CupsdError(f"{CUPSD} not found: install cups-daemon cups-client cups-core-drivers")
        if self.root is None:
            self.root = Path(tempfile.mkdtemp(prefix="cupsd-"))
        self._make_tree()
        # The port is free when chosen but not reserved; if something takes it first, try another.
        last_error = ""
        for _ in range(5):
            self.port = free_port()
            self._write_config()
            ok, last_error = self._spawn(timeout)
            if ok:
                return self
        self._cleanup_root()
        raise CupsdError(f"cupsd did not start: {last_error}")

    def stop(self, timeout: float = 20.0) -> None:
        """Stops cupsd, waits for it, and removes the folder unless it was given."""
        proc, self._proc = self._proc, None
        if proc is not None:
            _terminate(proc, timeout)
        self._cleanup_root()

    def restart(self, timeout: float = 20.0) -> None:
        """Stops cupsd and starts it again on the same port with the same queues (saved on stop)."""
        proc, self._proc = self._proc, None
        if proc is not None:
            _terminate(proc, timeout)
        ok, error = self._spawn(timeout)
        if not ok:
            raise CupsdError(f"cupsd did not start again: {error}")

    @property
    def running(self) -> bool:
        return self._proc is not None and self._proc.poll() is None

    # -- clients ---------------------------------------------------------------------------------

    @property
    def server(self) -> str:
        """The CUPS_SERVER value of this scheduler."""
        return f"127.0.0.1:{self.port}"

    def client_env(self, base: Mapping[str, str] | None = None, **extra: str) -> dict[str, str]:
        """Environment for a CUPS client of this scheduler (libcups, lp, lpstat, the agent)."""
        env = dict(os.environ if base is None else base)
        env.update(CLIENT_LOCALE)
        env["CUPS_SERVER"] = self.server
        env.update(extra)
        return env

    def run(self, *args: str) -> str:
        """Runs a CUPS client command against this scheduler; gives its standard output."""
        done = subprocess.run(list(args), env=self.client_env(), capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            raise CupsdError(f"{' '.join(args)} exited with {done.returncode}: {done.stderr.strip()}")
        return done.stdout

    # -- queues ----------------------------------------------------------------------------------

    def add_raw_queue(self, name: str) -> Path:
        """A raw queue whose device is the capture backend; gives the folder its jobs land in.
        A job the backend fails is aborted (the queue goes on with the next one)."""
        folder = self.root / "captures" / name
        folder.mkdir(parents=True, exist_ok=True)
        self.add_queue(name, f"capture:{folder}", options={"printer-error-policy": "abort-job"})
        self._captures[name] = folder
        return folder

    def set_capture_mode(self, name: str, mode: str | None) -> None:
        """How the capture backend treats the raw queue's next jobs: "hold SECONDS", "fail REASON",
        "offline SECONDS", or None to print at once (see capture-backend)."""
        path = self._captures[name] / ".mode"
        if mode is None:
            path.unlink(missing_ok=True)
        else:
            path.write_text(mode + "\n")

    def add_queue(self, name: str, device_uri: str, enabled: bool = True,
                  options: Mapping[str, str] | None = None) -> None:
        """A raw queue with any device URI, e.g. usb://... or socket://... for discovery tests.
        Nothing stands behind the schemes of STAND_IN_SCHEMES: a job printed to them fails."""
        args = ["lpadmin", "-p", name, "-v", device_uri, "-m", "raw"]
        for option, value in (options or {}).items():
            args += ["-o", f"{option}={value}"]
        if enabled:
            args.insert(3, "-E")
        self.run(*args)

    def remove_queue(self, name: str) -> None:
        self.run("lpadmin", "-x", name)
        self._captures.pop(name, None)

    def set_default(self, name: str) -> None:
        self.run("lpadmin", "-d", name)

    def stop_queue(self, name: str, reason: str | None = None) -> None:
        """Stops (pauses) a queue: it keeps accepting jobs but prints none."""
        self.run("cupsdisable", *(["-r", reason] if reason else []), name)

    def start_queue(self, name: str) -> None:
        self.run("cupsenable", name)

    def reject_jobs(self, name: str) -> None:
        self.run("cupsreject", name)

    def accept_jobs(self, name: str) -> None:
        self.run("cupsaccept", name)

    def set_option(self, name: str, option: str, value: str) -> None:
        self.run("lpadmin", "-p", name, "-o", f"{option}={value}")

    # -- jobs ------------------------------------------------------------------------------------

    def pending_jobs(self, queue: str | None = None) -> list[tuple[str, int]]:
        """Jobs not yet completed (pending, held, processing), as (queue, job id)."""
        return self._jobs("not-completed", queue)

    def completed_jobs(self, queue: str | None = None) -> list[tuple[str, int]]:
        """Jobs that ended (printed, cancelled or aborted), as (queue, job id)."""
        return self._jobs("completed", queue)

    def _jobs(self, which: str, queue: str | None) -> list[tuple[str, int]]:
        out = self.run("lpstat", "-W", which, "-o", *([queue] if queue else []))
        jobs = []
        for line in out.splitlines():
            if not line.strip() or line[0].isspace():
                continue
            queue_name, _, number = line.split()[0].rpartition("-")
            jobs.append((queue_name, int(number)))
        return jobs

    def capture_dir(self, queue: str) -> Path:
        return self._captures[queue]

    def captures(self, queue: str) -> dict[int, bytes]:
        """Every complete job captured so far for a raw queue, by job id."""
        return {
            int(path.stem.removeprefix("job-")): path.read_bytes()
            for path in self._captures[queue].glob("job-*.bin")
        }

    def wait_for_capture(self, queue: str, job_id: int, timeout: float = 60.0) -> Capture:
        """Waits until the capture backend has recorded the job, and gives it."""
        folder = self._captures[queue]
        data_path = folder / f"job-{job_id}.bin"
        deadline = time.monotonic() + timeout
        while not data_path.exists():
            if not self.running:
                raise CupsdError(f"cupsd ended while waiting for job {job_id}:\n{self.error_log()}")
            if time.monotonic() > deadline:
                raise CupsdError(
                    f"job {job_id} of {queue} was not captured within {timeout} s; "
                    f"pending: {self.pending_jobs()}\n{self.error_log()}")
            time.sleep(0.02)
        meta = {}
        for line in (folder / f"job-{job_id}.meta").read_text(errors="replace").splitlines():
            key, _, value = line.partition("=")
            meta[key] = value
        return Capture(job_id, data_path.read_bytes(), meta.get("title", ""), meta.get("user", ""),
                       meta.get("copies", ""))

    def access_log(self) -> str:
        path = self.root / "log" / "access_log"
        return path.read_text(errors="replace") if path.exists() else ""

    def error_log(self) -> str:
        path = self.root / "log" / "error_log"
        return path.read_text(errors="replace") if path.exists() else ""

    # -- internals -------------------------------------------------------------------------------

    def _make_tree(self) -> None:
        root = self.root
        # cupsd runs filters as lp, which must be able to walk into the tree.
        root.mkdir(parents=True, exist_ok=True)
        root.chmod(0o755)
        for sub in ("etc", "spool", "spool/tmp", "state", "cache", "log", "serverbin", "captures"):
            (root / sub).mkdir(parents=True, exist_ok=True)
        (root / "etc" / "ppd").mkdir(exist_ok=True)
        serverbin = root / "serverbin"
        for sub in ("filter", "daemon", "cgi-bin", "driver", "monitor", "notifier"):
            link = serverbin / sub
            if (CUPS_LIB / sub).exists() and not link.exists():
                link.symlink_to(CUPS_LIB / sub)
        # A backend folder of its own: the capture backend, stand-ins for device schemes (so
        # queues for discovery can name them; printing to them fails, except socket:// queues on the
        # loopback address, which send to the printer there), and the stock network ones.
        backend = serverbin / "backend"
        backend.mkdir(exist_ok=True)
        for scheme in ("capture",) + STAND_IN_SCHEMES:
            target = backend / scheme
            shutil.copyfile(SOCKET_BACKEND if scheme == "socket" else CAPTURE_BACKEND, target)
            # Root-owned 0700: CUPS runs it as root, so it can write any capture folder.
            os.chown(target, 0, 0)
            target.chmod(0o700)
        if (CUPS_LIB / "backend").is_dir():
            for stock in (CUPS_LIB / "backend").iterdir():
                link = backend / stock.name
                if not link.exists() and not link.is_symlink():
                    link.symlink_to(stock)
        for name in ("raw.types", "raw.convs"):
            source = Path("/etc/cups") / name
            if source.exists():
                shutil.copyfile(source, root / "etc" / name)

    def _write_config(self) -> None:
        root = self.root
        (root / "etc" / "cups-files.conf").write_text(
            "SystemGroup root\n"
            "User lp\n"
            "Group lp\n"
            f"ServerRoot {root}/etc\n"
            f"RequestRoot {root}/spool\n"
            f"TempDir {root}/spool/tmp\n"
            f"StateDir {root}/state\n"
            f"CacheDir {root}/cache\n"
            f"ServerBin {root}/serverbin\n"
            f"AccessLog {root}/log/access_log\n"
            f"ErrorLog {root}/log/error_log\n"
            f"PageLog {root}/log/page_log\n"
            "FileDevice No\n")
        (root / "etc" / "cupsd.conf").write_text(
            f"LogLevel {self.log_level}\n"
            + (f"AccessLogLevel {self.access_log_level}\n" if self.access_log_level else "") +
            f"Listen 127.0.0.1:{self.port}\n"
            "Browsing No\n"
            "BrowseLocalProtocols none\n"
            "WebInterface No\n"
            "DefaultAuthType None\n"
            "DefaultShared No\n"
            "<Location />\n"
            "  Order allow,deny\n"
            "  Allow 127.0.0.1\n"
            "</Location>\n"
            "<Policy default>\n"
            "  <Limit All>\n"
            "    Order deny,allow\n"
            "  </Limit>\n"
            "</Policy>\n")

    def _spawn(self, timeout: float) -> tuple[bool, str]:
        log = self.root / "log" / "error_log"
        if log.exists():
            log.unlink()
        conf = self.root / "etc"
        proc = subprocess.Popen(
            [CUPSD, "-f", "-c", str(conf / "cupsd.conf"), "-s", str(conf / "cups-files.conf")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            env=dict(os.environ, **CLIENT_LOCALE), preexec_fn=_die_with_parent())
        deadline = time.monotonic() + timeout
        while True:
            if proc.poll() is not None:
                stderr = proc.stderr.read().decode(errors="replace") if proc.stderr else ""
                return False, f"cupsd exited with {proc.returncode}: {stderr.strip()}\n{self.error_log()}"
            if "Unable to bind" in self.error_log():
                _terminate(proc, timeout)
                return False, self.error_log()
            if _answers(self.port):
                self._proc = proc
                # cupsd writes nothing to stderr once running; closing the pipe keeps it from filling.
                proc.stderr.close()
                proc.stderr = None
                return True, ""
            if time.monotonic() > deadline:
                _terminate(proc, timeout)
                return False, f"no answer on port {self.port} within {timeout} s\n{self.error_log()}"
            time.sleep(0.01)

    def _cleanup_root(self) -> None:
        if self.root is not None and not self._given_root:
            shutil.rmtree(self.root, ignore_errors=True)
            self.root = None


def _die_with_parent():
    """A preexec function that ends cupsd when the test process dies without stopping it (Linux).
    The signal follows the thread that started cupsd, so this applies only from the main thread."""
    if threading.current_thread() is not threading.main_thread():
        return None
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        prctl = libc.prctl
    except (OSError, AttributeError):
        return None
    parent = os.getpid()

    def preexec() -> None:
        prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
        if os.getppid() != parent:  # the parent died before the signal was armed
            os._exit(1)

    return preexec


def _answers(port: int) -> bool:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def _terminate(proc: subprocess.Popen, timeout: float) -> None:
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    if proc.stderr:
        proc.stderr.close()


# -- command line ----------------------------------------------------------------------------------

def _serve(args: argparse.Namespace) -> int:
    # SIGTERM and SIGINT only wake the loop below (through the wakeup pipe), so cupsd is always
    # stopped and waited for on the way out.
    wake_read, wake_write = os.pipe()
    os.set_blocking(wake_write, False)
    signal.set_wakeup_fd(wake_write)
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: None)
    cups = Cupsd(args.root, log_level=args.log_level)
    cups.start()
    try:
        for name in args.raw_queue:
            cups.add_raw_queue(name)
        for spec in args.queue:
            name, sep, uri = spec.partition("=")
            if not sep:
                raise CupsdError(f"--queue wants NAME=URI, got {spec!r}")
            # A capture queue aborts a job its backend fails, as --raw-queue ones do.
            cups.add_queue(name, uri, options={"printer-error-policy": "abort-job"} if uri.startswith("capture:") else None)
        if args.default:
            cups.set_default(args.default)
        print(json.dumps({
            "cups_server": cups.server,
            "port": cups.port,
            "root": str(cups.root),
            "captures": {name: str(cups.capture_dir(name)) for name in args.raw_queue},
        }), flush=True)
        stdin = sys.stdin.fileno()
        while True:
            ready, _, _ = select.select([stdin, wake_read], [], [])
            if wake_read in ready or not os.read(stdin, 4096):
                break
    finally:
        cups.stop()
    return 0


def main(argv: Iterable[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="A throw-away CUPS scheduler for tests.")
    commands = parser.add_subparsers(dest="command", required=True)
    serve = commands.add_parser("serve", help="run a scheduler until standard input closes")
    serve.add_argument("--root", help="folder for all of its files (default: a new temporary one, removed at the end)")
    serve.add_argument("--raw-queue", action="append", default=[], metavar="NAME",
                       help="a raw queue printing into the capture backend")
    serve.add_argument("--queue", action="append", default=[], metavar="NAME=URI",
                       help="a raw queue with the given device URI")
    serve.add_argument("--default", metavar="NAME", help="the default destination")
    serve.add_argument("--log-level", default="warn")
    commands.add_parser("unreachable", help="print a CUPS_SERVER value where nothing listens")
    args = parser.parse_args(list(argv) if argv is not None else None)
    if args.command == "unreachable":
        print(unreachable_server())
        return 0
    try:
        return _serve(args)
    except CupsdError as e:
        print(f"cupsd.py: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
