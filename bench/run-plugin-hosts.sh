#!/usr/bin/env bash
# The plug-ins in their hosts, one minute of 44.1 kHz 16-bit stereo, whole
# commands timed by hyperfine: our LV2 plug-in against Calf's Phaser through
# lv2file, and our LADSPA plug-in against swh's LFO Phaser (one instance per
# channel) through sox; then run() against the core loop (plugin_bench).
# Usage: bench/run-plugin-hosts.sh [BUILD_DIR]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  -h|--help) sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
esac
build=${1:-build/release}
lv2_dir=$build/lv2
ladspa_dir=$build/ladspa
[ -f "$lv2_dir/phaser-filter.lv2/manifest.ttl" ] && [ -f "$ladspa_dir/phaser_filter_ladspa.so" ] ||
  { echo "run-plugin-hosts: the plug-ins are not built in $build (PHASER_BUILD_PLUGINS)" >&2; exit 1; }

scripts/install-deps.sh sox lv2file calf-plugins swh-plugins hyperfine

export LV2_PATH=$PWD/$lv2_dir:/usr/lib/lv2 LADSPA_PATH=$PWD/$ladspa_dir:/usr/lib/ladspa
source bench/minute_of_stereo.sh
time_commands \
  -n "lv2file, Phaser Filter (stereo)" \
  "lv2file --ignore-clipping -i $work/in.wav -o $work/out-ours-lv2.wav urn:phaser-filter:stereo" \
  -n "lv2file, Calf Phaser" \
  "lv2file --ignore-clipping -i $work/in.wav -o $work/out-calf.wav http://calf.sourceforge.net/plugins/Phaser" \
  -n "sox ladspa, Phaser Filter (stereo)" \
  "sox $work/in.wav $work/out-ours-sox.wav ladspa phaser_filter_ladspa phaser_filter_stereo 0.8 2 4 200 0.8" \
  -n "sox ladspa, swh LFO Phaser (one per channel)" \
  "sox $work/in.wav $work/out-swh.wav ladspa -r phasers_1217 lfoPhaser" \
  -n "sox copy (reading and writing only)" "sox $work/in.wav $work/out-copy.wav"

if [ -x "$build/bin/plugin_bench" ]; then
  taskset -c "${BENCH_CPU:-$(($(nproc) - 1))}" "$build/bin/plugin_bench" --benchmark_repetitions=5 \
    --benchmark_min_time=0.2 --benchmark_report_aggregates_only=true --benchmark_enable_random_interleaving=true |
    sed -n '/^| Case/,$p'
fi
