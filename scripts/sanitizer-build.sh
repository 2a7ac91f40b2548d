#!/usr/bin/env bash
# Configures and builds an instrumented build folder; the one place that says how each is made.
#   build-asan  clang with AddressSanitizer + UndefinedBehaviorSanitizer and libFuzzer's coverage: the
#               unit tests, the agent the process tests start, and the fuzz targets, from one compile
#   build-tsan  clang with ThreadSanitizer
# -Werror stays with the plain build: instrumented code draws warnings of its own.
#   scripts/sanitizer-build.sh asan|tsan [TARGET...]     (default: everything in the folder)
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true

kind=${1:-}
case "$kind" in
  asan) dir=build-asan args=(-DCORVANE_SANITIZE=address,undefined -DCORVANE_BUILD_FUZZ=ON) ;;
  tsan) dir=build-tsan args=(-DCORVANE_SANITIZE=thread -DCORVANE_BUILD_FUZZ=OFF) ;;
  *) echo "usage: $0 asan|tsan [TARGET...]" >&2; exit 2 ;;
esac
shift
# A folder configured for another compiler (an older layout of these builds) starts afresh.
if [[ -f $dir/CMakeCache.txt ]] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-16$' "$dir/CMakeCache.txt"; then
  rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER=clang++-16 -DCORVANE_BUILD_TESTS=ON -DCORVANE_WARNINGS_AS_ERRORS=OFF "${args[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)" ${1:+--target "$@"}
