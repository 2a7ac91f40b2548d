#!/usr/bin/env bash
# Health route throughput: the agent against nginx serving the same body, side by side in one run.
# HTTP/1.1 keep-alive, wrk with 2 threads and 64 connections. Prints requests/s and latency
# percentiles of each, the ratio agent/nginx, and the agent's memory (resident, proportional, private) idle and after the run.
# Then HTTP/2 over TLS (h2load, 16 connections with up to 32 streams each) and TLS handshakes per
# second on fresh connections (openssl s_time -new, one client), both with the same throw-away
# certificate on both servers.
# Beside each throughput figure, the server's CPU time per request (or per handshake) from
# /proc/PID/stat (user + system, nginx's master and workers together): steadier than requests/s on a
# shared machine, where the client and other work take the cores too.
# Every figure is measured in ROUNDS rounds (default 3), agent and nginx alternating, and printed as
# the median of the rounds with their spread (lowest to highest); a ratio is the median of the
# rounds' own ratios, each taken between runs that followed one another.
#   bench/health.sh [seconds]      (default 10 per run; loopback only)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-10}
agent_bin=${CORVANE_AGENT_BIN:-$root/build/corvane-print-bridge}

need=()
for p in nginx wrk h2load; do command -v "$p" >/dev/null || need+=("$p"); done
need=("${need[@]/h2load/nghttp2-client}")
if ((${#need[@]})); then apt-get install -y -qq "${need[@]}" >/dev/null; fi
[[ -x $agent_bin ]] || { echo "build the agent first: $agent_bin" >&2; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
work=$(mktemp -d)
agent_port=$(free_port)
nginx_port=$(free_port)
agent_tls_port=$(free_port)
nginx_tls_port=$(free_port)
body='{"arch":"x86_64","os":"linux","product":"corvane-print-bridge","status":"ok","version":"0.1.0"}'

cleanup() {
  [[ -n ${agent_pid:-} ]] && kill "$agent_pid" 2>/dev/null || true
  [[ -f $work/nginx.pid ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/tls.key" \
  -subj /CN=local.corvane.io -addext subjectAltName=DNS:local.corvane.io,IP:127.0.0.1 -days 1 \
  -out "$work/tls.crt" 2>/dev/null

cat >"$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nginx_port;
    keepalive_requests 1000000000;  # wrk keeps its connections too; the agent never closes them
    location = /v1/health { default_type application/json; return 200 '$body'; }
  }
  server {
    listen 127.0.0.1:$nginx_tls_port ssl http2;
    keepalive_requests 1000000000;  # h2load keeps its connections; nginx would close each after 1000
    ssl_certificate $work/tls.crt;
    ssl_certificate_key $work/tls.key;
    # Like for like with the agent: this nginx offers only up to TLS 1.2 unless told, and the agent
    # speaks TLS 1.3 (same certificate, same default cipher, both send session tickets).
    ssl_protocols TLSv1.2 TLSv1.3;
    location = /v1/health { default_type application/json; return 200 '$body'; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work"

HOME=$work XDG_STATE_HOME=$work/state CORVANE_AGENT_PORT=$agent_port CORVANE_AGENT_TLS_PORT=$agent_tls_port \
  CORVANE_TLS_CERT=$work/tls.crt CORVANE_TLS_KEY=$work/tls.key "$agent_bin" >"$work/agent.out" 2>&1 &
agent_pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$agent_port/v1/health" >/dev/null && break; sleep 0.05; done
sleep 1
# Resident (RSS), proportional (PSS: each shared page divided among the processes that map it) and
# private (USS: pages of this process alone) memory, in KiB. RSS counts shared library pages whole.
mem_kib() { awk '/^Rss:/ {r=$2} /^Pss:/ {p=$2} /^Private_(Clean|Dirty):/ {u+=$2} END {print r, p, u}' "/proc/$1/smaps_rollup"; }
read -r idle_rss idle_pss idle_uss < <(mem_kib "$agent_pid")

rounds=${ROUNDS:-3}
nginx_pids() { echo "$(cat "$work/nginx.pid") $(ps -o pid= --ppid "$(cat "$work/nginx.pid")")"; }
hz=$(getconf CLK_TCK)
cpu_ticks() {  # pids... -> user + system ticks of them all
  for p in "$@"; do cut -d')' -f2- "/proc/$p/stat"; done | awk '{s += $12 + $13} END {print s}'
}
cpu_us() {  # ticks-before ticks-after count -> microseconds of CPU per counted item
  awk -v b="$1" -v a="$2" -v n="$3" -v hz="$hz" 'BEGIN {printf "%.1f", (n > 0 ? (a - b) * 1e6 / hz / n : 0)}'
}

# "12.3 15.1 9.8" -> "median (spread lowest-highest)", numbers formatted with the given printf format
summary() {
  tr ' ' '\n' <<<"$1" | sort -g | awk -v f="$2" '{v[NR]=$1} END {
    m = NR % 2 ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2
    printf f " (" f " to " f ")", m, v[1], v[NR]}'
}
ratio() { awk -v a="$1" -v n="$2" 'BEGIN {printf "%.3f", a / n}'; }
to_ms() { awk -v t="$1" 'BEGIN {v = t + 0; if (t ~ /us$/) v /= 1000; else if (t ~ /[0-9]s$/) v *= 1000; printf "%.3f", v}'; }

run_wrk() {  # url server-pids... -> "rps p50 p90 p99 cpu-us-per-request" (latencies in ms)
  local before after
  before=$(cpu_ticks "${@:2}")
  wrk -t2 -c64 -d"${secs}s" --latency "$1" >"$work/wrk.txt"
  after=$(cpu_ticks "${@:2}")
  read -r rps p50 p90 p99 n < <(awk '/Requests\/sec/ {rps=$2} / requests in / {n=$1}
       /^ +50%/ {p50=$2} /^ +90%/ {p90=$2} /^ +99%/ {p99=$2}
       END {print rps, p50, p90, p99, n}' "$work/wrk.txt")
  echo "$rps $(to_ms "$p50") $(to_ms "$p90") $(to_ms "$p99") $(cpu_us "$before" "$after" "$n")"
}

run_h2load() {  # url server-pids... -> "rps mean not-2xx cpu-us-per-request"
  local before after
  before=$(cpu_ticks "${@:2}")
  h2load -c16 -m32 -t1 -D"$secs" "$1" >"$work/h2load.txt"
  after=$(cpu_ticks "${@:2}")
  read -r rps mean bad n < <(awk '/^finished in/ {rps=$4} /^time for request:/ {mean=$6}
       /^requests:/ {done=$6} /^status codes:/ {ok=$3}
       END {print rps, mean, done - ok, done}' "$work/h2load.txt")
  echo "$rps $mean $bad $(cpu_us "$before" "$after" "$n")"
}

handshakes() {  # port server-pids... -> "handshakes-per-second cpu-us-per-handshake", each on a new
  # connection without session resumption
  local before after
  before=$(cpu_ticks "${@:2}")
  openssl s_time -connect "127.0.0.1:$1" -new -time "$secs" 2>/dev/null >"$work/s_time.txt"
  after=$(cpu_ticks "${@:2}")
  read -r hs n < <(awk '/connections in .* real seconds/ {printf "%.0f %d\n", $1 / $4, $1}' "$work/s_time.txt")
  echo "$hs $(cpu_us "$before" "$after" "$n")"
}

declare -A fig
add() { fig[$1]="${fig[$1]:+${fig[$1]} }$2"; }
for ((round = 1; round <= rounds; round++)); do
  read -r a_rps a50 a90 a99 a_cpu < <(run_wrk "http://127.0.0.1:$agent_port/v1/health" "$agent_pid")
  read -r n_rps n50 n90 n99 n_cpu < <(run_wrk "http://127.0.0.1:$nginx_port/v1/health" $(nginx_pids))
  add a_rps "$a_rps"; add a50 "$a50"; add a90 "$a90"; add a99 "$a99"; add a_cpu "$a_cpu"
  add n_rps "$n_rps"; add n50 "$n50"; add n90 "$n90"; add n99 "$n99"; add n_cpu "$n_cpu"
  add h1_ratio "$(ratio "$a_rps" "$n_rps")"
  read -r a2_rps a2_mean a2_bad a2_cpu < <(run_h2load "https://127.0.0.1:$agent_tls_port/v1/health" "$agent_pid")
  read -r n2_rps n2_mean n2_bad n2_cpu < <(run_h2load "https://127.0.0.1:$nginx_tls_port/v1/health" $(nginx_pids))
  add a2_rps "$a2_rps"; add n2_rps "$n2_rps"; add a2_bad "$a2_bad"; add n2_bad "$n2_bad"
  add a2_mean "$(to_ms "$a2_mean")"; add n2_mean "$(to_ms "$n2_mean")"
  add a2_cpu "$a2_cpu"; add n2_cpu "$n2_cpu"
  add h2_ratio "$(ratio "$a2_rps" "$n2_rps")"
  read -r a_hs a_hs_cpu < <(handshakes "$agent_tls_port" "$agent_pid")
  read -r n_hs n_hs_cpu < <(handshakes "$nginx_tls_port" $(nginx_pids))
  add a_hs "$a_hs"; add n_hs "$n_hs"; add hs_ratio "$(ratio "$a_hs" "$n_hs")"
  add a_hs_cpu "$a_hs_cpu"; add n_hs_cpu "$n_hs_cpu"
done
read -r after_rss after_pss after_uss < <(mem_kib "$agent_pid")

echo "$rounds rounds of ${secs} s per run, agent and nginx alternating; median (lowest to highest round)"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "HTTP/1.1"
printf '  %-16s %s\n' "agent requests/s" "$(summary "${fig[a_rps]}" %.0f)"
printf '  %-16s %s\n' "nginx requests/s" "$(summary "${fig[n_rps]}" %.0f)"
printf '  %-16s %s\n' "agent p50/p90/p99" "$(summary "${fig[a50]}" %.2f) / $(summary "${fig[a90]}" %.2f) / $(summary "${fig[a99]}" %.2f) ms"
printf '  %-16s %s\n' "nginx p50/p90/p99" "$(summary "${fig[n50]}" %.2f) / $(summary "${fig[n90]}" %.2f) / $(summary "${fig[n99]}" %.2f) ms"
printf '  %-16s %s\n' "ratio agent/nginx" "$(summary "${fig[h1_ratio]}" %.2f)"
printf '  %-16s %s\n' "agent CPU/request" "$(summary "${fig[a_cpu]}" %.1f) us"
printf '  %-16s %s\n' "nginx CPU/request" "$(summary "${fig[n_cpu]}" %.1f) us"
awk -v r="$idle_rss" -v p="$idle_pss" -v u="$idle_uss" \
  'BEGIN {printf "agent memory idle:           RSS %.1f MiB, PSS %.1f MiB, USS %.1f MiB\n", r/1024, p/1024, u/1024}'
awk -v r="$after_rss" -v p="$after_pss" -v u="$after_uss" \
  'BEGIN {printf "agent memory after the runs: RSS %.1f MiB, PSS %.1f MiB, USS %.1f MiB\n", r/1024, p/1024, u/1024}'
echo
echo "HTTP/2 over TLS"
printf '  %-16s %s\n' "agent requests/s" "$(summary "${fig[a2_rps]}" %.0f)"
printf '  %-16s %s\n' "nginx requests/s" "$(summary "${fig[n2_rps]}" %.0f)"
printf '  %-16s %s\n' "agent mean" "$(summary "${fig[a2_mean]}" %.2f) ms"
printf '  %-16s %s\n' "nginx mean" "$(summary "${fig[n2_mean]}" %.2f) ms"
printf '  %-16s %s\n' "not 2xx" "agent ${fig[a2_bad]}, nginx ${fig[n2_bad]}"
printf '  %-16s %s\n' "ratio agent/nginx" "$(summary "${fig[h2_ratio]}" %.2f)"
printf '  %-16s %s\n' "agent CPU/request" "$(summary "${fig[a2_cpu]}" %.1f) us"
printf '  %-16s %s\n' "nginx CPU/request" "$(summary "${fig[n2_cpu]}" %.1f) us"
echo
echo "TLS handshakes on new connections"
printf '  %-16s %s\n' "agent per second" "$(summary "${fig[a_hs]}" %.0f)"
printf '  %-16s %s\n' "nginx per second" "$(summary "${fig[n_hs]}" %.0f)"
printf '  %-16s %s\n' "ratio agent/nginx" "$(summary "${fig[hs_ratio]}" %.2f)"
printf '  %-16s %s\n' "agent CPU/handshake" "$(summary "${fig[a_hs_cpu]}" %.1f) us"
printf '  %-16s %s\n' "nginx CPU/handshake" "$(summary "${fig[n_hs_cpu]}" %.1f) us"
