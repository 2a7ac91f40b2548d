#!/usr/bin/env bash
# Installs what is missing, builds the agent and starts it in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF
cmake --build build --target corvane-print-bridge -j"$(nproc)"
exec build/corvane-print-bridge
