#!/usr/bin/env bash
# Sets up what is missing, builds the module and its tools, and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release -DPHASER_BUILD_TESTS=OFF >/dev/null
cmake --build --preset release -j "$(nproc)"
build/release/bin/phaser-tables
