#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite: unit tests, the agent
# process against a throw-away cupsd with real clients, the dashboard in Chromium, and the Windows
# layer under Wine, and a short run of each fuzz target; then the unit and process tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer, and the concurrent ones under ThreadSanitizer.
#
# The machine's cores are kept busy: while the plain build and its tests run, the Windows
# dependencies, the agent for Windows and the two instrumented builds are compiled beside them at a
# lower priority, filling the time the process tests spend waiting. Each stage's time is printed at
# the end (also in build/logs/stages), with the background builds' logs in build/logs.
set -euo pipefail
cd "$(dirname "$0")/.."
# Paths inside the checkout are hashed relative to it, so ccache serves a clone in another folder too.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
logs=$PWD/build/logs
mkdir -p "$logs"
stages=$logs/stages
: >"$stages"
began=$EPOCHSECONDS

# stage NAME COMMAND...: runs the command and notes when it started, how long it took and how it ended.
stage() {
  local name=$1 start=$EPOCHSECONDS rc=0
  shift
  echo "test: $name" >&2
  "$@" || rc=$?
  printf '%s\t%d\t%d\t%s\n' "$name" $((start - began)) $((EPOCHSECONDS - start)) \
    "$(if ((rc)); then echo "FAILED ($rc)"; else echo passed; fi)" >>"$stages"
  return "$rc"
}
# logged NAME COMMAND...: the command with its output in build/logs/NAME.log.
logged() {
  local name=$1
  shift
  "$@" >"$logs/$name.log" 2>&1 || { echo "test: $name failed; the end of $logs/$name.log:" >&2; tail -40 "$logs/$name.log" >&2; return 1; }
}

stage install scripts/install-deps.sh --test

# Beside the plain build and its tests, at a lower priority. The Windows tests in ctest wait for the
# folder this builds (scripts/windows-build.sh holds a lock on it), and find it built.
background() {
  stage windows-deps logged windows-deps scripts/windows-deps.sh &&
    stage windows-build logged windows-build scripts/windows-build.sh build/windows-agent --all -- -DCORVANE_BUILD_TESTS=ON
  local rc=$?
  stage asan-build logged asan-build scripts/sanitizer-build.sh asan || rc=1
  stage tsan-build logged tsan-build scripts/sanitizer-build.sh tsan || rc=1
  return "$rc"
}
# The background builds and every process they start run at a lower priority (set before any starts),
# in a process group of their own that an early end of this command stops.
set -m
(renice -n 10 -p "$BASHPID" >/dev/null && background) &
set +m
beside=$!
trap 'kill -- -$beside 2>/dev/null || true' EXIT

# The stages' times, and the result.
summary() {
  local status=$1 name start length result mark total
  echo
  echo "test: stages (start and length, minutes:seconds from the command's start; * ran beside the others)"
  sort -s -t$'\t' -k2,2n "$stages" | while IFS=$'\t' read -r name start length result; do
    case $name in windows-deps | windows-build | asan-build | tsan-build) mark='*' ;; *) mark=' ' ;; esac
    printf '  %s %-14s %3d:%02d  %3d:%02d  %s\n' "$mark" "$name" $((start / 60)) $((start % 60)) \
      $((length / 60)) $((length % 60)) "$result"
  done
  total=$((EPOCHSECONDS - began))
  printf '  total %d:%02d, %s\n' $((total / 60)) $((total % 60)) "$(if ((status)); then echo FAILED; else echo passed; fi)"
}

plain_build() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=ON -DCORVANE_WARNINGS_AS_ERRORS=ON >/dev/null &&
    cmake --build build -j"$(nproc)"
}
if ! stage build plain_build; then
  summary 1
  exit 1
fi
status=0
stage ctest ctest --test-dir build --output-on-failure --parallel 2 --timeout 900 || status=1
wait "$beside" || status=1
trap - EXIT
# A few seconds of each fuzz target over the code that reads outside input.
stage fuzz scripts/fuzz.sh all 5 --seed 1 || status=1
# Memory and thread errors that pass unnoticed in the plain build (build-asan, build-tsan).
stage asan-tests scripts/test-sanitizers.sh asan || status=1
stage tsan-tests scripts/test-sanitizers.sh tsan || status=1

# What the shipping checks did, passed or not: the Windows dependencies and the agent's link, the
# Windows layer and the agent under Wine, the installer under Wine, the Debian package.
grep -hE '^(windows-deps|windows-build|test-windows|test-windows-agent|test-windows-installer|test-deb): ' \
  build/Testing/Temporary/LastTest.log "$logs"/windows-*.log 2>/dev/null || true
summary "$status"
exit "$status"
