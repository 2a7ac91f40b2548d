#!/usr/bin/env bash
# The owner check of each new connection (which local user holds the client's end): its cost per
# lookup, and the rate of new plain HTTP connections (one client, GET /v1/health with
# "Connection: close", a new connection each) to the agent and to nginx, in ROUNDS rounds (default
# 3) alternating, printed as the median with the spread, with the server's CPU time per connection
# (user + system from /proc, steadier than the rate on a shared machine). With CORVANE_AGENT_BIN_BEFORE naming a build
# without the check, that build is measured in the same rounds. Loopback only.
#   bench/owner_check.sh [seconds]      (default 5 per run)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-5}
rounds=${ROUNDS:-3}
agent_bin=${CORVANE_AGENT_BIN:-$root/build/corvane-print-bridge}
before_bin=${CORVANE_AGENT_BIN_BEFORE:-}
command -v nginx >/dev/null || apt-get install -y -qq nginx >/dev/null
[[ -x $agent_bin ]] || { echo "build the agent first: $agent_bin" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [[ -f $work/nginx.pid ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

tool=$work/owner_check
g++ -O2 -std=c++20 -I"$root/src" "$root/bench/owner_check.cpp" "$root/src/main/client_owner.cpp" \
  "$root/src/main/linux/client_owner.cpp" -o "$tool"
"$tool" lookup 1000
echo

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
start_agent() {  # binary -> port
  local port home
  port=$(free_port)
  home=$(mktemp -d "$work/agent-XXXX")
  HOME=$home XDG_STATE_HOME=$home/state CORVANE_AGENT_PORT=$port CORVANE_AGENT_TLS_PORT=$(free_port) \
    CORVANE_CERT_URL=http://127.0.0.1:9/none CORVANE_SERVER_URL=http://127.0.0.1:9 "$1" >"$home/out" 2>&1 &
  pids+=($!)
  echo $! >"$work/pid-$port"
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/v1/health" >/dev/null && break; sleep 0.05; done
  echo "$port"
}
nginx_port=$(free_port)
body='{"arch":"x86_64","os":"linux","product":"corvane-print-bridge","status":"ok","version":"0.1.0"}'
cat >"$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /v1/health { default_type application/json; return 200 '$body'; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work"

names=(agent nginx)
ports=("$(start_agent "$agent_bin")" "$nginx_port")
if [[ -n $before_bin ]]; then
  names+=("agent before")
  ports+=("$(start_agent "$before_bin")")
fi
server_pids() {  # port -> the pids serving it
  if [[ $1 == "$nginx_port" ]]; then
    echo "$(cat "$work/nginx.pid") $(ps -o pid= --ppid "$(cat "$work/nginx.pid")")"
  else
    cat "$work/pid-$1"
  fi
}
hz=$(getconf CLK_TCK)
cpu_ticks() { for p in "$@"; do cut -d')' -f2- "/proc/$p/stat"; done | awk '{s += $12 + $13} END {print s}'; }
declare -A rates cpu
for ((round = 1; round <= rounds; round++)); do
  for i in "${!names[@]}"; do
    p=$(server_pids "${ports[$i]}")
    before=$(cpu_ticks $p)
    rate=$("$tool" connect "${ports[$i]}" "$secs")
    after=$(cpu_ticks $p)
    rates[$i]="${rates[$i]:-} $rate"
    cpu[$i]="${cpu[$i]:-} $(awk -v b="$before" -v a="$after" -v r="$rate" -v s="$secs" -v hz="$hz" \
      'BEGIN {printf "%.1f", (a - b) * 1e6 / hz / (r * s)}')"
  done
done
summary() {  # numbers format -> "median (lowest to highest)"
  tr ' ' '\n' <<<"$1" | grep . | sort -g | awk -v f="$2" '{v[NR]=$1} END {
    m = NR % 2 ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2
    printf f " (" f " to " f ")", m, v[1], v[NR]}'
}
echo "new plain HTTP connections per second, one client, $rounds rounds of $secs s; median (lowest to highest)"
for i in "${!names[@]}"; do
  printf '  %-14s %s per second, server CPU %s us per connection\n' "${names[$i]}" \
    "$(summary "${rates[$i]}" %.0f)" "$(summary "${cpu[$i]}" %.1f)"
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
