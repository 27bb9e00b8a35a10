#!/usr/bin/env bash
# The plug-ins in Ardour 7, headless: a session made by ardour_session.lua (48 kHz,
# Dummy backend, the test signal in a track's region moved to 1 s, a phaser
# inserted with settings), exported by ardour7-export as float, against
# phaser-render on the same signal preceded by the silence Ardour ran the
# plug-in on first:
#   ardour_test.sh mono | stereo | ladspa-stereo | dual-mono
# (dual-mono: the dual-mono plug-in on a stereo track, each channel against a
# mono render; it skips while the build has no such plug-in.)
# Paths come from the environment (set by CTest): RENDER, AUDIO (plugin-audio),
# LV2_DIR, LADSPA_DIR, WORK. Without Debian's ardour the test skips (exit 77).
set -euo pipefail
mode=${1:?mode}
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
for program in ardour7-lua ardour7-export; do
  command -v $program >/dev/null || { echo "SKIP: $program is not installed (Debian ardour)"; exit 77; }
done
rm -rf "$WORK"
mkdir -p "$WORK"
cd "$WORK"
# Ardour's own settings from a folder of the test's (the defaults: among them a
# 2 s export pre-roll), its plug-ins from the build and from Debian.
export XDG_CONFIG_HOME=$WORK/config XDG_CACHE_HOME=$WORK/cache XDG_DATA_HOME=$WORK/data
export LV2_PATH=$LV2_DIR:/usr/lib/lv2 LADSPA_PATH=$LADSPA_DIR:/usr/lib/ladspa
export LADSPA_RDF_PATH=$LADSPA_DIR:/usr/share/ladspa/rdf

rate=48000 frames=96000 region_at=48000
settings="0.95 0.5 2 400 1"  # feedback rate range base_freq mix
read -r fb rt rg bf mx <<<"$settings"
render_flags=(--feedback "$fb" --rate "$rt" --range "$rg" --base-freq "$bf" --mix "$mx")
case "$mode" in
  mono) channels=1 plugin=urn:phaser-filter:mono type=lv2 ;;
  stereo) channels=2 plugin=urn:phaser-filter:stereo type=lv2 ;;
  ladspa-stereo) channels=2 plugin=10879684 type=ladspa ;;
  dual-mono) channels=2 plugin=urn:phaser-filter:dual-mono type=lv2  # one chain per channel
    grep -q "<$plugin>" "$LV2_DIR/phaser-filter.lv2/manifest.ttl" ||
      { echo "SKIP: this build has no dual-mono plug-in"; exit 77; } ;;
  *) fail "unknown mode $mode" ;;
esac

SESSION_DIR=$WORK/session SESSION_NAME=phaser CHANNELS=$channels REGION_FRAMES=$frames REGION_AT=$region_at \
  PLUGIN=$plugin PLUGIN_TYPE=$type SETTINGS=$settings \
  ardour7-lua "$here/ardour_session.lua" >report.txt 2>ardour-lua.log || { cat ardour-lua.log report.txt >&2; fail "ardour7-lua"; }
mapfile -t sources < <(sed -n 's/^source //p' report.txt)
((${#sources[@]} == channels)) || fail "the region has ${#sources[@]} source files, not $channels"

# Where Ardour files the plug-in: under Phaser, from the LV2 class or the LRDF file.
category=$(sed -n 's/^category //p' report.txt)
[[ $category == Phaser* ]] || fail "Ardour files the plug-in under '$category'"
echo "Ardour's category: $category"
# The LV2 controls as Ardour shows them: the table's names, bounds, defaults and
# scale; its units as Ardour prints them (a coefficient as "* value"). (LADSPA
# has no units and only a few points for defaults.)
if [[ $type == lv2 ]]; then
  sed -n 's/^control //p' report.txt | sed -e 's/|[*] %\.[0-9]f$/|fraction/' -e 's/|%\.[0-9]f \(.*\)$/|\1/' >controls-ardour.txt
  "$AUDIO" controls >controls-table.txt
  diff controls-table.txt controls-ardour.txt || fail "the controls in Ardour differ from the parameter table"
  echo "controls as Ardour shows them: as in the table"
fi

# The test signal (noise and a chord, values beyond full scale, NaNs, infinities,
# half-way values, a silent tail) into the region's source files.
"$AUDIO" signal signal.wav $channels $rate $frames
for c in "${!sources[@]}"; do "$AUDIO" channel signal.wav $((c + 1)) "${sources[$c]}"; done
# Ardour 7.3's exporter now and then corrupts its heap as it tears the export down
# (a double free in its port channels, seen without any plug-in too), dies of a
# signal, and may write garbage, also in a run that exits well: such a run is
# tried again, each time from the session as made (a crashed run may leave state
# behind in it); so is a run that hangs in that tear-down (seen once in 300 runs,
# on a loaded machine), stopped after 45 s where an export takes 2. What the
# plug-in gives is checked the same way every time, so a fault of ours fails
# every attempt.
cp -a "$WORK/session" "$WORK/session.made"
# What phaser-render runs on, and what of the export it must give: the whole
# signal and export for the stereo plug-ins; the one channel and the master's left
# for a mono track (it feeds the master's left input only); each channel alone,
# and the export's channel, for the dual-mono plug-in.
if [[ $mode == dual-mono ]]; then
  "$AUDIO" channel signal.wav 1 signal-left.wav
  "$AUDIO" channel signal.wav 2 signal-right.wav
  pairs=("signal-left.wav export-left.wav" "signal-right.wav export-right.wav")
elif ((channels == 1)); then
  pairs=("signal.wav export-left.wav")
else
  pairs=("signal.wav export.wav")
fi
read -r first _ <<<"${pairs[0]}"
# Ardour runs the plug-in on silence before the audio: its export pre-roll, and
# the cycles it ran before that. Silence only moves the sweep on: find how far
# (up to 10 s), then the whole export must be phaser-render's output from there.
silent=""
for attempt in 1 2 3 4; do
  rm -rf "$WORK/session" "$WORK/export.wav" && cp -a "$WORK/session.made" "$WORK/session"
  status=0
  timeout --kill-after=5 45 ardour7-export -b float -o "$WORK/export.wav" "$WORK/session" phaser \
    >ardour-export.log 2>&1 || status=$?
  if ((status == 124 || status > 128)); then
    if ((status == 124 || status == 137)); then
      echo "note: ardour7-export did not end within 45 s (attempt $attempt); exporting again"
    else
      echo "note: ardour7-export died of signal $((status - 128)) (attempt $attempt); exporting again"
    fi
    continue
  fi
  ((status == 0)) || { cat ardour-export.log >&2; fail "ardour7-export (status $status)"; }
  "$AUDIO" channel export.wav 1 export-left.wav
  "$AUDIO" channel export.wav 2 export-right.wav
  silent=$("$AUDIO" preroll export.wav $region_at "$first" $((10 * rate)) $settings) && break
  silent=""
  echo "note: the export (attempt $attempt) is no lead-in of silence and phaser-render's output; exporting again"
done
[[ -n $silent ]] || fail "no export of four is a lead-in of silence and phaser-render's output"
echo "Ardour ran the plug-in on $((silent - region_at)) silent frames before the session start"
for pair in "${pairs[@]}"; do
  read -r input expected <<<"$pair"
  "$AUDIO" pad "$input" padded.wav "$silent"
  "$RENDER" padded.wav rendered.wav --format float --quiet "${render_flags[@]}" 2>render.log ||
    { cat render.log >&2; fail "phaser-render"; }
  "$AUDIO" compare rendered.wav "$expected" $((silent - region_at)) ||
    fail "Ardour's export differs from phaser-render ($mode, $input)"
done
echo "same bits: Ardour's export, $mode, settings $settings"
