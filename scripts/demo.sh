#!/usr/bin/env bash
# Tries the whole road on one machine, without a label printer, a CUPS set-up or the hosted service.
# Installs what is missing, builds, then runs three processes until Ctrl-C:
#   - a private CUPS scheduler (the tests' throw-away one, tests/support/cupsd.py) with two raw queues,
#     Zebra-ZD420 (a label printer by its name) and Office-Laser, that write every job they print to a
#     file under demo/, and can be told to hold or fail jobs (a file .mode in a queue's folder; see
#     tests/support/capture-backend);
#   - the stand-in hosted service (tests/support/hosted_service.py) with a fresh pairing code, which
#     also issues the loopback certificate for HTTPS;
#   - the agent, pointed at both, with a data folder of its own, so that neither the demo's pairing
#     nor its certificate is left for a later run of the real agent.
# Ctrl-C stops all three and removes everything they kept except the printed files.
#
#   bash scripts/demo.sh [--folder DIR] [--service-port N] [--agent PATH]
#     --folder DIR       where the printed jobs land, in a new folder per run (default: demo/ here)
#     --service-port N   the stand-in service's port on 127.0.0.1 (default: a free one)
#     --agent PATH       run this agent executable; skips installing and building
# The agent's own ports are its usual settings, CORVANE_AGENT_PORT (9110) and CORVANE_AGENT_TLS_PORT
# (9111). The scheduler takes a free port of its own. Needs root, as the scheduler does.
# (The service's port is a free one unless given: it closes some connections first, and the port it
# used stays taken for a minute after it stops, which would keep a second run from starting.)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
support=$repo/tests/support

die() {
  echo "demo: $*" >&2
  exit 1
}

folder=$repo/demo
service_port=0
agent_bin=
while (($#)); do
  case "$1" in
    --folder) folder=${2:?--folder needs a folder}; shift 2 ;;
    --service-port) service_port=${2:?--service-port needs a port}; shift 2 ;;
    --agent) agent_bin=${2:?--agent needs a path}; shift 2 ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument '$1' (see --help)" ;;
  esac
done
agent_port=${CORVANE_AGENT_PORT:-9110}
tls_port=${CORVANE_AGENT_TLS_PORT:-9111}
for port in "$agent_port" "$tls_port" "$service_port"; do
  if ! [[ $port =~ ^[0-9]{1,5}$ ]] || ((10#$port > 65535)); then die "'$port' is not a port number"; fi
done
# In decimal without leading zeros, as the agent reads them.
agent_port=$((10#$agent_port)) tls_port=$((10#$tls_port)) service_port=$((10#$service_port))
((agent_port > 0 && tls_port > 0)) || die "the agent's ports must be given (0 is not one)"
if [[ $agent_port == "$tls_port" || $agent_port == "$service_port" || $tls_port == "$service_port" ]]; then
  die "the agent's ports ($agent_port, $tls_port) and the service's ($service_port) must all differ"
fi
((EUID == 0)) || die "run it as root: the private CUPS scheduler runs its print filters as user lp"

if [[ -z $agent_bin ]]; then
  "$repo/scripts/install-deps.sh" --demo
  if [[ ! -f $repo/build/CMakeCache.txt ]]; then
    cmake -S "$repo" -B "$repo/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF
  fi
  cmake --build "$repo/build" --target corvane-print-bridge -j"$(nproc)"
  agent_bin=$repo/build/corvane-print-bridge
fi
[[ -x $agent_bin ]] || die "no agent executable at $agent_bin"
# Debian's interpreter, which install-deps.sh provides, rather than whatever a version manager put first.
python=/usr/bin/python3
[[ -x $python ]] || python=python3

# The first of the given loopback ports that something already holds. SO_REUSEADDR as the agent and the
# service bind, so that a port still in TIME_WAIT from a previous run counts as free.
taken_port() {
  "$python" - "$@" <<'EOF'
import socket, sys
for port in sys.argv[1:]:
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", int(port)))
        except OSError:
            print(port)
            break
EOF
}
ports=("$agent_port" "$tls_port")
((service_port == 0)) || ports+=("$service_port")
taken=$(taken_port "${ports[@]}")
if [[ -n $taken ]]; then
  case "$taken" in
    "$agent_port") what="the agent's HTTP port (CORVANE_AGENT_PORT)" ;;
    "$tls_port") what="the agent's HTTPS port (CORVANE_AGENT_TLS_PORT)" ;;
    *) what="the stand-in service's port (--service-port)" ;;
  esac
  if [[ $taken == "$service_port" ]]; then
    other="another --service-port, or none for a free one"
  else
    other="other ports for the agent, e.g. CORVANE_AGENT_PORT=9210 CORVANE_AGENT_TLS_PORT=9211 bash scripts/demo.sh"
  fi
  die "port $taken on 127.0.0.1, $what, is already in use (an agent or another demo running?). Stop that program, or choose $other"
fi

# The printed jobs of this run, in a folder of their own: the scheduler numbers jobs from 1 on every run.
mkdir -p "$folder"
folder=$(cd "$folder" && pwd)
stamp=$folder/$(date +%Y%m%d-%H%M%S)
out=$stamp
for ((n = 2; ; n++)); do
  mkdir "$out" 2>/dev/null && break
  ((n < 100)) || die "cannot make a folder in $folder"
  out=$stamp-$n
done
label_queue=Zebra-ZD420
office_queue=Office-Laser
mkdir "$out/$label_queue" "$out/$office_queue"

# Everything else of the run (the agent's data folder, the service's log) goes, and is removed, with it.
run=$(mktemp -d "${TMPDIR:-/tmp}/corvane-demo-XXXXXX")

# True while the process runs: neither gone nor a zombie waiting to be collected. (Polled, since a
# child that ends just before `wait -n` is called can be missed by it.)
alive() {
  local stat
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  stat=${stat##*) }
  [[ ${stat:0:1} != Z ]]
}

# Stops one child: SIGTERM, SIGKILL if it is still there after $2 seconds, and waits for it.
stop() {
  local pid=$1 grace=$2 i
  [[ -n $pid ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0 # gone already
  for ((i = 0; i < grace * 20; i++)); do
    alive "$pid" || break
    sleep 0.05
  done
  if alive "$pid"; then kill -KILL "$pid" 2>/dev/null; fi
  wait "$pid" 2>/dev/null
  return 0
}

agent_pid='' service_pid='' scheduler_pid='' napper='' running=
finish() {
  local status=$?
  set +e
  # A second Ctrl-C must not cut the clean-up short; children started from here on still get the
  # default handling of both signals, which ignoring them would pass on.
  trap : INT TERM
  stop "$napper" 1
  # The agent first, so it never sees the service or the scheduler gone; the scheduler last, which
  # removes its own folder.
  stop "$agent_pid" 10
  stop "$service_pid" 10
  stop "$scheduler_pid" 30
  rm -rf "$run"
  if [[ -n $running ]]; then
    echo
    echo "Demo stopped. The printed jobs stay in $(shown "$out")/."
  elif [[ -z $(ls -A "$out"/*/ 2>/dev/null) ]]; then
    rm -rf "$out"
    rmdir "$folder" 2>/dev/null
  fi
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A path as the user can type it from where they are.
shown() {
  local path=$1
  [[ $path == "$PWD"/* ]] && path=${path#"$PWD"/}
  printf '%s' "$path"
}

# The service and the scheduler start side by side; the agent needs both.
alphabet=ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789
code=
for ((i = 0; i < 6; i++)); do code+=${alphabet:SRANDOM % 36:1}; done
"$python" "$support/hosted_service.py" serve --port "$service_port" --code "$code" \
  >"$run/service.out" 2>"$run/service.log" &
service_pid=$!

# The scheduler runs until its standard input closes or it is sent SIGTERM; it writes one JSON line
# describing itself first.
coproc SCHEDULER {
  exec "$python" "$support/cupsd.py" serve \
    --queue "$label_queue=capture:$out/$label_queue" --queue "$office_queue=capture:$out/$office_queue" \
    --default "$label_queue" 2>"$run/scheduler.log"
}
scheduler_pid=$SCHEDULER_PID
# The agent must not hold the scheduler's standard input open: should this script be killed outright,
# its closing still stops the scheduler.
scheduler_in=${SCHEDULER[1]} scheduler_out=${SCHEDULER[0]}

for ((i = 0; i < 300; i++)); do
  [[ -s $run/service.out ]] && break
  alive "$service_pid" ||
    die "the stand-in hosted service did not start on port $service_port: $(tail -n 1 "$run/service.log")"
  sleep 0.05
done
[[ -s $run/service.out ]] || die "the stand-in hosted service did not start within 15 s"
service_url=$(sed -n 's/.*"url": *"\([^"]*\)".*/\1/p' "$run/service.out")
[[ -n $service_url ]] || die "the stand-in hosted service described itself unexpectedly: $(cat "$run/service.out")"

if ! read -r -t 60 described <&"$scheduler_out"; then
  die "the private CUPS scheduler did not start: $(tail -n 5 "$run/scheduler.log")"
fi
cups_server=$(sed -n 's/.*"cups_server": *"\([^"]*\)".*/\1/p' <<<"$described")
[[ -n $cups_server ]] || die "the private CUPS scheduler described itself unexpectedly: $described"

env -u CORVANE_TLS_CERT -u CORVANE_TLS_KEY \
  CUPS_SERVER="$cups_server" \
  CORVANE_SERVER_URL="$service_url" CORVANE_CERT_URL="$service_url/agent/loopback-cert.json" \
  CORVANE_AGENT_PORT="$agent_port" CORVANE_AGENT_TLS_PORT="$tls_port" \
  XDG_STATE_HOME="$run/state" \
  "$agent_bin" {scheduler_in}>&- {scheduler_out}>&- &
agent_pid=$!
dashboard=http://127.0.0.1:$agent_port/
for ((i = 0; ; i++)); do
  curl -fsS -o /dev/null --max-time 2 "$dashboard" 2>/dev/null && break
  alive "$agent_pid" || die "the agent ended (see its lines above)"
  ((i < 300)) || die "the agent does not answer on $dashboard; see its lines above (is the port taken?)"
  sleep 0.05
done
# HTTPS comes up with the certificate the stand-in issued, which the agent keeps in its data folder.
cert=$run/state/corvane/loopback.crt
https="https://127.0.0.1:$tls_port/"
for ((i = 0; i < 40; i++)); do
  if [[ -f $cert ]] && curl -fsS -o /dev/null --max-time 2 --cacert "$cert" "${https}v1/health" 2>/dev/null; then
    https="$https (curl --cacert $cert)"
    break
  fi
  ((i < 39)) || https="off (see the agent's lines above)"
  sleep 0.05
done

label=$(printf '%s' '^XA^FO50,50^A0N,50,50^FDHello from the demo^FS^XZ' | base64 -w0)
# A 4 x 6 in shipping label as a PDF (text, a Code 128, a QR code), which the agent renders for the
# label printer at its resolution.
pdf_line="(python3-reportlab is missing: no sample PDF)"
if python3 "$support/sample_documents.py" label_pdf '{"pages": 1, "width_in": 4, "height_in": 6, "password": null}' \
    >"$out/label.pdf" 2>/dev/null; then
  pdf_line="(printf '{\"printer\":\"$label_queue\",\"format\":\"pdf\",\"data_base64\":\"'; base64 -w0 $(shown "$out")/label.pdf; printf '\"}') | curl -sS -w '\n' ${dashboard}v1/print -H 'Content-Type: application/json' --data-binary @-"
fi
running=1
cat <<EOF

Corvane Print Bridge demo, running until Ctrl-C
  Dashboard:     $dashboard
  HTTPS:         $https
  Pairing code:  $code
  Print a label: curl -sS -w '\n' ${dashboard}v1/print -H 'Content-Type: application/json' -d '{"printer":"$label_queue","format":"raw","data_base64":"$label"}'
  Print a PDF:   $pdf_line
  See a label:   python3 $(shown "$repo/scripts/label-to-png.py") $(shown "$out")/$label_queue/job-<id>.bin   (writes job-<id>-1.png, ...)
  Remote print:  python3 $(shown "$support/hosted_service.py") print --url $service_url --printer $label_queue --text '^XA^FO50,50^A0N,50,50^FDHello from the service^FS^XZ'
  Printed jobs:  $(shown "$out")/$label_queue/ and $(shown "$out")/$office_queue/, one job-<id>.bin each
  Job trouble:   echo 'fail media-empty' > $(shown "$out")/$label_queue/.mode   (or 'hold 5', 'offline 10'; rm it to print at once)
A remote print waits for the agent to be paired: type the code into the dashboard and press Pair.
EOF

# Runs until Ctrl-C or until one of the three ends by itself. A signal ends the wait for the nap at once;
# the clean-up then runs from here rather than from inside the interrupted wait.
interrupted=''
trap 'interrupted=130' INT
trap 'interrupted=143' TERM
while [[ -z $interrupted ]] && alive "$agent_pid" && alive "$service_pid" && alive "$scheduler_pid"; do
  sleep 1 &
  napper=$!
  wait "$napper" || true
done
[[ -z $interrupted ]] || exit "$interrupted"
alive "$agent_pid" || die "the agent ended; stopping the demo"
alive "$service_pid" || die "the stand-in hosted service ended: $(tail -n 1 "$run/service.log")"
die "the private CUPS scheduler ended: $(tail -n 5 "$run/scheduler.log")"
