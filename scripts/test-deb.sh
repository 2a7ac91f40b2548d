#!/usr/bin/env bash
# Builds the Debian package of a built tree with CPack and checks it: its control fields, its exact
# contents, lintian (every tag left is explained below or the check fails), and the agent started by
# the systemd user unit's own command line from a throw-away root the package is unpacked into.
#   scripts/test-deb.sh BUILD_DIR
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
die() {
  echo "test-deb: FAILED: $*" >&2
  exit 1
}
for tool in cpack dpkg-deb dpkg-shlibdeps readelf curl python3; do
  command -v "$tool" >/dev/null || die "$tool not found (scripts/install-deps.sh --test installs it)"
done

work=$(mktemp -d /tmp/corvane-deb-XXXXXX)
agent_pid=
cleanup() {
  if [[ -n "$agent_pid" ]]; then kill "$agent_pid" 2>/dev/null || true; wait "$agent_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# --- Build --------------------------------------------------------------------------------------------
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; die "cpack failed"; }
debs=("$work"/out/*.deb)
[[ -f "${debs[0]}" && ${#debs[@]} -eq 1 ]] || die "cpack made no single .deb: ${debs[*]}"
deb=${debs[0]}
echo "test-deb: built $(basename "$deb") ($(stat -c %s "$deb") bytes)"

# --- Control fields -----------------------------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == corvane-print-bridge ]] || die "Package is $(field Package)"
[[ $(field Architecture) == "$(dpkg --print-architecture)" ]] || die "Architecture is $(field Architecture)"
depends=$(field Depends)
# dpkg-shlibdeps finds the linked libraries, each with the version its symbols need.
depended=$(tr ',' '\n' <<<"$depends" | awk '{print $1}')
for lib in libcups2 libcurl4 libssl3 libnghttp2-14 libstdc++6 libc6; do
  grep -qxF "$lib" <<<"$depended" || die "Depends lacks $lib: $depends"
done
echo "test-deb: Depends: $depends"

# --- Contents: exactly these files, owned by root, with these modes ---------------------------------
expected="-rw-r--r-- root/root ./etc/xdg/autostart/corvane-print-bridge.desktop
-rwxr-xr-x root/root ./usr/bin/corvane-print-bridge
-rw-r--r-- root/root ./usr/lib/systemd/user/corvane-print-bridge.service
-rw-r--r-- root/root ./usr/share/doc/corvane-print-bridge/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/corvane-print-bridge/copyright
-rw-r--r-- root/root ./usr/share/man/man1/corvane-print-bridge.1.gz"
actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort -k3)
[[ "$actual" == "$expected" ]] || die "unexpected contents:
$actual
expected:
$expected"
if dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" {bad=1} END {exit !bad}'; then
  die "a folder without mode 0755: $(dpkg-deb -c "$deb" | awk '$1 ~ /^d/')"
fi
echo "test-deb: contents as expected ($(wc -l <<<"$actual") files)"

# --- lintian ------------------------------------------------------------------------------------------
# Tags that stay, and why:
#   initial-upload-closes-no-bugs: the package is not uploaded to Debian, so there is no ITP bug.
#   no-manual-page / ... : (none: the manual page is shipped)
explained=(initial-upload-closes-no-bugs)
if command -v lintian >/dev/null; then
  tags=$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep -E '^[EWIP]: ' || true)
  left=$(grep -vE ": ($(IFS='|'; echo "${explained[*]}"))( |$)" <<<"$tags" | grep -v '^$' || true)
  [[ -z "$left" ]] || die "lintian tags that are not explained:
$left"
  echo "test-deb: lintian: ${tags:-clean}"
else
  die "lintian not found (scripts/install-deps.sh --test installs it)"
fi

# --- Unpacked into a throw-away root; the user unit's command line starts the agent ----------------
dpkg-deb -x "$deb" "$work/root"
# The C++ runtime and libcurl are the system's shared ones, so Debian's fixes to them reach the agent.
needed=$(readelf -d "$work/root/usr/bin/corvane-print-bridge" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for lib in libstdc++.so.6 libcurl.so.4; do
  grep -qxF "$lib" <<<"$needed" || die "the agent does not link $lib: $(tr '\n' ' ' <<<"$needed")"
done
unit="$work/root/usr/lib/systemd/user/corvane-print-bridge.service"
desktop="$work/root/etc/xdg/autostart/corvane-print-bridge.desktop"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
exec_desktop=$(sed -n 's/^Exec=//p' "$desktop")
[[ "$exec_start" == /usr/bin/corvane-print-bridge ]] || die "ExecStart is '$exec_start'"
[[ "$exec_desktop" == "$exec_start" ]] || die "the autostart entry runs '$exec_desktop', the unit '$exec_start'"
grep -qx 'WantedBy=default.target' "$unit" || die "the unit is not wanted by the user's default.target"
if command -v systemd-analyze >/dev/null; then
  # Offline check of the unit's syntax; the program must exist at its path, so it is checked in
  # the throw-away root with the command adjusted.
  sed "s|^ExecStart=/|ExecStart=$work/root/|" "$unit" >"$work/corvane-print-bridge.service"
  systemd-analyze verify --man=no "$work/corvane-print-bridge.service" 2>"$work/verify.log" ||
    { cat "$work/verify.log" >&2; die "systemd-analyze verify rejects the unit"; }
fi

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port)
tls_port=$(free_port)
mkdir -p "$work/home"
read -r -a command <<<"$exec_start"
command[0]="$work/root${command[0]}"
# The unit's environment: a user's home, no certificate settings; free ports instead of the defaults.
env -i PATH=/usr/bin:/bin HOME="$work/home" LANG=C.UTF-8 CORVANE_AGENT_PORT="$port" CORVANE_AGENT_TLS_PORT="$tls_port" \
  CORVANE_CERT_URL="http://127.0.0.1:9/unreachable" CORVANE_SERVER_URL="http://127.0.0.1:9" \
  "${command[@]}" >"$work/agent.out" 2>"$work/agent.err" &
agent_pid=$!
health=
for _ in $(seq 1 100); do
  if health=$(curl -fsS --max-time 2 "http://127.0.0.1:$port/v1/health" 2>/dev/null); then break; fi
  kill -0 "$agent_pid" 2>/dev/null || die "the agent ended: $(cat "$work/agent.out" "$work/agent.err")"
  sleep 0.1
done
[[ -n "$health" ]] || die "no answer on /v1/health: $(cat "$work/agent.out" "$work/agent.err")"
grep -qx "Corvane Print Bridge v$(field Version)" "$work/agent.out" ||
  die "no start-up line with the package's version: $(cat "$work/agent.out")"
echo "test-deb: the unit's command line from the unpacked package answers /v1/health: $health"
echo "test-deb: passed"
