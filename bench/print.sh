#!/bin/sh
# Throughput, added latency and peak memory of /v1/print, printing into a throw-away cupsd.
#
#   bench/print.sh [path/to/corvane-print-bridge]
#
# Starts a private cupsd with one raw queue into the capture backend (tests/support/cupsd.py) and the
# agent on free loopback ports, then prints small ZPL jobs through /v1/print one after another and
# from 8 concurrent clients, and payloads of almost 1.5 MiB (the most a 2 MiB body can carry).
#
# Every figure is measured in ROUNDS rounds (default 3) and printed as the median of the rounds'
# figures with their spread (lowest-highest), so that one disturbed round on a shared machine shows
# as spread rather than as the result. Agent and reference alternate job by job within each round.
#
# Added latency: every agent print is paired with the same job sent straight to the same queue by a
# minimal IPP client inside this script. Two such references: "IPP, new connection" makes
# Get-Printer-Attributes, Create-Job and Send-Document on a fresh connection (what one print through
# libcups's own job calls costs the scheduler); "IPP, kept connection" makes only Create-Job and
# Send-Document on one keep-alive connection, the least any client can do. The agent's answer time
# minus a reference's is what the agent adds (HTTP, JSON, Base64, the blocking worker, its IPP
# client, the history). `lp -o raw` of the same file is timed on the first pairs of each round, for
# reference only: it is a new process and sends more requests.
#
# Needs root (as the test cupsd does). Counts are bounded and, all together, stay under cupsd's
# default limit of 500 jobs: per round SEQ_JOBS (default 30; each also sent twice by IPP),
# LP_JOBS (10), CLIENTS (8) x JOBS_PER_CLIENT (5), BIG_JOBS (4; each also sent by IPP); then, per
# round, one large job and PEAK_CLIENTS (4) at once, each with the agent's peak resident memory reset
# before (/proc/PID/clear_refs) so that the peak is that print's own; then CLIENTS x 2 large jobs once.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
CORVANE_AGENT_BIN=${1:-${CORVANE_AGENT_BIN:-$here/../build/corvane-print-bridge}}
export CORVANE_AGENT_BIN
export PYTHONPATH="$here/../tests/support"
exec python3 - <<'EOF'
import base64
import http.client
import json
import os
import statistics
import struct
import subprocess
import tempfile
import threading
import time

from agent import Agent
from cupsd import Cupsd

QUEUE = "bench"
ROUNDS = int(os.environ.get("ROUNDS", "3"))
SEQ_JOBS = int(os.environ.get("SEQ_JOBS", "30"))
LP_JOBS = int(os.environ.get("LP_JOBS", "10"))
CLIENTS = int(os.environ.get("CLIENTS", "8"))
JOBS_PER_CLIENT = int(os.environ.get("JOBS_PER_CLIENT", "5"))
BIG_JOBS = int(os.environ.get("BIG_JOBS", "4"))
PEAK_CLIENTS = int(os.environ.get("PEAK_CLIENTS", "4"))
BODY_LIMIT = 2_097_152
SMALL = b"^XA^FO50,50^A0N,40,40^FDCorvane bench^FS^BY2^FO50,120^BCN,80^FD1234567890^FS^XZ\n"


def body_for(payload: bytes) -> bytes:
    return json.dumps({"copies": 1, "data_base64": base64.b64encode(payload).decode(), "format": "raw",
                       "printer": QUEUE}, separators=(",", ":")).encode()


def largest_payload() -> bytes:
    """The largest payload whose print request still fits the body limit (a little under 1.5 MiB)."""
    overhead = len(body_for(b""))
    n = (BODY_LIMIT - overhead) // 4 * 3
    payload = (b"^XA^FO10,10^GFA," + bytes(range(32, 127)) * (n // 95 + 1))[:n - 3] + b"^XZ"
    assert len(body_for(payload)) <= BODY_LIMIT
    return payload


class Client:
    """One keep-alive HTTP connection to the agent."""

    def __init__(self, port: int):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)

    def print(self, body: bytes) -> tuple[float, str]:
        start = time.perf_counter()
        self.conn.request("POST", "/v1/print", body, {"Content-Type": "application/json"})
        res = self.conn.getresponse()
        answer = res.read()
        took = time.perf_counter() - start
        if res.status != 200:
            raise RuntimeError(f"print answered {res.status}: {answer[:200]!r}")
        return took, json.loads(answer)["job_id"]

    def close(self):
        self.conn.close()


def timed(args, env) -> float:
    start = time.perf_counter()
    subprocess.run(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def ipp_attr(tag: int, name: str, value: bytes) -> bytes:
    return bytes([tag]) + struct.pack(">H", len(name)) + name.encode() + struct.pack(">H", len(value)) + value


def ipp_request(op: int, request_id: int, uri: str, *extra: bytes) -> bytes:
    return (struct.pack(">BBHI", 2, 0, op, request_id) + b"\x01"
            + ipp_attr(0x47, "attributes-charset", b"utf-8")
            + ipp_attr(0x48, "attributes-natural-language", b"en")
            + ipp_attr(0x45, "printer-uri", uri.encode())
            + ipp_attr(0x42, "requesting-user-name", b"root")
            + b"".join(extra) + b"\x03")


def ipp_response(data: bytes) -> dict[str, bytes]:
    status = struct.unpack(">H", data[2:4])[0]
    if status > 0x00FF:
        raise RuntimeError(f"IPP status 0x{status:04x}")
    attrs, pos = {}, 8
    while pos < len(data):
        tag = data[pos]
        pos += 1
        if tag == 0x03:
            break
        if tag < 0x10:
            continue
        n = struct.unpack(">H", data[pos:pos + 2])[0]
        name = data[pos + 2:pos + 2 + n].decode()
        pos += 2 + n
        v = struct.unpack(">H", data[pos:pos + 2])[0]
        attrs.setdefault(name, data[pos + 2:pos + 2 + v])
        pos += 2 + v
    return attrs


def ipp_print(port: int, payload: bytes, kept: http.client.HTTPConnection | None = None) -> tuple[float, int]:
    """The job straight to CUPS: gives the time taken and the job id. Without `kept`, as libcups's job
    calls send one copy (a queue lookup first) on a new connection; with it, Create-Job and
    Send-Document alone on that keep-alive connection."""
    uri = f"ipp://localhost:{port}/printers/{QUEUE}"
    start = time.perf_counter()
    conn = kept or http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        def post(body: bytes) -> dict[str, bytes]:
            conn.request("POST", f"/printers/{QUEUE}", body, {"Content-Type": "application/ipp"})
            return ipp_response(conn.getresponse().read())

        if kept is None:
            post(ipp_request(0x000B, 1, uri))
        created = post(ipp_request(0x0005, 2, uri, ipp_attr(0x42, "job-name", b"Corvane Label")))
        job_id = struct.unpack(">i", created["job-id"])[0]
        post(ipp_request(0x0006, 3, uri, ipp_attr(0x21, "job-id", struct.pack(">i", job_id)),
                         ipp_attr(0x49, "document-format", b"application/vnd.cups-raw"),
                         ipp_attr(0x22, "last-document", b"\x01")) + payload)
    finally:
        if kept is None:
            conn.close()
    return time.perf_counter() - start, job_id


def memory(pid: int) -> dict[str, int]:
    """VmRSS and VmHWM (peak resident), and Pss and Uss (private: Private_Clean + Private_Dirty), in KiB.
    Resident memory counts every shared library page whole; PSS divides each among the processes that
    map it, USS counts only the pages of this process alone."""
    with open(f"/proc/{pid}/status") as f:
        out = {k: int(v.split()[0]) for k, _, v in (line.partition(":") for line in f) if k in ("VmRSS", "VmHWM")}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        rollup = {k: int(v.split()[0]) for k, _, v in (line.partition(":") for line in f) if v.strip().endswith("kB")}
    out["Pss"] = rollup["Pss"]
    out["Uss"] = rollup["Private_Clean"] + rollup["Private_Dirty"]
    return out


def peak_during(pid: int, work) -> tuple[int, int]:
    """Resident memory before `work` and the peak while it ran, in KiB (the peak is reset first)."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")
    before = memory(pid)["VmRSS"]
    work()
    return before, memory(pid)["VmHWM"]


def ms(seconds: float) -> str:
    return f"{seconds * 1000:7.2f} ms"


def pct(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def concurrent(port: int, bodies_per_client: list[list[bytes]]) -> tuple[float, list[float], list[str]]:
    times, ids, errors = [], [], []
    lock = threading.Lock()
    gate = threading.Barrier(len(bodies_per_client) + 1)

    def run(bodies):
        client = Client(port)
        gate.wait()
        try:
            for body in bodies:
                took, job_id = client.print(body)
                with lock:
                    times.append(took)
                    ids.append(job_id)
        except Exception as e:  # reported below; the bench goes on with the figures it has
            with lock:
                errors.append(str(e))
        finally:
            client.close()

    threads = [threading.Thread(target=run, args=(b,)) for b in bodies_per_client]
    for t in threads:
        t.start()
    gate.wait()
    start = time.perf_counter()
    for t in threads:
        t.join()
    wall = time.perf_counter() - start
    if errors:
        print(f"  {len(errors)} client(s) failed: {errors[0]}")
    return wall, times, ids


def spread(values, fmt) -> str:
    """The median of the rounds' figures and their spread."""
    return f"{fmt(statistics.median(values))}  (rounds {fmt(min(values)).strip()} to {fmt(max(values)).strip()})"


def main():
    with Cupsd() as cups:
        capture = cups.add_raw_queue(QUEUE)
        env = cups.client_env()
        with Agent(env=cups.client_env(base={})) as agent:
            pid = agent.proc.pid
            idle = memory(pid)
            small_body = body_for(SMALL)
            client = Client(agent.port)
            kept = http.client.HTTPConnection("127.0.0.1", cups.port, timeout=120)
            agent_ids, direct_ids = [], []
            rounds = []
            with tempfile.NamedTemporaryFile(suffix=".zpl") as f:
                f.write(SMALL)
                f.flush()
                lp = ["lp", "-d", QUEUE, "-o", "raw", f.name]
                for _ in range(5):  # warm-up: first connections, page cache, the blocking pool
                    agent_ids.append(client.print(small_body)[1])
                    direct_ids.append(ipp_print(cups.port, SMALL)[1])
                    direct_ids.append(ipp_print(cups.port, SMALL, kept)[1])
                for _ in range(ROUNDS):
                    agent_times, fresh_times, kept_times, lp_times = [], [], [], []
                    for i in range(SEQ_JOBS):
                        took, job_id = client.print(small_body)
                        agent_times.append(took)
                        agent_ids.append(job_id)
                        took, job_number = ipp_print(cups.port, SMALL)
                        fresh_times.append(took)
                        direct_ids.append(job_number)
                        took, job_number = ipp_print(cups.port, SMALL, kept)
                        kept_times.append(took)
                        direct_ids.append(job_number)
                        if i < LP_JOBS:
                            lp_times.append(timed(lp, env))
                    rounds.append({
                        "agent": statistics.median(agent_times),
                        "agent_p95": pct(agent_times, 95),
                        "fresh": statistics.median(fresh_times),
                        "kept": statistics.median(kept_times),
                        "lp": statistics.median(lp_times) if lp_times else float("nan"),
                        "added_fresh": statistics.median(a - d for a, d in zip(agent_times, fresh_times)),
                        "added_kept": statistics.median(a - d for a, d in zip(agent_times, kept_times)),
                        "throughput": len(agent_times) / sum(agent_times),
                    })
            client.close()
            lp_count = min(LP_JOBS, SEQ_JOBS) * ROUNDS

            def figure(key):
                return [r[key] for r in rounds]

            print(f"Agent {os.environ['CORVANE_AGENT_BIN']}, {os.cpu_count()} CPUs, CUPS at {cups.server}, "
                  f"load average {os.getloadavg()[0]:.1f}")
            print(f"Figures: median of {ROUNDS} rounds (spread: lowest to highest round)")
            print(f"\nSequential, one keep-alive client, {SEQ_JOBS} jobs of {len(SMALL)} bytes per round:")
            print(f"  throughput            {spread(figure('throughput'), lambda v: f'{v:8.1f} jobs/s')} (answer times only)")
            print(f"  /v1/print answer      median {spread(figure('agent'), ms)}")
            print(f"                        p95    {spread(figure('agent_p95'), ms)}")
            print(f"  IPP, new connection   median {spread(figure('fresh'), ms)}  (lookup, create, send)")
            print(f"  IPP, kept connection  median {spread(figure('kept'), ms)}  (create, send)")
            print(f"  lp -o raw, reference  median {spread(figure('lp'), ms)}  (a process)")
            print(f"  added by the agent    median {spread(figure('added_fresh'), ms)}  (per pair, over new-connection IPP)")
            print(f"                        median {spread(figure('added_kept'), ms)}  (per pair, over kept-connection IPP)")
            print(f"  agent / IPP new conn. ratio  {spread([r['agent'] / r['fresh'] for r in rounds], lambda v: f'{v:5.2f}')}")

            walls = []
            for _ in range(ROUNDS):
                wall, times, ids = concurrent(agent.port, [[small_body] * JOBS_PER_CLIENT for _ in range(CLIENTS)])
                agent_ids += ids
                walls.append((len(times) / wall, statistics.median(times), pct(times, 95)))
            print(f"\n{CLIENTS} concurrent clients x {JOBS_PER_CLIENT} jobs per round:")
            print(f"  throughput            {spread([w[0] for w in walls], lambda v: f'{v:8.1f} jobs/s')}")
            print(f"  /v1/print answer      median {spread([w[1] for w in walls], ms)}")
            print(f"                        p95    {spread([w[2] for w in walls], ms)}")
            after_small = memory(pid)

            big = largest_payload()
            big_body = body_for(big)
            client = Client(agent.port)
            big_ids, big_rounds = [], []
            for _ in range(ROUNDS):
                agent_big, direct_big = [], []
                for _ in range(BIG_JOBS):
                    took, job_id = client.print(big_body)
                    agent_big.append(took)
                    big_ids.append(job_id)
                    took, job_number = ipp_print(cups.port, big, kept)
                    direct_big.append(took)
                    direct_ids.append(job_number)
                big_rounds.append((statistics.median(agent_big), statistics.median(direct_big)))
            client.close()
            kept.close()
            after_big_seq = memory(pid)
            # The peak of one large print, then of PEAK_CLIENTS at once, over what the agent held before.
            peaks = []
            for clients in (1, PEAK_CLIENTS):
                for _ in range(ROUNDS):
                    got = []
                    before, peak = peak_during(pid, lambda: got.append(
                        concurrent(agent.port, [[big_body] for _ in range(clients)])))
                    big_ids.extend(got[0][2])
                    peaks.append((clients, before, peak))
            wall, times, ids = concurrent(agent.port, [[big_body] * 2 for _ in range(CLIENTS)])
            big_ids += ids
            after_big = memory(pid)
            print(f"\nPayloads of {len(big)} bytes ({len(big_body)}-byte bodies), {BIG_JOBS} per round:")
            print(f"  /v1/print answer      median {spread([r[0] for r in big_rounds], ms)}")
            print(f"  IPP, kept connection  median {spread([r[1] for r in big_rounds], ms)}  (the payload alone, no JSON)")
            print(f"  agent / IPP ratio            {spread([a / d for a, d in big_rounds], lambda v: f'{v:5.2f}')}")
            print(f"  {CLIENTS} clients x 2, once    median {ms(statistics.median(times))}  ({len(times) / wall:.1f} jobs/s)")
            for clients in (1, PEAK_CLIENTS):
                rows = [(b, p) for c, b, p in peaks if c == clients]
                print(f"  peak over resident, {clients} at once  "
                      f"{spread([(p - b) / 1024 for b, p in rows], lambda v: f'{v:5.1f} MiB')}"
                      f"  (resident before: {statistics.median(b for b, _ in rows) / 1024:.1f} MiB)")
            print("\nAgent memory (VmHWM = peak resident; VmRSS, PSS (proportional), USS (private) = now):")
            for label, m in [("idle after start", idle), ("after the small jobs", after_small),
                             ("after the large jobs in sequence", after_big_seq),
                             (f"after {CLIENTS} concurrent clients x 2 large", after_big)]:
                print(f"  {label:38s} VmHWM {m['VmHWM'] / 1024:7.1f} MiB   VmRSS {m['VmRSS'] / 1024:7.1f} MiB"
                      f"   PSS {m['Pss'] / 1024:7.1f} MiB   USS {m['Uss'] / 1024:7.1f} MiB")

            # Every print the agent answered must have reached the queue.
            expected = len(agent_ids) + len(direct_ids) + len(big_ids) + lp_count
            deadline = time.monotonic() + 300
            while len(list(capture.glob("job-*.bin"))) < expected and time.monotonic() < deadline:
                time.sleep(0.2)
            got = len(list(capture.glob("job-*.bin")))
            numbers = [int(i.rpartition("-")[2]) for i in agent_ids] + direct_ids[:len(direct_ids) - BIG_JOBS * ROUNDS]
            small_ok = all((capture / f"job-{n}.bin").read_bytes() == SMALL
                           for n in numbers if (capture / f"job-{n}.bin").exists())
            print(f"\nCaptured {got} of {expected} jobs; small payloads intact: {small_ok}")


main()
EOF
