#!/usr/bin/env bash
# The browser page's cost against the native core: one minute of 44.1 kHz stereo
# through window.phaser.render in headless chromium, through the WebAssembly
# exports alone, and through the same loop compiled natively; ns per value, and
# checksums of the output bits, which must agree.
#   bench/run-web-benchmark.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
scripts/install-deps.sh emscripten chromium
cmake --preset web >/dev/null
cmake --build --preset web -j "$(nproc)" >/dev/null
cmake --build --preset web -j "$(nproc)" --target core_loop_bench >/dev/null
taskset -c 2 build/web/bin/core_loop_bench "$seconds"
node bench/web_bench.mjs build/web/site "$seconds"
