#!/usr/bin/env bash
# The Python package against phaser-render and sox: one and ten minutes of 44.1 kHz
# float stereo through process() (in-process, jobs 1 and all cores) beside the core's own
# cost and phaser-render's whole-process time on the same file in memory (a RAM folder);
# four Python threads on four arrays against one; 200 three-second 16-bit stereo files
# through render_files on a local Dask cluster (one worker process per core) against
# `phaser-render IN... --output-dir` and a shell loop of sox's phaser. Writes the table
# (medians) as Markdown.
# Usage: python/bench/run-benchmark.sh [BUILD_DIR [OUT_DIR]]   (default build/release, out/bench-python)
# RUNS sets the runs per measurement (default 7).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
out=${2:-out/bench-python}
render=$build/bin/phaser-render
[ -x "$render" ] && [ -d "$build/python/phaser_filter" ] || { echo "run-benchmark: build $build first" >&2; exit 1; }
scripts/install-deps.sh sox hyperfine python3-distributed python3-soundfile
mkdir -p "$out"
runs=${RUNS:-7}
python=$(sed -n 's/^Python_EXECUTABLE:FILEPATH=//p' "$build/CMakeCache.txt")

work=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "run-benchmark: making 1 and 10 minutes of float stereo, 200 files of 3 s" >&2
sox -R -n -r 44100 -c 2 -b 32 -e floating-point "$work/1min.wav" synth 60 pinknoise gain -n -3
sox -R -n -r 44100 -c 2 -b 32 -e floating-point "$work/10min.wav" synth 600 pinknoise gain -n -3
mkdir "$work/files"
for i in $(seq -w 1 200); do
  sox -R -n -r 44100 -c 2 -b 16 "$work/files/take$i.wav" synth 3 pinknoise gain -n -3 &
  (( 10#$i % 16 == 0 )) && wait
done
wait

uptime >&2
PYTHONPATH=$build/python "$python" python/bench/bench.py "$work" "$build/bin/python_core_cost" "$runs" | tee "$out/python.txt"
hyperfine -N --style basic --warmup 1 --runs "$runs" --export-csv "$out/tools.csv" \
  --prepare "rm -rf $work/out-tools" \
  -n "phaser-render 1min jobs 1" "$render -q --jobs 1 $work/1min.wav $work/out-1.wav" \
  -n "phaser-render 1min jobs all" "$render -q $work/1min.wav $work/out-1.wav" \
  -n "phaser-render 10min jobs 1" "$render -q --jobs 1 $work/10min.wav $work/out-10.wav" \
  -n "phaser-render 10min jobs all" "$render -q $work/10min.wav $work/out-10.wav" \
  -n "phaser-render --output-dir" "$render -q $(echo "$work"/files/*.wav) --output-dir $work/out-tools" \
  -n "sox phaser loop" "bash -c 'mkdir -p $work/out-tools; for f in $work/files/*.wav; do sox \$f $work/out-tools/\${f##*/} phaser 0.8 0.74 3 0.4 2 -t; done'" >&2

ours() { awk -v n="$1" '{ v = $NF; $NF = ""; sub(/ $/, ""); if ($0 == n) print v }' "$out/python.txt"; }
theirs() { awk -F, -v n="$1" 'NR > 1 && $1 == n { print $4 }' "$out/tools.csv"; }
ms() { awk -v s="$1" 'BEGIN { printf "%.0f ms", s * 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
{
  echo "| Measurement | Python package | Against | Ratio |"
  echo "|---|---|---|---|"
  for length in 1min 10min; do
    echo "| \`process\` $length, jobs 1 | $(ms "$(ours "process $length jobs 1")") | core alone $(ms "$(ours "core $length")") | $(ratio "$(ours "process $length jobs 1")" "$(ours "core $length")") |"
    echo "| \`process\` $length, jobs 1 | $(ms "$(ours "process $length jobs 1")") | phaser-render --jobs 1 $(ms "$(theirs "phaser-render $length jobs 1")") | $(ratio "$(ours "process $length jobs 1")" "$(theirs "phaser-render $length jobs 1")") |"
    echo "| \`process\` $length, all cores | $(ms "$(ours "process $length jobs all")") | phaser-render $(ms "$(theirs "phaser-render $length jobs all")") | $(ratio "$(ours "process $length jobs all")" "$(theirs "phaser-render $length jobs all")") |"
  done
  one=$(ours "one thread, one array") four=$(ours "four threads, four arrays")
  echo "| four threads, four 1-min arrays | $(ms "$four") | one thread, one array $(ms "$one") | $(awk -v a="$one" -v b="$four" 'BEGIN { printf "%.2f× the work per second", 4 * a / b }') |"
  echo "| \`render_files\`, 200 × 3 s | $(ms "$(ours render_files)") | phaser-render --output-dir $(ms "$(theirs "phaser-render --output-dir")") | $(ratio "$(ours render_files)" "$(theirs "phaser-render --output-dir")") |"
  echo "| 200 Dask tasks that do nothing | $(ms "$(ours "empty tasks")") | phaser-render --output-dir $(ms "$(theirs "phaser-render --output-dir")") | $(ratio "$(ours "empty tasks")" "$(theirs "phaser-render --output-dir")") |"
  echo "| \`render_files\`, 200 × 3 s | $(ms "$(ours render_files)") | sox phaser, a shell loop $(ms "$(theirs "sox phaser loop")") | $(ratio "$(ours render_files)" "$(theirs "sox phaser loop")") |"
} | tee "$out/results.md"
