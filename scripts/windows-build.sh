#!/usr/bin/env bash
# Builds the agent for Windows from Linux: the static OpenSSL, nghttp2 and libcurl of
# scripts/windows-deps.sh (built when the cache lacks them), then corvane-print-bridge.exe with the
# project's CMake and cmake/mingw-w64.cmake. One executable that needs only Windows' own DLLs.
#   scripts/windows-build.sh [BUILD_DIR] [-- CMAKE_ARGS...]     (default BUILD_DIR: build-windows)
# Prints the executable's path as its last line.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=build-windows
if (($#)) && [[ $1 != -- ]]; then build=$1; shift; fi
if (($#)) && [[ $1 == -- ]]; then shift; fi
build=$(realpath -m "$build")

die() {
  echo "windows-build: FAILED: $*" >&2
  exit 1
}

command -v x86_64-w64-mingw32-g++-posix >/dev/null ||
  die "x86_64-w64-mingw32-g++-posix not found: install g++-mingw-w64-x86-64-posix (scripts/install-deps.sh --test)"

prefix=$("$root/scripts/windows-deps.sh" | tail -1) || die "the Windows dependencies could not be built"
[[ -d "$prefix" ]] || die "scripts/windows-deps.sh printed no prefix"

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
export CORVANE_WINDOWS_PREFIX="$prefix"
start=$SECONDS
mkdir -p "$build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCORVANE_WARNINGS_AS_ERRORS=ON "$@" \
  >"$build/configure.log" 2>&1 || { cat "$build/configure.log" >&2; die "configuring the Windows build failed"; }
targets=(corvane-print-bridge)
# With the tests, also the agent with a short certificate refresh that the process tests start.
if grep -q '^CORVANE_BUILD_TESTS:BOOL=ON$' "$build/CMakeCache.txt"; then targets+=(corvane-print-bridge-refresh-test); fi
cmake --build "$build" -j"${CORVANE_JOBS:-$(nproc)}" --target "${targets[@]}" >&2 || die "the Windows build failed"
exe="$build/corvane-print-bridge.exe"
[[ -f "$exe" ]] || die "$exe was not produced"
# Nothing beside it but Windows' own DLLs: a MinGW runtime or dependency DLL would be missing on a
# user's machine.
mapfile -t imports < <(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')
((${#imports[@]})) || die "no import table in $exe"
for dll in "${imports[@]}"; do
  case "${dll,,}" in
    kernel32.dll | advapi32.dll | user32.dll | gdi32.dll | shell32.dll | ole32.dll | oleaut32.dll | \
    ws2_32.dll | mswsock.dll | crypt32.dll | bcrypt.dll | winspool.drv | msvcrt.dll | iphlpapi.dll | \
    secur32.dll | userenv.dll | comctl32.dll | api-ms-win-*.dll) ;;
    *) die "$exe imports $dll, which is not one of Windows' own DLLs" ;;
  esac
done
echo "windows-build: built in $((SECONDS - start)) s, $(stat -c %s "$exe") bytes, importing only" \
  "Windows' own DLLs: ${imports[*]}" >&2
echo "$exe"
