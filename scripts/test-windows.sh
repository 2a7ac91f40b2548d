#!/usr/bin/env bash
# Cross-builds the Windows platform layer's tests with MinGW-w64, in the agent's Windows build
# (scripts/windows-build.sh), and runs them under Wine: headless, in a throw-away Wine prefix, printing
# into a raw queue of a throw-away cupsd (Wine's spooler hands jobs to the scheduler that CUPS_SERVER
# names).
#   scripts/test-windows.sh [--build-dir DIR]      (default: build/windows-agent)
# Installs the cross compiler, Wine and the test tools when they are missing; if that is not
# possible, it says so and fails: this step never passes without having run the tests.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/windows-agent"
while (($#)); do
  case "$1" in
    --build-dir) build=$(realpath -m "$2"); shift 2 ;;
    *) echo "usage: $0 [--build-dir DIR]" >&2; exit 2 ;;
  esac
done

die() {
  echo "test-windows: FAILED: $*" >&2
  exit 1
}

# --- What this needs ------------------------------------------------------------------------------
pkgs=(
  g++-mingw-w64-x86-64-posix  # x86_64-w64-mingw32-g++-posix
  wine wine64                 # the wine command and the 64-bit loader
  cmake ninja-build googletest nlohmann-json3-dev
  python3 cups-daemon cups-client cups-core-drivers  # tests/support/cupsd.py
  xvfb xdotool imagemagick  # the tray on a throw-away X display (tests/windows/tray_wine_test.py)
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "test-windows: installing ${missing[*]}"
  if [[ $(id -u) -ne 0 ]]; then
    die "missing packages (${missing[*]}) and not root, so they cannot be installed"
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || die "apt-get update failed; cannot install ${missing[*]}"
  apt-get install -y -qq --no-install-recommends "${missing[@]}" || die "could not install ${missing[*]}"
fi
command -v x86_64-w64-mingw32-g++-posix >/dev/null || die "x86_64-w64-mingw32-g++-posix not found after installing"
wine=$(command -v wine || true)
[[ -n "$wine" ]] || die "wine not found after installing (package wine)"

# --- Build ----------------------------------------------------------------------------------------
"$root/scripts/windows-build.sh" "$build" --all -- -DCORVANE_BUILD_TESTS=ON >/dev/null ||
  die "building the agent and the Windows layer's tests failed"
programs="$build/tests/windows"
[[ -f "$programs/windows_layer_test.exe" && -f "$programs/stand-in/powershell.exe" ]] || die "test programs not built"
[[ -f "$programs/tray_probe.exe" && -f "$programs/stand-in-cmd/cmd.exe" ]] || die "tray test programs not built"

# --- A throw-away scheduler and Wine prefix ---------------------------------------------------------
work=$(mktemp -d /tmp/corvane-wine-XXXXXX)
source "$root/scripts/wine-env.sh"
cups_pid=
cleanup() {
  wine_env_stop
  if [[ -n "$cups_pid" ]]; then
    exec {CUPS[1]}>&- 2>/dev/null || true  # closing its standard input stops the harness
    wait "$cups_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
wine_env_start "$work" || die "no Wine prefix"

queue=corvane-raw
coproc CUPS { exec python3 "$root/tests/support/cupsd.py" serve --raw-queue "$queue"; }
cups_pid=$CUPS_PID
read -r -t 120 described <&"${CUPS[0]}" || die "the test cupsd did not start (tests/support/cupsd.py serve)"
read -r cups_server capture < <(python3 -c '
import json, sys
d = json.loads(sys.argv[1])
print(d["cups_server"], d["captures"][sys.argv[2]])' "$described" "$queue") || die "unexpected cupsd description: $described"

# Wine shows the Unix root as drive Z:.
export CUPS_SERVER="$cups_server"
export CORVANE_TEST_RAW_PRINTER="$queue"
export CORVANE_TEST_CAPTURE_DIR="Z:${capture//\//\\}"

# --- Run ------------------------------------------------------------------------------------------
echo "test-windows: $("$wine" --version) in $WINEPREFIX, CUPS_SERVER=$CUPS_SERVER"
status=0
(cd "$programs" && timeout 900 "$wine" windows_layer_test.exe) || status=$?
if ((status != 0)); then
  die "windows_layer_test.exe under Wine exited with $status"
fi
# The tray on an X display of its own (the test starts Xvfb); menu screenshot in $programs.
timeout 600 python3 "$root/tests/windows/tray_wine_test.py" "$programs" || die "the tray tests under Wine failed"
echo "test-windows: passed"
