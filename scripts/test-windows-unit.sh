#!/usr/bin/env bash
# The unit tests (GoogleTest) cross-built for Windows with the agent's own libraries and run under
# Wine, in a throw-away prefix: the same test programs as the Linux build's, with GoogleTest built
# from the sources Debian's googletest package ships.
#   scripts/test-windows-unit.sh [--build-dir DIR]      (default: build/windows-agent)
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
  echo "test-windows-unit: FAILED: $*" >&2
  exit 1
}
for tool in wine wineserver ctest; do
  command -v "$tool" >/dev/null || die "$tool not found (scripts/install-deps.sh --test installs it)"
done

start=$SECONDS
"$root/scripts/windows-build.sh" "$build" --all -- -DCORVANE_BUILD_TESTS=ON >/dev/null ||
  die "building the agent and the unit tests for Windows failed"
echo "test-windows-unit: built in $((SECONDS - start)) s"

work=$(mktemp -d /tmp/corvane-wine-unit-XXXXXX)
source "$root/scripts/wine-env.sh"
cleanup() {
  wine_env_stop
  rm -rf "$work"
}
trap cleanup EXIT
wine_env_start "$work" || die "no Wine prefix"

# ctest lists each program's tests through Wine (CMAKE_CROSSCOMPILING_EMULATOR) and runs them there.
# Now and then a Wine process fails on its own: it stalls for good at its start or its end (seen: a
# test that printed its pass and never exited), or ends early without GoogleTest's verdict. A test
# that GoogleTest failed is a failure; the others run once more, and fail if they fail again.
if ctest --test-dir "$build" --output-on-failure --parallel 2 --timeout 180 -LE '^process$'; then
  echo "test-windows-unit: passed"
  exit 0
fi
log="$build/Testing/Temporary/LastTest.log"
[[ -s "$log" ]] || die "unit tests under Wine failed (above) and ctest left no log"
if awk '/^[0-9]+\/[0-9]+ Testing: / { failed = 0 }
        /^\[  FAILED  \]/ { failed = 1 }
        /^Test Failed\.$/ && failed { found = 1 }
        END { exit !found }' "$log"; then
  die "unit tests under Wine failed (above)"
fi
echo "test-windows-unit: the tests above ended without GoogleTest's verdict; running them once more"
ctest --test-dir "$build" --output-on-failure --timeout 180 --rerun-failed ||
  die "unit tests under Wine failed twice (above)"
echo "test-windows-unit: passed"
