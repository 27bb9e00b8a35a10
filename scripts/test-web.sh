#!/usr/bin/env bash
# Builds the browser page (build/web/site) and runs its checks in headless
# chromium: the page against phaser-render bit for bit, its controls, its
# messages, and the screenshot (build/web/screenshot.png). The phaser-render they
# compare with is the release tree's (built here if it is not yet).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh emscripten chromium
# node and npm may come from elsewhere than Debian; install Debian's only if missing.
command -v node >/dev/null && command -v npm >/dev/null || scripts/install-deps.sh nodejs npm
[ -f build/release/CMakeCache.txt ] || cmake --preset release >/dev/null
cmake --build --preset release --target phaser-render -j "$(nproc)"
cmake --preset web >/dev/null
cmake --build --preset web -j "$(nproc)"
ctest --preset web
