#!/usr/bin/env bash
# Builds the Windows installer (packaging/windows/installer.nsi) with makensis and tests it under Wine,
# in a throw-away prefix: a silent install puts the agent, the document renderer beside it with its
# licence texts and source packages, the uninstaller, the Start-menu entries and the current user's
# Run-key value in place, and writes nothing for all users; a silent uninstall
# removes all of it, the running agent included, but keeps the user's data folder. The installed agent
# is started and answers /v1/health (on a throw-away X display: it needs one for its tray icon).
#   scripts/test-windows-installer.sh [--build-dir DIR] [--agent EXE]
# DIR defaults to build/windows-installer; EXE, the agent for Windows, to what scripts/windows-build.sh
# builds into DIR/agent, which puts the renderer (pdftoppm.exe) and its third-party folder beside it.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/windows-installer"
payload=
while (($#)); do
  case "$1" in
    --build-dir) build=$(realpath -m "$2"); shift 2 ;;
    --agent) payload=$(realpath "$2"); shift 2 ;;
    *) echo "usage: $0 [--build-dir DIR] [--agent EXE]" >&2; exit 2 ;;
  esac
done

die() {
  echo "test-windows-installer: FAILED: $*" >&2
  exit 1
}
for tool in makensis wine wineserver Xvfb curl python3; do
  command -v "$tool" >/dev/null || die "$tool not found (scripts/install-deps.sh --test installs it)"
done

# --- The payload and the installer ------------------------------------------------------------------
mkdir -p "$build"
if [[ -z "$payload" ]]; then
  payload=$("$root/scripts/windows-build.sh" "$build/agent" | tail -1) || die "building the agent for Windows failed"
fi
[[ -f "$payload" ]] || die "no agent at $payload"
renderer="$(dirname "$payload")/pdftoppm.exe"
third_party="$(dirname "$payload")/third-party"
[[ -f "$renderer" && -d "$third_party" ]] || die "no renderer and third-party folder beside $payload"
version=$(sed -n 's/^project(corvane_print_bridge VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[[ -n "$version" ]] || die "no version in CMakeLists.txt"
installer="$build/corvane-print-bridge-$version-setup.exe"
makensis -V2 -WX -DPAYLOAD="$payload" -DRENDERER="$renderer" -DTHIRD_PARTY="$third_party" -DVERSION="$version" -DOUTFILE="$installer" \
  "$root/packaging/windows/installer.nsi" || die "makensis failed"
echo "test-windows-installer: built $(basename "$installer") ($(stat -c %s "$installer") bytes)"

# --- A throw-away Wine prefix -------------------------------------------------------------------------
work=$(mktemp -d /tmp/corvane-installer-XXXXXX)
source "$root/scripts/wine-env.sh"
cleanup() {
  wine_env_stop
  rm -rf "$work"
}
trap cleanup EXIT
# The agent ends at start without a display ("build tray icon: ..."); Xvfb picks a free display.
wine_env_start "$work" --display || die "no Wine prefix"

# Runs a Windows program and waits for every process it left in the prefix (an NSIS uninstaller
# copies itself to the temporary folder and goes on from there).
run() {
  timeout 300 wine "$@" || return $?
  timeout 300 wineserver -w
}
win_env() { wine cmd /c echo "%$1%" | tr -d '\r'; }
unix_path() { winepath -u "$1" 2>/dev/null | tr -d '\r'; }
run_value() { wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' /v 'Corvane Print Bridge' 2>/dev/null | tr -d '\r'; }
uninstall_key() { wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\CorvanePrintBridge' 2>/dev/null | tr -d '\r'; }

local_appdata=$(unix_path "$(win_env LOCALAPPDATA)")
appdata=$(unix_path "$(win_env APPDATA)")
program_files=$(unix_path "$(win_env ProgramFiles)")
[[ -d "$local_appdata" && -d "$appdata" ]] || die "the Wine prefix has no user folders ($local_appdata, $appdata)"
dir="$local_appdata/Programs/Corvane Print Bridge"
menu="$appdata/Microsoft/Windows/Start Menu/Programs/Corvane Print Bridge"
data="$appdata/Corvane"

# --- Silent install ----------------------------------------------------------------------------------
run "$installer" /S || die "the silent install exited with $?"
cmp -s "$payload" "$dir/corvane-print-bridge.exe" || die "the agent is not in $dir"
[[ -f "$dir/uninstall.exe" ]] || die "no uninstaller in $dir"
cmp -s "$renderer" "$dir/pdftoppm.exe" || die "the renderer is not beside the agent in $dir"
# The licence texts and the Debian source package (.dsc, original and Debian tarballs) of each part of
# the renderer and of the agent's PNG reader, as built.
for pkg in poppler freetype libspng; do
  for f in copyright '*.dsc' '*.orig.tar.*' '*.debian.tar.*'; do
    compgen -G "$dir/third-party/$pkg/$f" >/dev/null || die "no $f of $pkg in $dir/third-party"
  done
done
for licence in poppler/COPYING freetype/FTL.TXT freetype/GPLv2.TXT libspng/LICENSE; do
  [[ -s "$dir/third-party/$licence" ]] || die "no $licence in $dir/third-party"
done
diff -r "$third_party" "$dir/third-party" >&2 || die "the installed third-party folder differs from the one built"
# The installed renderer starts under Windows' loader, from the installed folder.
renderer_version=$(timeout 120 wine "$dir/pdftoppm.exe" -v 2>&1 | tr -d '\r') || true
grep -q '^pdftoppm version ' <<<"$renderer_version" || die "the installed pdftoppm.exe does not run: $renderer_version"
[[ -f "$menu/Corvane Print Bridge.lnk" && -f "$menu/Uninstall Corvane Print Bridge.lnk" ]] ||
  die "Start-menu entries missing in $menu"
value=$(run_value) || die "no 'Corvane Print Bridge' value under the current user's Run key"
expected_exe="$(win_env LOCALAPPDATA)\\Programs\\Corvane Print Bridge\\corvane-print-bridge.exe"
grep -qiF "\"$expected_exe\"" <<<"$value" || die "the Run-key value does not start the installed agent: $value"
uninstall_key | grep -q 'QuietUninstallString' || die "no uninstall entry for the current user"
if wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\CorvanePrintBridge' >/dev/null 2>&1; then
  die "the installer wrote an uninstall entry for all users"
fi
[[ ! -e "$program_files/Corvane Print Bridge" ]] || die "the installer wrote to $program_files"
echo "test-windows-installer: silent install: agent, renderer ($(head -1 <<<"$renderer_version")) with its licences and sources, uninstaller, Start-menu entries, Run key and uninstall entry in place"

# --- Silent uninstall of a running agent, with data it would have written --------------------------
mkdir -p "$data"
echo '{"token":"t","workstation_id":"w"}' >"$data/pairing.json"
agent_running() { pgrep -f 'Corvane Print Bridge.corvane-print-bridge\.exe' >/dev/null; }
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
tls_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# Nothing answers on port 9: the pairing above and the certificate download fail quietly.
CORVANE_AGENT_PORT=$port CORVANE_AGENT_TLS_PORT=$tls_port CORVANE_SERVER_URL=http://127.0.0.1:9 \
  CORVANE_CERT_URL=http://127.0.0.1:9/agent/loopback-cert.json \
  wine "$dir/corvane-print-bridge.exe" >"$work/agent.log" 2>&1 &
health=
for _ in $(seq 1 300); do
  health=$(curl -sS --max-time 2 "http://127.0.0.1:$port/v1/health" 2>/dev/null) && break
  agent_running || break
  sleep 0.2
done
grep -q '"status":"ok"' <<<"$health" ||
  die "the installed agent did not answer /v1/health on port $port ($health): $(cat "$work/agent.log")"
echo "test-windows-installer: the installed agent answers /v1/health: $health"
timeout 300 wine "$dir/uninstall.exe" /S || die "the silent uninstall exited with $?"
# It goes on from a copy of itself in the temporary folder; the agent must end in a few seconds.
for _ in $(seq 1 150); do agent_running || break; sleep 0.2; done
if agent_running; then die "the uninstaller left the agent running"; fi
timeout 300 wineserver -w || die "the uninstaller did not finish"
[[ ! -e "$dir" ]] || die "$dir is still there: $(ls -A "$dir")"
[[ ! -e "$menu" ]] || die "the Start-menu folder is still there"
if run_value >/dev/null; then die "the Run-key value is still there"; fi
if uninstall_key >/dev/null; then die "the uninstall entry is still there"; fi
[[ -f "$data/pairing.json" ]] || die "the silent uninstall removed the user's data folder"
echo "test-windows-installer: silent uninstall: all removed, the user's data folder kept"
echo "test-windows-installer: passed"
