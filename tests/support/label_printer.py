"""A stand-in network label printer, for the tests, the demo and anyone without a printer.

It listens on a loopback port (a free one unless told) and takes one connection at a time, as such
printers do. Whatever a connection sends besides the status queries ~HS, ~HI and ~HQES is a job,
kept as job-<n>.bin in the printer's folder once the connection ends. The queries are answered at
once, from the state that `set` writes into the same folder:

    python3 label_printer.py serve [--folder DIR] [--jobs DIR] [--port N]   # prints {"port": N, ...}
    python3 label_printer.py set [--folder DIR] [--paper-out] [--head-open] [--paused]
                                 [--ribbon-out] [--dpm 6|8|12|24] [--silent | --junk]

Each `set` replaces the whole state: `set` alone makes the printer ready again at 8 dots/mm. A
silent printer takes connections and never answers; a junk one answers a query with a megabyte that
is no status answer. Every connection is logged as one JSON line in connections.log. The folder
defaults to $CORVANE_LABEL_PRINTER_DIR, else corvane-label-printer in the temporary folder; --jobs
puts the jobs elsewhere.

From Python, `LabelPrinter` runs one as a child process:

    with LabelPrinter() as printer:
        printer.set(paper_out=True)
        ... printer.port, printer.jobs(), printer.connections()
"""

from __future__ import annotations

import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

STX, ETX, CRLF = b"\x02", b"\x03", b"\r\n"
QUERIES = (b"~HQES", b"~HS", b"~HI")
IDLE_SECONDS = 10  # a connection that sends nothing for this long is ended
JUNK_BYTES = 1024 * 1024
DEFAULT_STATE = {"paper_out": False, "head_open": False, "paused": False, "ribbon_out": False, "dpm": 8,
                 "mode": "answer"}
DPI = {6: 152, 8: 203, 12: 300, 24: 600}


def default_folder() -> Path:
    return Path(os.environ.get("CORVANE_LABEL_PRINTER_DIR") or Path(tempfile.gettempdir()) / "corvane-label-printer")


def read_state(folder: Path) -> dict:
    try:
        return {**DEFAULT_STATE, **json.loads((folder / "state.json").read_text())}
    except (OSError, ValueError):
        return dict(DEFAULT_STATE)


def write_state(folder: Path, state: dict) -> None:
    folder.mkdir(parents=True, exist_ok=True)
    part = folder / "state.json.part"
    part.write_text(json.dumps(state))
    part.replace(folder / "state.json")


def flag(value: bool) -> bytes:
    return b"1" if value else b"0"


def frame(text: bytes) -> bytes:
    return STX + text + ETX + CRLF


def answer(query: bytes, state: dict) -> bytes:
    if query == b"~HS":
        return (frame(b"030,%s,%s,1245,000,0,0,0,000,0,0,0" % (flag(state["paper_out"]), flag(state["paused"])))
                + frame(b"000,0,%s,%s,0,2,4,0,00000000,1,000" % (flag(state["head_open"]), flag(state["ribbon_out"])))
                + frame(b"1234,0"))
    if query == b"~HI":
        dpm = int(state["dpm"])
        return frame(b"CVL-4T-%ddpi,V1.2.3,%d,8192KB" % (DPI.get(dpm, 0), dpm))
    errors = (1 if state["paper_out"] else 0) | (2 if state["ribbon_out"] else 0) | (4 if state["head_open"] else 0)
    return (STX + CRLF + b"  PRINTER STATUS" + CRLF
            + b"   ERRORS:         %d 00000000 %08X" % (1 if errors else 0, errors) + CRLF
            + b"   WARNINGS:       0 00000000 00000000" + CRLF + ETX + CRLF)


def split_queries(data: bytearray) -> tuple[list[bytes], bytearray, bytearray]:
    """The queries in `data`, the job bytes around them, and a tail that may be the start of a query."""
    queries, job = [], bytearray()
    i = 0
    while i < len(data):
        if data[i] == ord("~"):
            rest = bytes(data[i:i + 5])
            whole = next((q for q in QUERIES if rest.startswith(q)), None)
            if whole:
                queries.append(whole)
                i += len(whole)
                continue
            if any(q.startswith(rest) for q in QUERIES) and i + len(rest) == len(data):
                return queries, job, bytearray(data[i:])
        job.append(data[i])
        i += 1
    return queries, job, bytearray()


def serve_connection(conn: socket.socket, folder: Path, log: dict) -> bytes:
    conn.settimeout(IDLE_SECONDS)
    job, pending = bytearray(), bytearray()
    while True:
        try:
            chunk = conn.recv(65536)
        except OSError:
            break
        if not chunk:
            break
        pending += chunk
        queries, part, pending = split_queries(pending)
        job += part
        state = read_state(folder)
        for query in queries:
            log["queries"].append(query.decode())
            if state["mode"] == "silent":
                continue
            try:
                if state["mode"] == "junk":
                    conn.sendall(STX + os.urandom(JUNK_BYTES).replace(STX, b"x").replace(ETX, b"y"))
                else:
                    conn.sendall(answer(query, state))
            except OSError:
                return bytes(job + pending)
    return bytes(job + pending)


def serve(folder: Path, port: int, jobs: Path) -> int:
    folder.mkdir(parents=True, exist_ok=True)
    jobs.mkdir(parents=True, exist_ok=True)
    if not (folder / "state.json").exists():
        write_state(folder, DEFAULT_STATE)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(8)
    print(json.dumps({"port": listener.getsockname()[1], "folder": str(folder), "jobs": str(jobs)}), flush=True)
    count = len(list(jobs.glob("job-*.bin")))
    while True:
        conn, _ = listener.accept()
        log = {"opened": time.time(), "queries": []}
        with conn:
            job = serve_connection(conn, folder, log)
        log["job_bytes"] = len(job)
        if job:
            count += 1
            part = jobs / f".job-{count}.part"
            part.write_bytes(job)
            part.replace(jobs / f"job-{count}.bin")
            log["job"] = f"job-{count}.bin"
        with open(folder / "connections.log", "a") as f:
            f.write(json.dumps(log) + "\n")


class LabelPrinter:
    """The stand-in printer as a child process, in a folder of its own."""

    def __init__(self, folder: str | os.PathLike | None = None):
        self.folder = Path(folder) if folder else Path(tempfile.mkdtemp(prefix="corvane-label-printer-"))
        self.proc = None
        self.port = 0

    def start(self) -> "LabelPrinter":
        self.proc = subprocess.Popen([sys.executable, __file__, "serve", "--folder", str(self.folder)],
                                     stdout=subprocess.PIPE, text=True)
        self.port = json.loads(self.proc.stdout.readline())["port"]
        return self

    def stop(self) -> None:
        if self.proc:
            self.proc.kill()
            self.proc.wait()
            self.proc.stdout.close()
            self.proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def set(self, paper_out=False, head_open=False, paused=False, ribbon_out=False, dpm=8, mode="answer") -> None:
        write_state(self.folder, {"paper_out": paper_out, "head_open": head_open, "paused": paused,
                                  "ribbon_out": ribbon_out, "dpm": dpm, "mode": mode})

    @property
    def uri(self) -> str:
        return f"socket://127.0.0.1:{self.port}"

    def jobs(self) -> list[bytes]:
        found = sorted(self.folder.glob("job-*.bin"), key=lambda p: int(p.stem.split("-")[1]))
        return [p.read_bytes() for p in found]

    def connections(self) -> list[dict]:
        try:
            lines = (self.folder / "connections.log").read_text().splitlines()
        except OSError:
            return []
        return [json.loads(line) for line in lines if line]

    def wait_for_jobs(self, count: int, timeout: float = 60.0) -> list[bytes]:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            jobs = self.jobs()
            if len(jobs) >= count:
                return jobs
            time.sleep(0.1)
        raise TimeoutError(f"the printer has {len(self.jobs())} jobs, not {count}, after {timeout} s")


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="label_printer.py", description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    serve_args = sub.add_parser("serve", help="run the printer until killed")
    serve_args.add_argument("--folder", type=Path, default=None)
    serve_args.add_argument("--jobs", type=Path, default=None, help="where jobs are kept (default: the folder)")
    serve_args.add_argument("--port", type=int, default=0)
    set_args = sub.add_parser("set", help="replace the printer's state")
    set_args.add_argument("--folder", type=Path, default=None)
    set_args.add_argument("--paper-out", action="store_true")
    set_args.add_argument("--head-open", action="store_true")
    set_args.add_argument("--paused", action="store_true")
    set_args.add_argument("--ribbon-out", action="store_true")
    set_args.add_argument("--dpm", type=int, choices=sorted(DPI), default=8)
    mode = set_args.add_mutually_exclusive_group()
    mode.add_argument("--silent", action="store_true", help="take connections, never answer")
    mode.add_argument("--junk", action="store_true", help="answer a megabyte that is no status answer")
    args = parser.parse_args(argv)
    folder = args.folder or default_folder()
    if args.command == "serve":
        try:
            return serve(folder, args.port, args.jobs or folder)
        except KeyboardInterrupt:
            return 0
    write_state(folder, {"paper_out": args.paper_out, "head_open": args.head_open, "paused": args.paused,
                         "ribbon_out": args.ribbon_out, "dpm": args.dpm,
                         "mode": "silent" if args.silent else "junk" if args.junk else "answer"})
    return 0


if __name__ == "__main__":
    sys.exit(main())
