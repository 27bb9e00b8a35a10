#!/usr/bin/env bash
# Sets up what is missing, builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
ctest --preset release -j "$(nproc)"

# The fuzzer runs on one core for a fixed time: it runs beside the stages after it,
# its compiler installed first so that only one package install runs at a time.
scripts/install-deps.sh clang libclang-rt-14-dev
mkdir -p build
fuzz_log=build/fuzz-run.log
setsid scripts/test-fuzz.sh >"$fuzz_log" 2>&1 &  # a group of its own, stopped whole if a stage fails
fuzz=$!
trap 'kill -- -"$fuzz" 2>/dev/null || true' EXIT

scripts/test-docs.sh  # every example of README.md, docs/ and the manual page
scripts/test-web.sh  # the browser page in headless chromium
scripts/test-platforms.sh  # the 32-bit Linux and 32-bit Windows builds and their suites
scripts/test-sanitize.sh
scripts/test-tsan.sh  # the render engine and phaser-render under ThreadSanitizer

status=0
wait "$fuzz" || status=$?
trap - EXIT
cat "$fuzz_log"
((status == 0)) || { echo "run-tests: the fuzz run failed (its log: $fuzz_log)" >&2; exit "$status"; }
