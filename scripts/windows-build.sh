#!/usr/bin/env bash
# Builds the agent for Windows from Linux: the static libraries and the document renderer of
# scripts/windows-deps.sh (built when the cache lacks them), then corvane-print-bridge.exe with the
# project's CMake and cmake/mingw-w64.cmake, and puts the renderer, pdftoppm.exe, beside it, where the
# agent looks for it. Both executables need only Windows' own DLLs.
#   scripts/windows-build.sh [BUILD_DIR] [--all] [-- CMAKE_ARGS...]     (default BUILD_DIR: build-windows)
# --all builds everything the folder holds (with -DCORVANE_BUILD_TESTS=ON, the unit tests, the Windows
# layer's tests and the stand-ins the Wine suites start); one build at a time per folder.
# Prints the executable's path as its last line.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=build-windows
all=
if (($#)) && [[ $1 != -- && $1 != --all ]]; then build=$1; shift; fi
if (($#)) && [[ $1 == --all ]]; then all=1; shift; fi
if (($#)) && [[ $1 == -- ]]; then shift; fi
build=$(realpath -m "$build")

die() {
  echo "windows-build: FAILED: $*" >&2
  exit 1
}

command -v x86_64-w64-mingw32-g++-posix >/dev/null ||
  die "x86_64-w64-mingw32-g++-posix not found: install g++-mingw-w64-x86-64-posix (scripts/install-deps.sh --test)"

prefixes=$("$root/scripts/windows-deps.sh" | tail -1) || die "the Windows dependencies could not be built"
IFS=: read -r network documents <<<"$prefixes"
[[ -d "$network" && -d "$documents" ]] || die "scripts/windows-deps.sh printed no prefixes ($prefixes)"

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
export CORVANE_WINDOWS_PREFIX="$prefixes"
start=$SECONDS
mkdir -p "$build"
exec {lock}>"$build/.build-lock"
flock "$lock"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCORVANE_WARNINGS_AS_ERRORS=ON "$@" \
  >"$build/configure.log" 2>&1 || { cat "$build/configure.log" >&2; die "configuring the Windows build failed"; }
targets=(--target corvane-print-bridge)
if [[ -n $all ]]; then
  targets=()
elif grep -q '^CORVANE_BUILD_TESTS:BOOL=ON$' "$build/CMakeCache.txt"; then
  # With the tests, also the agent with a short certificate refresh that the process tests start.
  targets+=(corvane-print-bridge-refresh-test)
fi
cmake --build "$build" -j"${CORVANE_JOBS:-$(nproc)}" ${targets[@]+"${targets[@]}"} >&2 || die "the Windows build failed"
exe="$build/corvane-print-bridge.exe"
[[ -f "$exe" ]] || die "$exe was not produced"
renderer="$build/pdftoppm.exe"
cp "$documents/bin/pdftoppm.exe" "$renderer"
# What the installer ships with it: licence texts and source packages.
rm -rf "$build/third-party"
cp -r "$documents/share/third-party" "$build/third-party"
# Nothing beside them but Windows' own DLLs: a MinGW runtime or dependency DLL would be missing on a
# user's machine.
own_dlls_only() {
  local dll imports
  mapfile -t imports < <(x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/^\s*DLL Name: //p')
  ((${#imports[@]})) || die "no import table in $1"
  for dll in "${imports[@]}"; do
    case "${dll,,}" in
      kernel32.dll | advapi32.dll | user32.dll | gdi32.dll | shell32.dll | ole32.dll | oleaut32.dll | \
      ws2_32.dll | mswsock.dll | crypt32.dll | bcrypt.dll | winspool.drv | msvcrt.dll | iphlpapi.dll | \
      secur32.dll | userenv.dll | comctl32.dll | api-ms-win-*.dll) ;;
      *) die "$1 imports $dll, which is not one of Windows' own DLLs" ;;
    esac
  done
  echo "${imports[*]}"
}
imports=$(own_dlls_only "$exe")
renderer_imports=$(own_dlls_only "$renderer")
echo "windows-build: built in $((SECONDS - start)) s, $(stat -c %s "$exe") bytes, importing only" \
  "Windows' own DLLs: $imports" >&2
echo "windows-build: the renderer beside it: $(stat -c %s "$renderer") bytes, importing $renderer_imports" >&2
echo "$exe"
