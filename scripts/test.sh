#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite: unit tests, the agent
# process against a throw-away cupsd with real clients, the dashboard in Chromium, and the Windows
# layer under Wine, and a short run of each fuzz target; then the unit and process tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer, and the concurrent ones under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
# Paths inside the checkout are hashed relative to it, so ccache serves a clone in another folder too.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
scripts/install-deps.sh --test
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=ON -DCORVANE_WARNINGS_AS_ERRORS=ON
cmake --build build -j"$(nproc)"
status=0
ctest --test-dir build --output-on-failure --parallel 2 --timeout 900 || status=$?
# A few seconds of each fuzz target over the code that reads outside input (clang, build-fuzz).
scripts/fuzz.sh all 5 --seed 1 || status=$?
# Memory and thread errors that pass unnoticed in the plain build (build-asan, build-tsan).
scripts/test-sanitizers.sh all || status=$?
# What the shipping checks did, passed or not: the Windows dependencies and the agent's link, the
# Windows layer and the agent under Wine, the installer under Wine, the Debian package.
grep -hE '^(windows-deps|windows-build|test-windows|test-windows-agent|test-windows-installer|test-deb): ' build/Testing/Temporary/LastTest.log || true
exit "$status"
