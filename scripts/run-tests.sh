#!/usr/bin/env bash
# Sets up what is missing, builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
ctest --preset release -j "$(nproc)"
scripts/test-web.sh  # the browser page in headless chromium
scripts/test-platforms.sh  # the 32-bit Linux and 32-bit Windows builds and their suites
scripts/test-fuzz.sh
scripts/test-sanitize.sh
scripts/test-tsan.sh  # the render engine and phaser-render under ThreadSanitizer
