#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer (the module
# file included) and runs the whole test suite under them; any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  -h|--help) echo "usage: scripts/test-sanitize.sh   (build in build/sanitize, run every test)"; exit 0 ;;
  "") ;;
  *) echo "test-sanitize.sh: unknown argument '$1' (try --help)" >&2; exit 2 ;;
esac
scripts/install-deps.sh
echo "sanitize: configuring and building build/sanitize" >&2
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j "$(nproc)"
# The module file is loaded by the test programs: it must carry the instrumentation too.
module=build/sanitize/bin/phaser_filter.so
nm -D "$module" | grep -q ' U __asan_report' ||
  { echo "test-sanitize.sh: $module is not instrumented with AddressSanitizer" >&2; exit 1; }
ctest --preset sanitize -j "$(nproc)"
