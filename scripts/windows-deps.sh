#!/usr/bin/env bash
# Builds the Windows agent's compiled dependencies, OpenSSL 3.0, nghttp2 (the library) and libcurl,
# as static libraries for x86_64-w64-mingw32 from Debian bookworm's source packages (Debian's patches
# applied) with Debian's MinGW-w64 toolchain, through ccache.
#   scripts/windows-deps.sh            prints the prefix as its last line
# The prefix lives outside the checkout, in a cache folder keyed by the three packages' versions, the
# toolchain's and the build recipe below, so every clone on this machine shares one build:
#   ${CORVANE_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/corvane/windows-deps}/<key>
# The sources come through an apt configuration of this script's own (a deb-src list and a lists
# folder in the cache), never through the system's apt sources. The archive keeps only the current
# version of a package, so the key follows what bookworm has today.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
triplet=x86_64-w64-mingw32
cache=${CORVANE_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/corvane/windows-deps}
mirror=${CORVANE_DEBIAN_MIRROR:-http://deb.debian.org/debian}
security_mirror=${CORVANE_DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
jobs=${CORVANE_JOBS:-$(nproc)}
# Where the agent's OpenSSL looks for its configuration, engines and modules when asked to. The agent
# never loads a configuration file and OpenSSL is built without engines and loadable modules, but a
# path without a drive letter would be on whatever drive is current, where any local user can make
# folders; this one is writable by administrators only.
win_ssl_dir='C:/Program Files/Corvane Print Bridge/ssl'

log() { echo "windows-deps: $*" >&2; }
die() {
  echo "windows-deps: FAILED: $*" >&2
  exit 1
}

for tool in "$triplet-gcc-posix:gcc-mingw-w64-x86-64-posix" "$triplet-ar:binutils-mingw-w64-x86-64" \
            cmake:cmake ninja:ninja-build make:make perl:perl dpkg-source:dpkg-dev ccache:ccache flock:util-linux; do
  command -v "${tool%%:*}" >/dev/null || die "${tool%%:*} not found: install ${tool#*:} (scripts/install-deps.sh --test)"
done
[[ -r /usr/share/keyrings/debian-archive-keyring.gpg ]] || die "the Debian archive keyring is missing (debian-archive-keyring)"

mkdir -p "$cache"
# One build at a time per cache: a second clone waits for the first and then reuses its prefix.
exec {lock}>"$cache/.lock"
flock "$lock"

# --- A private apt configuration for the source packages ---------------------------------------------
apt_dir="$cache/apt"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
cat >"$apt_dir/sources.list.d/bookworm-src.sources" <<EOF
Types: deb-src
URIs: $mirror
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: $security_mirror
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
apt_opts=(
  -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt_dir/sources.list.d"
  -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache"
  -o Dir::Etc::Preferences=/dev/null -o Dir::Etc::PreferencesParts=/dev/null
  -o APT::Get::List-Cleanup=false -o Acquire::Languages=none
)
# The cache is usually in a home folder that apt's download user (_apt) cannot enter; apt would then
# fall back to downloading as the caller anyway, with a warning each time.
if [[ $(id -u) -eq 0 ]]; then apt_opts+=(-o APT::Sandbox::User=root); fi

if ! apt-get "${apt_opts[@]}" -qq update 2>"$apt_dir/update.log"; then
  compgen -G "$apt_dir/lists/*Sources*" >/dev/null ||
    { cat "$apt_dir/update.log" >&2; die "could not read bookworm's source lists"; }
  log "could not refresh bookworm's source lists; using the ones from an earlier run"
fi

# Every version of a source package the lists know, newest first. The newest is not always there to
# fetch (a security update can be listed before its files reach the mirror), so the build takes the
# newest one that downloads.
source_versions() {
  local v sorted=() i
  while read -r v; do
    for ((i = 0; i < ${#sorted[@]}; i++)); do
      if dpkg --compare-versions "$v" gt "${sorted[i]}"; then break; fi
      [[ $v != "${sorted[i]}" ]] || continue 2
    done
    sorted=("${sorted[@]:0:i}" "$v" "${sorted[@]:i}")
  done < <(apt-cache "${apt_opts[@]}" showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p')
  printf '%s\n' "${sorted[@]}"
}
# Downloads (once: they are kept in the cache) a source package's files and prints the version.
declare -A version
sources="$cache/sources"
for pkg in openssl nghttp2 curl; do
  mapfile -t candidates < <(source_versions "$pkg")
  ((${#candidates[@]})) || die "no source package $pkg in bookworm's lists"
  for v in "${candidates[@]}"; do
    dir="$sources/$pkg/${v//[:]/_}"
    if [[ -f "$dir/.complete" ]]; then version[$pkg]=$v; break; fi
    rm -rf "$dir" && mkdir -p "$dir"
    if (cd "$dir" && apt-get "${apt_opts[@]}" -qq source --download-only --only-source "$pkg=$v" >fetch.log 2>&1); then
      touch "$dir/.complete"
      version[$pkg]=$v
      break
    fi
    log "$pkg $v is listed but could not be downloaded ($(grep -m1 '^E:' "$dir/fetch.log" || tail -1 "$dir/fetch.log")); trying an older one"
    rm -rf "$dir"
  done
  [[ -n ${version[$pkg]:-} ]] || die "no version of the source package $pkg could be downloaded"
done

# --- The recipes ----------------------------------------------------------------------------------
# Each runs in its unpacked source folder; $prefix is where the libraries end up, $stage what
# DESTDIR points at until the whole prefix is done, $toolchain the project's MinGW toolchain file.
build_openssl() {
  ./Configure mingw64 --cross-compile-prefix="$triplet-" CC=gcc-posix CXX=g++-posix \
    no-shared no-tests no-engine no-module --prefix="$prefix" --libdir=lib >configure.log 2>&1 ||
    { tail -30 configure.log >&2; return 1; }
  # The folders go on make's command line: --openssldir with a drive letter is taken as relative.
  local dirs=(OPENSSLDIR="$win_ssl_dir" ENGINESDIR="$win_ssl_dir/engines-3" MODULESDIR="$win_ssl_dir/modules")
  make -j"$jobs" "${dirs[@]}" build_libs >build.log 2>&1 || { tail -30 build.log >&2; return 1; }
  make "${dirs[@]}" DESTDIR="$stage" install_dev >install.log 2>&1 || { tail -30 install.log >&2; return 1; }
}

cmake_cross() {
  CORVANE_WINDOWS_PREFIX="$stage$prefix" PKG_CONFIG_LIBDIR="$stage$prefix/lib/pkgconfig" \
    cmake -S . -B build-mingw -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "$@" >configure.log 2>&1 ||
    { tail -40 configure.log >&2; return 1; }
  cmake --build build-mingw -j"$jobs" >build.log 2>&1 || { tail -40 build.log >&2; return 1; }
  DESTDIR="$stage" cmake --install build-mingw >install.log 2>&1 || { tail -30 install.log >&2; return 1; }
}

build_nghttp2() {
  # With MinGW, 1.52 finds both clock_gettime and GetTickCount64 and then fails to link time_now_sec.
  cmake_cross -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF \
    -DHAVE_CLOCK_GETTIME=0
}

build_curl() {
  # HTTP only over OpenSSL, nothing optional: the agent's client speaks HTTP/1.1 and brings its own
  # roots, so no nghttp2 and no compiled-in CA paths. Nor does libcurl's start-up load an OpenSSL
  # configuration file: the agent decides that (it never does on Windows).
  cmake_cross -DBUILD_CURL_EXE=OFF -DHTTP_ONLY=ON -DENABLE_MANUAL=OFF \
    -DCURL_USE_OPENSSL=ON -DOPENSSL_USE_STATIC_LIBS=ON -DOPENSSL_ROOT_DIR="$stage$prefix" \
    -DCURL_USE_SCHANNEL=OFF -DUSE_NGHTTP2=OFF -DCURL_DISABLE_LDAP=ON -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON
}

# --- The key --------------------------------------------------------------------------------------
toolchain_version="gcc $("$triplet-gcc-posix" -dumpfullversion) ($(dpkg-query -W -f='${Version}' gcc-mingw-w64-x86-64-posix 2>/dev/null || echo '?')), mingw-w64 $(dpkg-query -W -f='${Version}' mingw-w64-x86-64-dev 2>/dev/null || echo '?')"
# The recipes as bash prints them (comments left out), so that a changed option builds afresh.
recipe=$(declare -f build_openssl cmake_cross build_nghttp2 build_curl; echo "$win_ssl_dir")
key_text="openssl ${version[openssl]}
nghttp2 ${version[nghttp2]}
curl ${version[curl]}
toolchain $toolchain_version
recipe $(sha256sum <<<"$recipe" | cut -c1-16)"
key=$(sha256sum <<<"$key_text" | cut -c1-16)
prefix="$cache/$key"

if [[ -f "$prefix/.complete" ]]; then
  log "cached: $prefix ($(du -sh "$prefix" | cut -f1))"
  echo "$prefix"
  exit 0
fi

# --- Build ----------------------------------------------------------------------------------------
log "building into $prefix:"
sed 's/^/windows-deps:   /' <<<"$key_text" >&2
# A fixed work folder per key: the compiler sees the same paths each time, so ccache can serve a
# rebuild after an interrupted run.
work="$cache/build-$key"
stage="$work/stage"
toolchain="$root/cmake/mingw-w64.cmake"
rm -rf "$work"
mkdir -p "$work/ccache-bin"
ln -s "$(command -v ccache)" "$work/ccache-bin/$triplet-gcc-posix"
export CCACHE_BASEDIR="$work" CCACHE_NOHASHDIR=true
total_start=$SECONDS
for pkg in openssl nghttp2 curl; do
  start=$SECONDS
  # Unpacked with Debian's patches applied (the files' hashes were checked by apt against the archive's
  # signed lists).
  src="$work/src-$pkg"
  dsc=$(compgen -G "$sources/$pkg/${version[$pkg]//[:]/_}/*.dsc" | head -1)
  dpkg-source -x "$dsc" "$src" >"$work/unpack-$pkg.log" 2>&1 ||
    { cat "$work/unpack-$pkg.log" >&2; die "unpacking $dsc failed"; }
  fetched=$((SECONDS - start))
  # OpenSSL's make runs "$cross_compile_prefix$CC": ccache goes in front by name. The CMake builds
  # have it as their launcher, and must not find the compiler as that name.
  path=$PATH
  [[ $pkg != openssl ]] || path="$work/ccache-bin:$PATH"
  (cd "$src" && PATH="$path" "build_$pkg") || die "building $pkg ${version[$pkg]} failed (logs in $src)"
  log "$pkg ${version[$pkg]}: $((SECONDS - start)) s (of which unpacking $fetched s)"
done

# libcurl's pkg-config file and curl-config name the OpenSSL they were built against by its staged
# path: it is the prefix's own.
grep -rIl --exclude='*.a' -- "$stage" "$stage$prefix" | while read -r f; do sed -i "s|$stage||g" "$f"; done
# Nothing installed may point into the work folder, which goes away.
if grep -rIl --exclude='*.a' -- "$work" "$stage$prefix" >&2; then
  die "the files above name the work folder $work"
fi
[[ ! -e "$prefix" ]] || rm -rf "$prefix"
mv "$stage$prefix" "$prefix"
printf '%s\n' "$key_text" >"$prefix/key.txt"
touch "$prefix/.complete"
rm -rf "$work"
log "built in $((SECONDS - total_start)) s: $prefix ($(du -sh "$prefix" | cut -f1))"
echo "$prefix"
