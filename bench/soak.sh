#!/usr/bin/env bash
# Soak: minutes of mixed load on one agent, sampling its resident memory, threads and descriptors
# every few seconds; fails when any of them still grows after the warm-up. Not a test: run it by hand
# (needs root for the throw-away cupsd, and wrk and h2load, which it installs when missing).
#
#   bench/soak.sh [seconds] [path/to/corvane-print-bridge]      (default 180 s)
#
# The load, all at once for the whole time:
#   - wrk (HTTP/1.1 keep-alive) and h2load (HTTP/2 prior knowledge) on /v1/health, /v1/jobs and
#     /v1/printers, in rounds of a few seconds
#   - 4 clients printing small raw jobs into a capture queue of a throw-away cupsd, each also
#     reprinting its last job
#   - abusive clients: idle connections and half-sent request lines held open; HTTP/2 connections that
#     open /v1/printers streams and reset them at once; /v1/printers requests whose connection closes
#     before the answer; 2 MiB bodies of nested empty arrays; bodies over the length limit; pairing
#     calls in a loop, and /v1/pairing in a loop
#   - a misbehaving hosted service, with the agent paired to it: polls answered at once (empty,
#     unreadable, now and then a print command), heartbeats held past the agent's time limit, pairing
#     answers that are held, hold a token with CR LF or of 10 MB, or are good, and a certificate
#     download that is not PEM
# Samples come every SAMPLE_SECONDS (5). The first WARMUP_SECONDS (a third of the run) are warm-up;
# the rest is split in two halves, and the run fails when the second half's peak of a figure exceeds
# the first half's by more than its allowance (memory 8 MiB, threads 4, descriptors 16).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
SOAK_SECONDS=${1:-180}
CORVANE_AGENT_BIN=${2:-${CORVANE_AGENT_BIN:-$here/../build/corvane-print-bridge}}
export SOAK_SECONDS CORVANE_AGENT_BIN
export PYTHONPATH="$here/../tests/support"

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v h2load >/dev/null || need+=(nghttp2-client)
if ((${#need[@]})); then apt-get install -y -qq "${need[@]}" >/dev/null; fi
[[ -x $CORVANE_AGENT_BIN ]] || { echo "build the agent first: $CORVANE_AGENT_BIN" >&2; exit 1; }

exec /usr/bin/python3 - <<'PY'
import base64
import http.client
import json
import os
import socket
import struct
import subprocess
import threading
import time

from agent import Agent
from cupsd import Cupsd
from stand_in_service import Reply, StandInService, json_reply

DURATION = int(os.environ["SOAK_SECONDS"])
SAMPLE = int(os.environ.get("SAMPLE_SECONDS", "5"))
WARMUP = int(os.environ.get("WARMUP_SECONDS", str(DURATION // 3)))
ALLOWANCE = {"rss_kib": 8 * 1024, "threads": 4, "fds": 16}
QUEUE = "soak"
PATHS = ["/v1/health", "/v1/jobs", "/v1/printers"]
LABEL = b"^XA^FO50,50^A0N,40,40^FDsoak^FS^XZ\n"

stop = threading.Event()
counts = {}
counts_lock = threading.Lock()


def count(name, n=1):
    with counts_lock:
        counts[name] = counts.get(name, 0) + n


def looping(name, body):
    """Runs `body` again and again until the end, counting its failures rather than stopping."""
    def run():
        while not stop.is_set():
            try:
                body()
            except Exception as e:  # the agent is under abuse; a failed round is counted, not fatal
                count(f"{name} failed ({type(e).__name__})")
                time.sleep(0.2)
    t = threading.Thread(target=run, name=name, daemon=True)
    t.start()
    return t


def sample(pid):
    with open(f"/proc/{pid}/status") as f:
        fields = {k: v.split()[0] for k, _, v in (line.partition(":") for line in f) if k in ("VmRSS", "Threads")}
    return {"rss_kib": int(fields["VmRSS"]), "threads": int(fields["Threads"]),
            "fds": len(os.listdir(f"/proc/{pid}/fd"))}


def misbehaving_service():
    service = StandInService().start()
    polls = [0]

    def poll(request):
        polls[0] += 1
        count("service polls")
        if polls[0] % 50 == 0:
            cmd = {"id": "c%d" % polls[0], "printer": QUEUE, "format": "raw",
                   "data_base64": base64.b64encode(LABEL).decode()}
            return json_reply({"commands": [cmd]})
        return json_reply({"commands": []}) if polls[0] % 2 else json_reply(None, raw="<html>busy</html>")

    pairs = [0]

    def pair(request):
        pairs[0] += 1
        count("service pairing calls")
        kind = pairs[0] % 4
        if kind == 0:
            return json_reply({"error": "held"}, status=503, delay=20)
        if kind == 1:
            return json_reply({"token": "t\r\nX-Injected: 1", "workstation_id": "ws"})
        if kind == 2:
            return json_reply({"token": "t" * 10_000_000, "workstation_id": "ws"})
        return json_reply({"token": "good-token", "workstation_id": "ws-soak"})

    def heartbeat(request):
        count("service heartbeats")
        return Reply(status=204, delay=20)

    service.script("GET", "/api/agent/commands", poll)
    service.script("POST", "/api/agent/pair", pair)
    service.script("POST", "/api/agent/heartbeat", heartbeat)
    service.script("PUT", "/api/agent/printers", Reply(status=204))
    service.script("POST", "/api/agent/jobs", Reply(status=204))
    service.script("GET", "/agent/loopback-cert.json", json_reply({"cert": "not PEM", "key": "not PEM"}))
    return service


def main():
    service = misbehaving_service()
    env = {"CORVANE_SERVER_URL": service.base_url, "CORVANE_CERT_URL": service.url("/agent/loopback-cert.json")}
    with Cupsd() as cups, Agent(env={**cups.client_env(base={}), **env}) as agent:
        cups.add_raw_queue(QUEUE)
        port = agent.port
        pid = agent.proc.pid
        base = f"http://127.0.0.1:{port}"
        record = os.path.join(agent.env["XDG_STATE_HOME"], "corvane", "pairing.json")
        os.makedirs(os.path.dirname(record), exist_ok=True)
        with open(record, "w") as f:
            f.write('{"token":"good-token","workstation_id":"ws-soak"}')

        def pairing_calls():
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            try:
                conn.request("POST", "/v1/pair", b'{"code":"SOAK01"}', {"Content-Type": "application/json"})
                res = conn.getresponse()
                res.read()
                count(f"pairings answered {res.status}")
                conn.request("GET", "/v1/pairing")
                res = conn.getresponse()
                res.read()
                count(f"pairing status answered {res.status}")
            finally:
                conn.close()
            stop.wait(0.2)

        def wrk_round():
            for path in PATHS:
                r = subprocess.run(["wrk", "-t1", "-c8", "-d3s", base + path], capture_output=True, text=True)
                count("wrk rounds")
                for line in r.stdout.splitlines():
                    if line.startswith("Requests/sec"):
                        count("wrk requests", int(float(line.split()[1]) * 3))

        def h2load_round():
            for path in PATHS:
                subprocess.run(["h2load", "-c4", "-m8", "-D3", base + path], capture_output=True)
                count("h2load rounds")

        def printer():
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            body = json.dumps({"printer": QUEUE, "format": "raw",
                               "data_base64": base64.b64encode(LABEL).decode()})
            try:
                while not stop.is_set():
                    conn.request("POST", "/v1/print", body, {"Content-Type": "application/json"})
                    res = conn.getresponse()
                    answer = json.loads(res.read())
                    count("prints" if res.status == 200 else f"print answered {res.status}: {answer}")
                    if res.status == 200:
                        conn.request("POST", f"/v1/jobs/{answer['job_id']}/reprint", b"")
                        res = conn.getresponse()
                        text = res.read()
                        count("reprints" if res.status == 200 else f"reprint answered {res.status}: {text[:80]}")
                    time.sleep(0.5)
            finally:
                conn.close()

        def held_connections():
            # 20 connections: idle, or with half a request line, held for a few seconds and replaced.
            held = []
            for i in range(20):
                s = socket.create_connection(("127.0.0.1", port))
                if i % 2:
                    s.sendall(b"GET /v1/hea")
                held.append(s)
            stop.wait(5)
            for s in held:
                s.close()
            count("held connections", len(held))

        def rapid_reset():
            # HEADERS for /v1/printers, then RST_STREAM at once, 200 streams a connection.
            def frame(kind, flags, stream, payload):
                return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload

            def literal(name, value):
                return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value

            block = b"\x82\x86" + literal(b":path", b"/v1/printers") + literal(b":authority", b"127.0.0.1")
            out = [b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", frame(4, 0, 0, b"")]
            for i in range(200):
                sid = 2 * i + 1
                out.append(frame(1, 5, sid, block))
                out.append(frame(3, 0, sid, struct.pack(">I", 8)))
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(b"".join(out))
                time.sleep(0.2)
            count("reset streams", 200)
            stop.wait(1)

        def closed_before_answer():
            for _ in range(20):
                with socket.create_connection(("127.0.0.1", port)) as s:
                    s.sendall(b"GET /v1/printers HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            count("requests closed before the answer", 20)
            stop.wait(1)

        nested = b"[" + b"[]," * 699_049 + b"[]]"
        over = b"x" * (2_097_152 + 1)

        def big_bodies():
            for body, expected in [(nested, 422), (over, 413)]:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
                try:
                    conn.request("POST", "/v1/print", body, {"Content-Type": "application/json"})
                    got = conn.getresponse().status
                finally:
                    conn.close()
                count("big bodies" if got == expected else f"big body answered {got}")
            stop.wait(1)

        print(f"Soak of {DURATION} s against {os.environ['CORVANE_AGENT_BIN']} (pid {pid}), "
              f"CUPS at {cups.server}; samples every {SAMPLE} s, warm-up {WARMUP} s")
        start = time.monotonic()
        samples = [(0.0, sample(pid))]
        workers = [looping("wrk", wrk_round), looping("h2load", h2load_round),
                   looping("held", held_connections), looping("reset", rapid_reset),
                   looping("closed", closed_before_answer), looping("bodies", big_bodies)]
        workers += [looping(f"pairing{i}", pairing_calls) for i in range(3)]
        workers += [looping(f"printer{i}", printer) for i in range(4)]
        print(f"{'t (s)':>6} {'RSS (MiB)':>10} {'threads':>8} {'fds':>6}")
        print(f"{0:6.0f} {samples[0][1]['rss_kib'] / 1024:10.1f} {samples[0][1]['threads']:8d} {samples[0][1]['fds']:6d}")
        while time.monotonic() - start < DURATION:
            time.sleep(SAMPLE)
            if agent.proc.poll() is not None:
                print(f"the agent ended with {agent.proc.returncode}: {agent.stderr_lines()[-5:]}")
                stop.set()
                return 1
            t = time.monotonic() - start
            s = sample(pid)
            samples.append((t, s))
            print(f"{t:6.0f} {s['rss_kib'] / 1024:10.1f} {s['threads']:8d} {s['fds']:6d}", flush=True)
        stop.set()
        for w in workers:
            w.join(timeout=30)
        after = sample(pid)
        print(f"after the load: RSS {after['rss_kib'] / 1024:.1f} MiB, {after['threads']} threads, "
              f"{after['fds']} descriptors")

        peak = {key: max(s[key] for _, s in samples) for key in ALLOWANCE}
        print(f"start: RSS {samples[0][1]['rss_kib'] / 1024:.1f} MiB, {samples[0][1]['threads']} threads, "
              f"{samples[0][1]['fds']} descriptors; peak: RSS {peak['rss_kib'] / 1024:.1f} MiB, "
              f"{peak['threads']} threads, {peak['fds']} descriptors")

        print("\nDone during the run:")
        for name in sorted(counts):
            print(f"  {name:40s} {counts[name]}")

        settled = [s for t, s in samples if t >= WARMUP]
        half = len(settled) // 2
        if half < 2:
            print("too few samples after the warm-up to judge growth; run for longer")
            return 1
        first, second = settled[:half], settled[half:]
        failed = False
        print("\nAfter the warm-up, peak of the first half -> peak of the second half:")
        for key, allowance in ALLOWANCE.items():
            a = max(s[key] for s in first)
            b = max(s[key] for s in second)
            grew = b - a > allowance
            failed |= grew
            print(f"  {key:8s} {a:8d} -> {b:8d}  (allowance {allowance}){'  GROWS' if grew else ''}")
        print("\nsoak: FAILED" if failed else "\nsoak: passed")
        return 1 if failed else 0


raise SystemExit(main())
PY
