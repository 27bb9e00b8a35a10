#!/usr/bin/env bash
# One minute of 44.1 kHz stereo, whole commands timed by hyperfine: our renderer
# on one thread through the module (bench/run-parallel.sh times it on all cores),
# sox's phaser and ffmpeg's aphaser on the same file, and beside them the
# module's processing alone (the benchmark program's one-minute case).
# Usage: bench/run-end-to-end.sh [BUILD_DIR]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
render=$build/bin/phaser-render
bench=$build/bin/phaser_bench
for program in "$render" "$bench"; do
  [ -x "$program" ] || { echo "run-end-to-end: $program is not built" >&2; exit 1; }
done

scripts/install-deps.sh sox ffmpeg hyperfine

source bench/minute_of_stereo.sh
time_commands \
  -n "phaser-render --jobs 1" "$render --quiet --jobs 1 $work/in.wav $work/out-ours.wav" \
  -n "sox phaser" "sox $work/in.wav $work/out-sox.wav phaser 0.8 0.74 3 0.4 2 -t" \
  -n "ffmpeg aphaser" "ffmpeg -nostdin -loglevel error -y -i $work/in.wav -af aphaser=speed=2 $work/out-ffmpeg.wav" \
  -n "sox copy (reading and writing only)" "sox $work/in.wav $work/out-copy.wav"
taskset -c "${BENCH_CPU:-$(($(nproc) - 1))}" "$bench" --benchmark_filter='render-60s' --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep '^One minute'
