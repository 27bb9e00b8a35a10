#!/usr/bin/env bash
# phaser-render on all cores against itself on one and against sox and ffmpeg,
# whole commands timed side by side by hyperfine on 44.1 kHz 16-bit stereo pink
# noise: a tenth of a second (the fixed cost of a run), one minute, ten minutes, the worst settings for the parallel render
# (feedback 1; mostly digital silence), ten minutes of FLAC into FLAC and WAV,
# the spectrogram's cost, ten minutes of each file type (and as float) against `cp` of it, the
# peak memory, and the speed for 1, 2, 4, 8 and all jobs. Writes the tables
# (medians) as Markdown and the speed plot as a PNG.
# Usage: bench/run-parallel.sh [BUILD_DIR [OUT_DIR]]   (default build/release, out/bench-parallel)
# RUNS sets hyperfine's runs per command (default 10; 5 for the ten-minute file).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
out=${2:-out/bench-parallel}
render=$build/bin/phaser-render
[ -x "$render" ] || { echo "run-parallel: $render is not built" >&2; exit 1; }
scripts/install-deps.sh sox ffmpeg hyperfine gnuplot-nox
mkdir -p "$out"
runs=${RUNS:-10}
cores=$(nproc)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "run-parallel: making 0.1 s, 1 and 10 minutes of pink noise, and 1 minute that is mostly silence" >&2
sox -R -n -r 44100 -c 2 -b 16 "$work/short.wav" synth 0.1 pinknoise gain -n -3
sox -R -n -r 44100 -c 2 -b 16 "$work/1min.wav" synth 60 pinknoise gain -n -3
sox -R -n -r 44100 -c 2 -b 16 "$work/10min.wav" synth 600 pinknoise gain -n -3
sox -R -D -n -r 44100 -c 2 -b 16 "$work/quiet.wav" synth 5 pinknoise gain -n -3 pad 0 55  # no dither: digital silence
types=(wav aiff au caf w64 flac)
for t in "${types[@]:1}"; do sox "$work/10min.wav" "$work/10min.$t"; done

# Each run writes a new file: replacing one costs some tools more than others.
time_commands() {  # NAME RUNS hyperfine-arguments...
  local name=$1 n=$2
  shift 2
  hyperfine -N --style basic --warmup 1 --runs "$n" --export-csv "$out/$name.csv" \
    --prepare "find $work -maxdepth 1 -name 'out-*' -delete" "$@" >&2
}
median() {  # CSV NAME: the median seconds of that command
  awk -F, -v name="$2" 'NR > 1 && $1 == name { print $4 }' "$1"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
ms() { awk -v s="$1" 'BEGIN { printf "%.0f", s * 1000 }'; }

uptime >&2
time_commands short "$((3 * runs))" \
  -n "phaser-render" "$render --quiet $work/short.wav $work/out-ours.wav" \
  -n "phaser-render --jobs 1" "$render --quiet --jobs 1 $work/short.wav $work/out-serial.wav" \
  -n "sox phaser" "sox $work/short.wav $work/out-sox.wav phaser 0.8 0.74 3 0.4 2 -t" \
  -n "ffmpeg aphaser" "ffmpeg -nostdin -loglevel error -y -i $work/short.wav -af aphaser $work/out-ffmpeg.wav"
time_commands one-minute "$runs" \
  -n "phaser-render" "$render --quiet $work/1min.wav $work/out-ours.wav" \
  -n "phaser-render --jobs 1" "$render --quiet --jobs 1 $work/1min.wav $work/out-serial.wav" \
  -n "sox phaser" "sox $work/1min.wav $work/out-sox.wav phaser 0.8 0.74 3 0.4 2 -t" \
  -n "ffmpeg aphaser" "ffmpeg -nostdin -loglevel error -y -i $work/1min.wav -af aphaser $work/out-ffmpeg.wav"
time_commands ten-minutes "${RUNS:-5}" \
  -n "phaser-render" "$render --quiet $work/10min.wav $work/out-ours.wav" \
  -n "phaser-render --jobs 1" "$render --quiet --jobs 1 $work/10min.wav $work/out-serial.wav" \
  -n "sox phaser" "sox $work/10min.wav $work/out-sox.wav phaser 0.8 0.74 3 0.4 2 -t" \
  -n "ffmpeg aphaser" "ffmpeg -nostdin -loglevel error -y -i $work/10min.wav -af aphaser $work/out-ffmpeg.wav"
time_commands worst "$runs" \
  -n "feedback 1" "$render --quiet --feedback 1 $work/1min.wav $work/out-ours.wav" \
  -n "feedback 1 (jobs 1)" "$render --quiet --jobs 1 --feedback 1 $work/1min.wav $work/out-serial.wav" \
  -n "mostly silence" "$render --quiet $work/quiet.wav $work/out-ours.wav" \
  -n "mostly silence (jobs 1)" "$render --quiet --jobs 1 $work/quiet.wav $work/out-serial.wav"
time_commands flac "${RUNS:-5}" \
  -n "phaser-render" "$render --quiet $work/10min.flac $work/out-ours.flac" \
  -n "phaser-render --jobs 1" "$render --quiet --jobs 1 $work/10min.flac $work/out-serial.flac" \
  -n "sox phaser" "sox $work/10min.flac $work/out-sox.flac phaser 0.8 0.74 3 0.4 2 -t" \
  -n "ffmpeg aphaser" "ffmpeg -nostdin -loglevel error -y -i $work/10min.flac -af aphaser $work/out-ffmpeg.flac" \
  -n "into WAV" "$render --quiet $work/10min.flac $work/out-ours.wav"
time_commands spectrogram "${RUNS:-5}" \
  -n "without" "$render --quiet $work/10min.wav $work/out-ours.wav" \
  -n "with --spectrogram" "$render --quiet --spectrogram $work/out-ours.png $work/10min.wav $work/out-ours.wav"
type_runs=()
for t in "${types[@]}"; do
  type_runs+=(-n "$t" "$render --quiet $work/10min.$t $work/out-ours.$t" -n "cp $t" "cp $work/10min.$t $work/out-cp.$t")
  [ "$t" = flac ] || type_runs+=(-n "$t float" "$render --quiet --format float $work/10min.$t $work/out-float.$t")
done
time_commands types "${RUNS:-5}" "${type_runs[@]}"
peak_kb() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
peak_wav=$(peak_kb "$render" --quiet "$work/10min.wav" "$work/out-peak.wav")
peak_flac=$(peak_kb "$render" --quiet "$work/10min.flac" "$work/out-peak.flac")
job_list=1,2,4,8
((cores > 8)) && job_list+=",$cores"
time_commands jobs "${RUNS:-5}" -L jobs "$job_list" \
  -n "jobs {jobs}" "$render --quiet --jobs {jobs} $work/10min.wav $work/out-ours.wav"

short=$out/short.csv one=$out/one-minute.csv ten=$out/ten-minutes.csv worst=$out/worst.csv flac=$out/flac.csv
spectro=$out/spectrogram.csv typed=$out/types.csv
ours1=$(median "$one" phaser-render) sox1=$(median "$one" "sox phaser") ff1=$(median "$one" "ffmpeg aphaser")
fastest1=$(awk -v a="$sox1" -v b="$ff1" 'BEGIN { print a < b ? a : b }')
ours10=$(median "$ten" phaser-render) ff10=$(median "$ten" "ffmpeg aphaser") serial10=$(median "$ten" "phaser-render --jobs 1")
{
  echo "Medians on $(lscpu | sed -n 's/^Model name: *//p'), $cores cores; load before: $(uptime | sed 's/.*load average: //')"
  echo
  echo "| Input | phaser-render | --jobs 1 | sox phaser | ffmpeg aphaser |"
  echo "|---|---|---|---|---|"
  for f in "$short:0.1 s" "$one:one minute" "$ten:ten minutes"; do
    csv=${f%%:*}
    echo "| ${f#*:} | $(ms "$(median "$csv" phaser-render)") ms | $(ms "$(median "$csv" "phaser-render --jobs 1")") ms |" \
      "$(ms "$(median "$csv" "sox phaser")") ms | $(ms "$(median "$csv" "ffmpeg aphaser")") ms |"
  done
  echo
  echo "| Goal | Measured |"
  echo "|---|---|"
  echo "| ten minutes: 11x faster than --jobs 1 | $(ratio "$serial10" "$ours10")x |"
  echo "| ten minutes: 3x faster than ffmpeg's aphaser | $(ratio "$ff10" "$ours10")x |"
  echo "| one minute: 5x faster than the faster of sox and ffmpeg | $(ratio "$fastest1" "$ours1")x |"
  echo "| ten minutes FLAC to FLAC: 5x faster than ffmpeg's aphaser | $(ratio "$(median "$flac" "ffmpeg aphaser")" "$(median "$flac" phaser-render)")x |"
  echo "| ten minutes FLAC to FLAC: 6x faster than --jobs 1 | $(ratio "$(median "$flac" "phaser-render --jobs 1")" "$(median "$flac" phaser-render)")x |"
  echo "| --spectrogram: at most 1.15x the time without | $(ratio "$(median "$spectro" "with --spectrogram")" "$(median "$spectro" without)")x |"
  echo "| feedback 1: at most 1.1x the time of --jobs 1 | $(ratio "$(median "$worst" "feedback 1")" "$(median "$worst" "feedback 1 (jobs 1)")")x |"
  echo "| mostly silence: at most 1.1x the time of --jobs 1 | $(ratio "$(median "$worst" "mostly silence")" "$(median "$worst" "mostly silence (jobs 1)")")x |"
  echo
  echo "| Ten minutes | phaser-render | --jobs 1 | sox phaser | ffmpeg aphaser |"
  echo "|---|---|---|---|---|"
  echo "| FLAC to FLAC | $(ms "$(median "$flac" phaser-render)") ms | $(ms "$(median "$flac" "phaser-render --jobs 1")") ms |" \
    "$(ms "$(median "$flac" "sox phaser")") ms | $(ms "$(median "$flac" "ffmpeg aphaser")") ms |"
  echo "| FLAC to WAV | $(ms "$(median "$flac" "into WAV")") ms | | | |"
  echo "| WAV to WAV | $(ms "$ours10") ms | $(ms "$serial10") ms | $(ms "$(median "$ten" "sox phaser")") ms | $(ms "$ff10") ms |"
  echo "| WAV to WAV with --spectrogram | $(ms "$(median "$spectro" "with --spectrogram")") ms" \
    "($(ms "$(median "$spectro" without)") ms without) | | | |"
  echo
  echo "| Ten minutes, into the same type | phaser-render | --format float | cp of the input | size of the input |"
  echo "|---|---|---|---|---|"
  for t in "${types[@]}"; do
    float=$(median "$typed" "$t float")
    echo "| $t | $(ms "$(median "$typed" "$t")") ms | ${float:+$(ms "$float") ms} | $(ms "$(median "$typed" "cp $t")") ms |" \
      "$(awk -v b="$(stat -c %s "$work/10min.$t")" 'BEGIN { printf "%.1f MB", b / 1e6 }') |"
  done
  echo
  echo "Peak memory (resident, $cores jobs): WAV to WAV $((peak_wav / 1024)) MB, FLAC to FLAC $((peak_flac / 1024)) MB"
  echo
  echo "| Jobs (ten minutes) | Median | Speed against --jobs 1 |"
  echo "|---|---|---|"
  base=$(median "$out/jobs.csv" "jobs 1")
  for j in ${job_list//,/ }; do
    t=$(median "$out/jobs.csv" "jobs $j")
    echo "| $j | $(ms "$t") ms | $(ratio "$base" "$t")x |"
  done
} >"$out/tables.md"
awk -F, -v base="$(median "$out/jobs.csv" "jobs 1")" \
  'NR > 1 { for (i = 1; i <= NF; ++i) if (hdr[i] == "parameter_jobs") print $i, base / $4 } NR == 1 { for (i = 1; i <= NF; ++i) hdr[i] = $i }' \
  "$out/jobs.csv" >"$work/speed.dat"
gnuplot <<EOF
set terminal pngcairo size 720,480 font "DejaVu Sans,11"
set output "$out/speed-vs-jobs.png"
set title "phaser-render, ten minutes of 44.1 kHz stereo: speed against --jobs 1"
set xlabel "jobs"
set ylabel "times the speed of --jobs 1"
set key left top
set grid
set xrange [0:$((cores + 1))]
set yrange [0:*]
plot x title "ideal" with lines dashtype 2 linecolor rgb "#888888", \
     "$work/speed.dat" using 1:2 title "measured (median)" with linespoints pointtype 7 linewidth 2 linecolor rgb "#1f5fa8"
EOF
cat "$out/tables.md"
echo "run-parallel: wrote $out/tables.md and $out/speed-vs-jobs.png" >&2
