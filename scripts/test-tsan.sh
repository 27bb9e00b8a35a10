#!/usr/bin/env bash
# Builds the render engine, phaser-render (the module file it loads included) and
# their tests with ThreadSanitizer and runs those tests; any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  -h|--help) echo "usage: scripts/test-tsan.sh   (build in build/tsan, run the engine's and the renderer's tests)"; exit 0 ;;
  "") ;;
  *) echo "test-tsan.sh: unknown argument '$1' (try --help)" >&2; exit 2 ;;
esac
scripts/install-deps.sh
echo "tsan: configuring and building build/tsan" >&2
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$(nproc)"
# The renderer's tests run the tool as a program: it must carry the instrumentation too.
# (grep reads all of nm's list: with -q it could close the pipe early and fail nm under pipefail.)
nm build/tsan/bin/phaser-render | grep ' U __tsan_func_entry' >/dev/null ||
  { echo "test-tsan.sh: build/tsan/bin/phaser-render is not instrumented with ThreadSanitizer" >&2; exit 1; }
ctest --preset tsan -j "$(nproc)"
