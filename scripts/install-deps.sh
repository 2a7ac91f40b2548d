#!/usr/bin/env bash
# Installs what building, running and testing the agent needs on Debian 12.
# Idempotent: packages already present are left alone, and apt is only asked when something is missing.
#   scripts/install-deps.sh          build and run
#   scripts/install-deps.sh --demo   also what scripts/demo.sh runs (a private CUPS scheduler, the
#                                    stand-in hosted service, curl)
#   scripts/install-deps.sh --test   also everything the test suite uses
set -euo pipefail

build_pkgs=(
  g++ cmake ninja-build pkg-config ccache
  libboost1.81-dev libssl-dev libnghttp2-dev libcurl4-openssl-dev nlohmann-json3-dev libcups2-dev
  ca-certificates  # the public roots the HTTP client trusts (read at run time; compiled into Windows builds)
  # The Linux tray's headers; the library itself is loaded at run time, and only with a display.
  libayatana-appindicator3-dev
  # Documents: PNG read in the agent (libspng), ZPL's zlib data; PDF pages rendered by poppler's
  # pdftoppm, a separate program the agent runs (never linked).
  libspng-dev zlib1g-dev poppler-utils
)
# The demo makes its label PDF with reportlab.
demo_pkgs=(python3 curl openssl cups-daemon cups-client cups-core-drivers python3-reportlab)
test_pkgs=(
  "${demo_pkgs[@]}"
  libgtest-dev libgmock-dev nghttp2-client
  # Document tests: label PDFs and PNGs made by the tests (reportlab, Pillow), barcodes read back
  # (zbarimg).
  python3-pil zbar-tools
  chromium nodejs
  # Fuzz targets: libFuzzer and the sanitizer runtimes come with clang's compiler-rt (scripts/fuzz.sh).
  # clang 16: 14, the default, lacks what libstdc++ 12's std::source_location needs.
  clang-16 libclang-rt-16-dev
  # The Windows layer, cross-built and run under Wine (scripts/test-windows.sh); the agent for Windows
  # with OpenSSL, nghttp2 and libcurl built from Debian's source packages (scripts/windows-deps.sh:
  # apt-get source needs dpkg-dev, below, and the archive's keyring; OpenSSL's build needs make and perl).
  g++-mingw-w64-x86-64-posix wine wine64 googletest debian-archive-keyring make perl
  # Tray tests on a throw-away X desktop: the server, an XEmbed tray host, clicks and screenshots.
  xvfb trayer xdotool imagemagick
  # The Windows installer (makensis, tested under Wine) and the Debian package (CPack, lintian).
  nsis dpkg-dev lintian
  # npm: Debian's, unless the installed Node.js already brings one (the NodeSource build does, and
  # conflicts with Debian's npm).
  $(command -v npm >/dev/null || echo npm)
)

want=("${build_pkgs[@]}")
case "${1:-}" in
  --demo) want+=("${demo_pkgs[@]}") ;;
  --test) want+=("${test_pkgs[@]}") ;;
esac

# One query for all of them: a query per package costs seconds on a busy machine.
installed=" $(dpkg-query -W -f='${Package} ${Status}\n' "${want[@]}" 2>/dev/null |
  awk '$2 " " $3 " " $4 == "install ok installed" { printf "%s ", $1 }' || true) "
missing=()
for p in "${want[@]}"; do
  [[ $installed == *" $p "* ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
