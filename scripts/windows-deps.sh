#!/usr/bin/env bash
# Builds what the Windows agent needs compiled, for x86_64-w64-mingw32 from Debian bookworm's source
# packages (Debian's patches applied) with Debian's MinGW-w64 toolchain, through ccache, in two sets:
#   network     OpenSSL 3.0, nghttp2 (the library) and libcurl, static libraries;
#   documents   zlib and libspng, static libraries for the agent's PNG reading and label writing, and
#               the document renderer: poppler's pdftoppm.exe (Splash only, poppler's own JPEG and
#               JPEG 2000 decoders, fonts from the Windows font folder) with freetype, linked
#               statically, and the licence texts and source package files it ships with
#               (share/third-party).
#   scripts/windows-deps.sh            prints the two prefixes, network:documents, as its last line
# Each set is a prefix of its own outside the checkout, in a cache folder keyed by its packages'
# versions, the toolchain's, cmake/mingw-w64.cmake and its build recipe below, so every clone on this
# machine shares one build and a change to one set never rebuilds the other:
#   ${CORVANE_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/corvane/windows-deps}/<key>
# Prefixes, work folders and source packages that no run has used for $keep_days days are removed.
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
keep_days=7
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
fetch() {
  local pkg=$1 v dir candidates
  mapfile -t candidates < <(source_versions "$pkg")
  ((${#candidates[@]})) || die "no source package $pkg in bookworm's lists"
  for v in "${candidates[@]}"; do
    dir="$sources/$pkg/${v//[:]/_}"
    if [[ -f "$dir/.complete" ]]; then
      version[$pkg]=$v
      touch "$dir/.complete"
      return 0
    fi
    rm -rf "$dir" && mkdir -p "$dir"
    if (cd "$dir" && apt-get "${apt_opts[@]}" -qq source --download-only --only-source "$pkg=$v" >fetch.log 2>&1); then
      touch "$dir/.complete"
      version[$pkg]=$v
      return 0
    fi
    log "$pkg $v is listed but could not be downloaded ($(grep -m1 '^E:' "$dir/fetch.log" || tail -1 "$dir/fetch.log")); trying an older one"
    rm -rf "$dir"
  done
  die "no version of the source package $pkg could be downloaded"
}
source_dir() { echo "$sources/$1/${version[$1]//[:]/_}"; }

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

# Extra arguments go to CMake's configure step, except those after "--target", which name what to
# build (everything when none).
cmake_cross() {
  local configure=() targets=()
  while (($#)); do
    if [[ $1 == --target ]]; then targets+=(--target "$2"); shift 2; else configure+=("$1"); shift; fi
  done
  CORVANE_WINDOWS_PREFIX="$stage$prefix" PKG_CONFIG_LIBDIR="$stage$prefix/lib/pkgconfig" \
    cmake -S . -B build-mingw -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "${configure[@]}" >configure.log 2>&1 ||
    { tail -40 configure.log >&2; return 1; }
  cmake --build build-mingw -j"$jobs" "${targets[@]}" >build.log 2>&1 || { tail -40 build.log >&2; return 1; }
}
cmake_cross_install() {
  cmake_cross "$@" || return 1
  DESTDIR="$stage" cmake --install build-mingw >install.log 2>&1 || { tail -30 install.log >&2; return 1; }
}

build_nghttp2() {
  # With MinGW, 1.52 finds both clock_gettime and GetTickCount64 and then fails to link time_now_sec.
  cmake_cross_install -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF \
    -DHAVE_CLOCK_GETTIME=0
}

build_curl() {
  # HTTP only over OpenSSL, nothing optional: the agent's client speaks HTTP/1.1 and brings its own
  # roots, so no nghttp2 and no compiled-in CA paths. Nor does libcurl's start-up load an OpenSSL
  # configuration file: the agent decides that (it never does on Windows).
  cmake_cross_install -DBUILD_CURL_EXE=OFF -DHTTP_ONLY=ON -DENABLE_MANUAL=OFF \
    -DCURL_USE_OPENSSL=ON -DOPENSSL_USE_STATIC_LIBS=ON -DOPENSSL_ROOT_DIR="$stage$prefix" \
    -DCURL_USE_SCHANNEL=OFF -DUSE_NGHTTP2=OFF -DCURL_DISABLE_LDAP=ON -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON
}

build_zlib() {
  # zlib's own configure (Debian's source leaves out its win32 makefiles): the plain static libz.a
  # and zlib.pc that every finder looks for.
  CHOST=$triplet CC="ccache $triplet-gcc-posix" ./configure --static --prefix="$prefix" >configure.log 2>&1 ||
    { tail -30 configure.log >&2; return 1; }
  make -j"$jobs" libz.a >build.log 2>&1 || { tail -30 build.log >&2; return 1; }
  make DESTDIR="$stage" install >install.log 2>&1 || { tail -30 install.log >&2; return 1; }
}

build_libspng() {
  # Only the static library is built and installed. Its CMake file cannot leave the shared one out
  # of the configuration, and names both by the file names below: as Debian's own package names
  # them (spng.pc, -lspng) is how the agent finds it. The prefix holds the static library only, so
  # its spng.h says so itself: without SPNG_STATIC it declares DLL imports.
  cmake_cross -DSPNG_SHARED=ON -DSPNG_STATIC=ON -DBUILD_EXAMPLES=OFF --target spng_static || return 1
  install -D -m644 build-mingw/libspng_static.a "$stage$prefix/lib/libspng.a" &&
    install -D -m644 spng/spng.h "$stage$prefix/include/spng.h" &&
    sed -i '1i #ifndef SPNG_STATIC\n#define SPNG_STATIC\n#endif' "$stage$prefix/include/spng.h" || return 1
  printf '%s\n' "prefix=$prefix" 'libdir=${prefix}/lib' 'includedir=${prefix}/include' '' \
    'Name: spng' 'Description: PNG decoding and encoding library' "Version: ${version[libspng]%-*}" \
    'Requires.private: zlib' 'Libs: -L${libdir} -lspng' 'Libs.private: -lz' \
    'Cflags: -I${includedir} -DSPNG_STATIC' >"$stage$prefix/lib/pkgconfig/spng.pc"
}

build_freetype() {
  # Nothing from outside: fonts come to it from poppler, and compressed font files are read with its
  # own copy of zlib's inflate.
  cmake_cross_install -DFT_DISABLE_ZLIB=ON -DFT_DISABLE_BZIP2=ON -DFT_DISABLE_PNG=ON \
    -DFT_DISABLE_HARFBUZZ=ON -DFT_DISABLE_BROTLI=ON
}

build_poppler() {
  # Splash and the command-line renderer only. Its own DCT (JPEG) and JPX (JPEG 2000) decoders,
  # no colour management and no libpng, libtiff or libjpeg: pdftoppm then writes PNM only, which is
  # what the agent reads. Fonts come from the Windows font folder; with ENABLE_RELOCATABLE the data
  # folders are looked up beside the executable instead of at a build path, which on Windows would
  # name a folder on the current drive; should that lookup fail, the folder it falls back to is one
  # that only administrators can write to, as OpenSSL's.
  local none=()
  for p in JPEG PNG TIFF NSS3 Cairo LCMS2 CURL Boost Fontconfig GLIB GTK Qt5Core Qt6 OpenJPEG ZLIB ECM; do
    none+=(-DCMAKE_DISABLE_FIND_PACKAGE_$p=ON)
  done
  cmake_cross "${none[@]}" -DENABLE_UTILS=ON -DENABLE_CPP=OFF -DENABLE_GLIB=OFF -DENABLE_GOBJECT_INTROSPECTION=OFF \
    -DENABLE_GTK_DOC=OFF -DENABLE_QT5=OFF -DENABLE_QT6=OFF -DENABLE_BOOST=OFF -DENABLE_LIBCURL=OFF \
    -DENABLE_ZLIB=OFF -DENABLE_CMS=none -DENABLE_DCTDECODER=unmaintained -DENABLE_LIBOPENJPEG=unmaintained \
    -DENABLE_UNSTABLE_API_ABI_HEADERS=OFF -DFONT_CONFIGURATION=win32 \
    -DENABLE_RELOCATABLE=ON -DPOPPLER_DATADIR="${win_ssl_dir%/*}/poppler" -DRUN_GPERF_IF_PRESENT=OFF -DBUILD_GTK_TESTS=OFF -DBUILD_QT5_TESTS=OFF \
    -DBUILD_QT6_TESTS=OFF -DBUILD_CPP_TESTS=OFF -DBUILD_MANUAL_TESTS=OFF \
    --target pdftoppm || return 1
  install -D -m755 build-mingw/utils/pdftoppm.exe "$stage$prefix/bin/pdftoppm.exe" &&
    "$triplet-strip" "$stage$prefix/bin/pdftoppm.exe"
}

# The licence texts and Debian source package files of what pdftoppm.exe and the agent's PNG reading
# are built from, as the installer ships them.
third_party() {
  local dir="$stage$prefix/share/third-party" pkg
  for pkg in poppler freetype libspng zlib; do
    mkdir -p "$dir/$pkg" &&
      cp "$(source_dir "$pkg")"/*.dsc "$(source_dir "$pkg")"/*.tar.* "$dir/$pkg/" &&
      cp "$work/src-$pkg/debian/copyright" "$dir/$pkg/copyright" || return 1
  done
  cp "$work/src-poppler/COPYING" "$work/src-poppler/COPYING3" "$dir/poppler/" &&
    cp "$work/src-freetype/LICENSE.TXT" "$work/src-freetype/docs/FTL.TXT" "$work/src-freetype/docs/GPLv2.TXT" \
      "$dir/freetype/" &&
    cp "$work/src-libspng/LICENSE" "$dir/libspng/" &&
    cp "$work/src-zlib/LICENSE" "$dir/zlib/"
}

# --- The sets -------------------------------------------------------------------------------------
toolchain="$root/cmake/mingw-w64.cmake"
toolchain_version="gcc $("$triplet-gcc-posix" -dumpfullversion) ($(dpkg-query -W -f='${Version}' gcc-mingw-w64-x86-64-posix 2>/dev/null || echo '?')), mingw-w64 $(dpkg-query -W -f='${Version}' mingw-w64-x86-64-dev 2>/dev/null || echo '?')"
toolchain_file=$(sha256sum "$toolchain" | cut -c1-16)

# Builds one set (name, then its packages in build order) unless its prefix is cached; sets $prefix.
build_set() {
  local set=$1 pkg start fetched path f
  shift
  local pkgs=("$@")
  for pkg in "${pkgs[@]}"; do fetch "$pkg"; done
  # The recipes as bash prints them (comments left out), so that a changed option builds afresh.
  local recipe key_text key
  recipe=$(declare -f cmake_cross cmake_cross_install "${pkgs[@]/#/build_}"
           if [[ $set == documents ]]; then declare -f third_party; else echo "$win_ssl_dir"; fi)
  key_text="set $set"
  for pkg in "${pkgs[@]}"; do key_text+=$'\n'"$pkg ${version[$pkg]}"; done
  key_text+="
toolchain $toolchain_version
toolchain file $toolchain_file
recipe $(sha256sum <<<"$recipe" | cut -c1-16)"
  key=$(sha256sum <<<"$key_text" | cut -c1-16)
  prefix="$cache/$key"
  if [[ -f "$prefix/.complete" ]]; then
    touch "$prefix/.complete"
    log "cached: $set $prefix ($(du -sh "$prefix" | cut -f1))"
    return 0
  fi

  log "building $set into $prefix:"
  sed 's/^/windows-deps:   /' <<<"$key_text" >&2
  # A fixed work folder per key: the compiler sees the same paths each time, so ccache can serve a
  # rebuild after an interrupted run.
  work="$cache/build-$key"
  # Each set is built for a fixed install prefix and moved to its own afterwards: no compiler command
  # then names the key, and ccache serves a rebuild under a new key (another recipe, another
  # toolchain file) as long as the sources and options are the same.
  local final=$prefix fixed=/corvane-windows-$set
  prefix=$fixed
  stage="$work/stage"
  rm -rf "$work"
  mkdir -p "$work/ccache-bin"
  ln -s "$(command -v ccache)" "$work/ccache-bin/$triplet-gcc-posix"
  export CCACHE_BASEDIR="$work" CCACHE_NOHASHDIR=true
  local set_start=$SECONDS
  for pkg in "${pkgs[@]}"; do
    start=$SECONDS
    # Unpacked with Debian's patches applied (the files' hashes were checked by apt against the
    # archive's signed lists).
    local src="$work/src-$pkg" dsc
    dsc=$(compgen -G "$(source_dir "$pkg")/*.dsc" | head -1)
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
  if [[ $set == documents ]]; then third_party || die "gathering the licence texts and source packages failed"; fi

  # Files that name the staged path (libcurl's pkg-config file and curl-config name the OpenSSL they
  # were built against by it) or the fixed prefix get the prefix's own. grep finding nothing is fine.
  local named
  named=$(grep -rIl --exclude='*.a' --exclude-dir=third-party -e "$stage" -e "$fixed" "$stage$prefix") ||
    (($? == 1)) || die "could not search $stage$prefix"
  while read -r f; do
    [[ -z $f ]] || sed -i -e "s|$stage||g" -e "s|$fixed|$final|g" "$f"
  done <<<"$named"
  # Nothing installed may point into the work folder, which goes away.
  if grep -rIl --exclude='*.a' --exclude-dir=third-party -- "$work" "$stage$prefix" >&2; then
    die "the files above name the work folder $work"
  fi
  [[ ! -e "$final" ]] || rm -rf "$final"
  mv "$stage$prefix" "$final"
  prefix=$final
  printf '%s\n' "$key_text" >"$prefix/key.txt"
  touch "$prefix/.complete"
  rm -rf "$work"
  log "built $set in $((SECONDS - set_start)) s: $prefix ($(du -sh "$prefix" | cut -f1))"
}

build_set network openssl nghttp2 curl
network=$prefix
build_set documents zlib libspng freetype poppler
documents=$prefix
[[ -x "$documents/bin/pdftoppm.exe" ]] || die "no pdftoppm.exe in $documents"

# What no run has used for a while: prefixes and work folders of older keys (a restored CI cache
# brings them along) and source packages of older versions. A prefix's mark is touched at each use.
unused() { [[ -z $(find "$1" -maxdepth 0 -newermt "-$keep_days days") ]]; }
for old in "$cache"/*/; do
  old=${old%/}
  [[ ${old##*/} =~ ^(build-)?[0-9a-f]{16}$ && $old != "$network" && $old != "$documents" ]] || continue
  mark=$old/.complete
  [[ -e $mark ]] || mark=$old
  if unused "$mark"; then
    log "removing $old, unused for $keep_days days"
    rm -rf "$old"
  fi
done
for mark in "$sources"/*/*/.complete; do
  if [[ -e $mark ]] && unused "$mark"; then
    log "removing the source package ${mark%/.complete}, unused for $keep_days days"
    rm -rf "${mark%/.complete}"
  fi
done
echo "$network:$documents"
