#!/usr/bin/env bash
# Runs the process-level tests against the agent for Windows under Wine: the same test files as the
# Linux agent's (tests/support/agent.py runs an .exe under Wine) and the Windows-only ones, in a
# throw-away Wine prefix on a throw-away X display (the agent's tray icon needs one). Each test starts
# its own cupsd, stand-in service and agent; Wine's spooler prints through the CUPS_SERVER a test names.
#   scripts/test-windows-agent.sh [--build-dir DIR] [--agent EXE] [TEST_FILE...]
# DIR defaults to build/windows-agent-tests; EXE to what scripts/windows-build.sh builds into DIR/agent.
# What cannot run under Wine is skipped by the test itself, with the reason in the output.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/windows-agent-tests"
agent=
files=()
while (($#)); do
  case "$1" in
    --build-dir) build=$(realpath -m "$2"); shift 2 ;;
    --agent) agent=$(realpath "$2"); shift 2 ;;
    -*) echo "usage: $0 [--build-dir DIR] [--agent EXE] [TEST_FILE...]" >&2; exit 2 ;;
    *) files+=("$(realpath "$1")"); shift ;;
  esac
done
if ((${#files[@]} == 0)); then
  files=(
    "$root/tests/windows/test_windows_agent.py"
    "$root/tests/windows/test_windows_documents.py"
    "$root/tests/integration/test_server.py"
    "$root/tests/integration/test_tls_h2.py"
    "$root/tests/integration/test_loopback_cert.py"
    "$root/tests/integration/test_cloud_link.py"
  )
fi

die() {
  echo "test-windows-agent: FAILED: $*" >&2
  exit 1
}
for tool in wine wineserver winepath Xvfb python3 curl openssl nghttp cmake ninja; do
  command -v "$tool" >/dev/null || die "$tool not found (scripts/install-deps.sh --test installs it)"
done

mkdir -p "$build"
if [[ -z "$agent" ]]; then
  agent=$("$root/scripts/windows-build.sh" "$build/agent" --all -- -DCORVANE_BUILD_TESTS=ON | tail -1) ||
    die "building the agent for Windows failed"
fi
[[ -f "$agent" ]] || die "no agent at $agent"
# The stand-in for PowerShell that printer discovery runs, and one for the taskbar, from the agent's
# own build (with its tests).
agent_build=$(dirname "$agent")
grep -q '^CORVANE_BUILD_TESTS:BOOL=ON$' "$agent_build/CMakeCache.txt" 2>/dev/null ||
  die "$agent_build is not a Windows build with the tests (scripts/windows-build.sh DIR -- -DCORVANE_BUILD_TESTS=ON)"
"$root/scripts/windows-build.sh" "$agent_build" --all >/dev/null ||
  die "building the stand-ins for PowerShell and the taskbar failed"

# --- A throw-away Wine prefix and X display ----------------------------------------------------------
work=$(mktemp -d /tmp/corvane-wine-agent-XXXXXX)
source "$root/scripts/wine-env.sh"
cleanup() {
  wine_env_stop
  rm -rf "$work"
}
trap cleanup EXIT
start=$SECONDS
wine_env_start "$work" --display || die "no Wine prefix"
# One wineserver for the whole run: each agent's start then finds the prefix loaded.
wineserver -p 2>/dev/null || die "wineserver -p failed"
# OpenSSL seeds its random generator through the CryptoAPI provider the prefix's set-up registers.
timeout 120 wine reg query 'HKLM\Software\Microsoft\Cryptography\Defaults\Provider Types\Type 001' >/dev/null 2>&1 ||
  die "the prefix has no CryptoAPI provider (its set-up did not finish)"
appdata=$(timeout 120 wine cmd /c echo '%APPDATA%' | tr -d '\r')
CORVANE_WINE_APPDATA=$(winepath -u "$appdata" 2>/dev/null | tr -d '\r')
[[ -d "$CORVANE_WINE_APPDATA" ]] || die "the prefix has no %APPDATA% ($appdata)"
export CORVANE_WINE_APPDATA
echo "test-windows-agent: $(wine --version) prefix ready in $((SECONDS - start)) s, DISPLAY=$DISPLAY"

# One start of the agent before the tests, until it answers: the first start in a fresh prefix sets
# the prefix up further, and a test's agent should not meet that.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
CORVANE_AGENT_PORT=$port CORVANE_AGENT_TLS_PORT=0 CORVANE_SERVER_URL=http://127.0.0.1:9 \
  CORVANE_CERT_URL=http://127.0.0.1:9/agent/loopback-cert.json wine "$agent" >"$work/first-start.log" 2>&1 &
first=$!
for _ in $(seq 1 300); do
  curl -sf --max-time 2 "http://127.0.0.1:$port/v1/health" >/dev/null 2>&1 && break
  kill -0 "$first" 2>/dev/null || break
  sleep 0.2
done
curl -sf --max-time 2 "http://127.0.0.1:$port/v1/health" >/dev/null 2>&1 ||
  die "the agent did not answer /v1/health at its first start: $(cat "$work/first-start.log")"
kill "$first" 2>/dev/null || true
wait "$first" 2>/dev/null || true
echo "test-windows-agent: the agent answers /v1/health under Wine ($((SECONDS - start)) s from a fresh prefix)"

export CORVANE_AGENT_BIN="$agent"
export CORVANE_STAND_IN_POWERSHELL_DIR="$agent_build/tests/windows/stand-in"
export CORVANE_STAND_IN_TASKBAR="$agent_build/tests/windows/stand_in_taskbar.exe"
export PYTHONPATH="$root/tests/support"
export LANG=C.UTF-8
status=0
for f in "${files[@]}"; do
  t=$SECONDS
  if (cd "$(dirname "$f")" && timeout 1500 python3 -m unittest -v "$(basename "$f")"); then
    echo "test-windows-agent: passed ${f#"$root/"} in $((SECONDS - t)) s"
  else
    echo "test-windows-agent: FAILED ${f#"$root/"} after $((SECONDS - t)) s"
    status=1
  fi
done
((status == 0)) || die "some tests against the Windows agent failed (above)"
echo "test-windows-agent: passed"
