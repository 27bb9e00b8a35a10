#!/usr/bin/env bash
# Builds and runs the benchmarks: every case of the module's mixing pass beside
# the reference loop, then the ratio table; then the one-minute render against
# sox and ffmpeg when the renderer is built. Arguments go to the benchmark
# program (for example --benchmark_filter=stereo).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
echo "machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores" >&2
# One core throughout (the last, unless BENCH_CPU says otherwise): steadier figures.
cpu=${BENCH_CPU:-$(($(nproc) - 1))}
taskset -c "$cpu" build/release/bin/phaser_bench --benchmark_repetitions=5 --benchmark_min_time=0.2 \
  --benchmark_report_aggregates_only=true --benchmark_enable_random_interleaving=true "$@"
if [ $# -eq 0 ] && [ -x build/release/bin/phaser-render ]; then
  bench/run-end-to-end.sh build/release
  bench/run-parallel.sh build/release  # on all cores: against --jobs 1, sox and ffmpeg; speed against jobs
fi
if [ $# -eq 0 ] && [ -x build/release/bin/plugin_bench ]; then
  bench/run-plugin-hosts.sh build/release  # the plug-ins in lv2file and sox, and run() against the core
fi
