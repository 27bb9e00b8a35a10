#!/usr/bin/env bash
# Sets up what is missing, builds everything and runs the whole test suite.
# The stages run in three lanes side by side, so that the serial steps of one (its
# configuring, its links, a long last test, the wine prefix, the browser) leave no
# core idle: here the release build and suite, the documentation and the browser
# page; in the background the 32-bit builds and AddressSanitizer, and beside them
# ThreadSanitizer.
# The fuzzer runs beside them for its fixed time with the lanes niced below it, so
# that it has one whole core for all of that time. Any failing stage fails the run;
# the background jobs' logs are shown at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
mkdir -p build

# A job in the background in a process group of its own (job control on for the
# start alone), stopped whole if the run ends early; its output goes to its log. It
# stays in this session: a session of its own would be a scheduling group of its
# own under the kernel's autogroups, sharing the cores with the others as an equal
# whatever the nice values, and the fuzzer would not keep its core.
names=() pids=() logs=()
trap 'for pid in "${pids[@]}"; do kill -- -"$pid" 2>/dev/null || true; done' EXIT
start() {
  local name=$1 log=$2
  shift 2
  set -m
  "$@" >"$log" 2>&1 &
  set +m
  names+=("$name") pids+=($!) logs+=("$log")
}

start "the fuzz run" build/fuzz-run.log scripts/test-fuzz.sh
renice -n 10 -p $$ >/dev/null 2>&1 || true  # what starts from here on yields to the fuzzer
start "the 32-bit builds and AddressSanitizer" build/platforms-sanitize.log \
  bash -c 'scripts/test-platforms.sh && scripts/test-sanitize.sh'
start "ThreadSanitizer" build/tsan-run.log scripts/test-tsan.sh  # the render engine and phaser-render

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
ctest --preset release -j "$(nproc)"
scripts/test-docs.sh  # every example of README.md, docs/ and the manual page
scripts/test-web.sh  # the browser page in headless chromium, against the release phaser-render

failed=0
for i in "${!pids[@]}"; do
  status=0
  wait "${pids[i]}" || status=$?
  cat "${logs[i]}"
  if ((status != 0)); then
    echo "run-tests: ${names[i]} failed (status $status; its log: ${logs[i]})" >&2
    failed=$status
  fi
done
pids=()
((failed == 0)) || exit "$failed"
