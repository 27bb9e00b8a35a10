#!/usr/bin/env bash
# The plug-ins in the hosts people use, against phaser-render through the module:
#   plugin_hosts_test.sh lv2-validate | lv2-hosts | ladspa-hosts | ecasound | library-files | install
# Paths come from the environment (set by CTest): RENDER, AUDIO (plugin-audio),
# LV2_DIR, LADSPA_DIR, WORK; BUILD_DIR for install. A host program that is not
# installed skips the test (exit 77): scripts/install-deps.sh installs them all.
set -euo pipefail
mode=${1:?mode}
mkdir -p "$WORK"
cd "$WORK"
bundle=$LV2_DIR/phaser-filter.lv2
ladspa_lib=$LADSPA_DIR/phaser_filter_ladspa.so
export LV2_PATH=$LV2_DIR LADSPA_PATH=$LADSPA_DIR

need() {
  for program; do
    command -v "$program" >/dev/null || { echo "SKIP: $program is not installed (scripts/install-deps.sh)"; exit 77; }
  done
}
fail() { echo "FAIL: $*" >&2; exit 1; }

# The settings each host runs with: the defaults given explicitly, others, and
# values out of bounds that both the module and the plug-ins clamp.
# feedback rate range base_freq mix
settings=(
  "0.8 2 4 200 0.8"
  "0.95 0.5 2 400 1"
  "0 4 0.01 20000 0.3"
  "1.5 10 -1 5 2"
)
render_flags() {
  read -r fb rate range base mix <<<"$1"
  echo "--feedback $fb --rate $rate --range $range --base-freq $base --mix $mix"
}
symbols=(feedback rate range base_freq mix)

reference() {  # reference IN SETTINGS OUT: the module through phaser-render
  # shellcheck disable=SC2046
  "$RENDER" "$1" "$3" --format float --quiet $(render_flags "$2")
}
same() {  # same EXPECTED ACTUAL WHAT
  "$AUDIO" compare "$1" "$2" || fail "$3"
  echo "same bits: $3"
}
same_saturated() {  # same_saturated EXPECTED ACTUAL WHAT: for hosts that hold no sample beyond full scale
  "$AUDIO" compare-saturated "$1" "$2" || fail "$3"
  echo "same bits, saturated at full scale as the host holds them: $3"
}

case "$mode" in
  lv2-validate)
    need lv2_validate
    out=$(lv2_validate "$bundle"/manifest.ttl "$bundle"/phaser_filter.ttl "$bundle"/presets.ttl 2>&1)
    echo "$out" | grep -v '^Skipping'
    grep -q '^Found 0 errors' <<<"$out" || fail "lv2_validate found errors"
    # lv2info lists every plug-in's presets by name.
    if command -v lv2info >/dev/null; then
      for uri in urn:phaser-filter:mono urn:phaser-filter:stereo urn:phaser-filter:dual-mono; do
        presets=$(lv2info "$uri" | sed -n '/^\tPresets:/,/^\t[A-Z]/p')
        for name in "Default" "Gentle sweep" "Deep jet" "Fast wobble" "High shimmer"; do
          grep -q "$name" <<<"$presets" || fail "lv2info lists no preset '$name' for $uri"
        done
      done
      echo "lv2info lists the presets of every plug-in"
    fi
    ;;

  lv2-hosts)
    need lv2apply lv2file
    "$AUDIO" signal mono.wav 1 44100 66150
    "$AUDIO" signal stereo.wav 2 48000 48000
    for i in "${!settings[@]}"; do
      read -r -a values <<<"${settings[$i]}"
      apply_args=() file_args=()
      for k in "${!symbols[@]}"; do
        apply_args+=(-c "${symbols[$k]}" "${values[$k]}")
        file_args+=(-p "${symbols[$k]}:${values[$k]}")
      done
      for layout in mono stereo; do
        reference $layout.wav "${settings[$i]}" ref-$layout-$i.wav
        lv2apply -i $layout.wav -o lv2apply-$layout-$i.wav "${apply_args[@]}" urn:phaser-filter:$layout
        same ref-$layout-$i.wav lv2apply-$layout-$i.wav "lv2apply, $layout, settings ${settings[$i]}"
        # Blocks of 333 frames: run() lengths that are no multiple of the plug-in's own.
        lv2file --ignore-clipping -b 333 -i $layout.wav -o lv2file-$layout-$i.wav "${file_args[@]}" \
          urn:phaser-filter:$layout >/dev/null
        same ref-$layout-$i.wav lv2file-$layout-$i.wav "lv2file, $layout, settings ${settings[$i]}"
      done
    done
    # Each preset as lv2file loads it by its name from presets.ttl, against
    # phaser-render given the slug beside that name in its --list-presets.
    presets=$("$RENDER" --list-presets | awk -F '  +' 'NR > 1 { print $1 "\t" $2 }')
    [[ -n $presets ]] || fail "phaser-render --list-presets lists no preset"
    while IFS=$'\t' read -r slug name; do
      for layout in mono stereo; do
        "$RENDER" $layout.wav ref-$layout-$slug.wav --format float --quiet --preset "$slug"
        lv2file --ignore-clipping -b 333 -i $layout.wav -o lv2file-$layout-$slug.wav -P "$name" \
          urn:phaser-filter:$layout >/dev/null
        same ref-$layout-$slug.wav lv2file-$layout-$slug.wav "lv2file, $layout, preset '$name' = --preset $slug"
      done
    done <<<"$presets"
    # Dual mono: each channel through a chain of its own, what the mono plug-in and
    # phaser-render give for that channel alone.
    for channel in 1 2; do
      "$AUDIO" channel stereo.wav $channel channel-$channel.wav
    done
    for i in 1 3; do
      read -r -a values <<<"${settings[$i]}"
      apply_args=()
      for k in "${!symbols[@]}"; do apply_args+=(-c "${symbols[$k]}" "${values[$k]}"); done
      lv2apply -i stereo.wav -o dual-$i.wav "${apply_args[@]}" urn:phaser-filter:dual-mono
      for channel in 1 2; do
        "$AUDIO" channel dual-$i.wav $channel dual-$i-$channel.wav
        lv2apply -i channel-$channel.wav -o mono-$i-$channel.wav "${apply_args[@]}" urn:phaser-filter:mono
        same mono-$i-$channel.wav dual-$i-$channel.wav "lv2apply, dual mono = mono, channel $channel, settings ${settings[$i]}"
        reference channel-$channel.wav "${settings[$i]}" ref-dual-$i-$channel.wav
        same ref-dual-$i-$channel.wav dual-$i-$channel.wav "lv2apply, dual mono = phaser-render, channel $channel"
      done
    done
    # Without any control given, the hosts start at the port defaults: the module's defaults.
    "$RENDER" stereo.wav ref-stereo-none.wav --format float --quiet
    lv2apply -i stereo.wav -o lv2apply-stereo-none.wav urn:phaser-filter:stereo
    same ref-stereo-none.wav lv2apply-stereo-none.wav "lv2apply, stereo, no control given"
    ;;

  ladspa-hosts)
    need sox applyplugin listplugins analyseplugin
    # sox rounds samples to 24 bits on their way into a LADSPA plug-in: a signal of
    # 24-bit precision within full scale passes unchanged.
    "$AUDIO" signal mono.wav 1 44100 66150 --24-bit
    "$AUDIO" signal stereo.wav 2 48000 48000 --24-bit
    for i in "${!settings[@]}"; do
      for layout in mono stereo; do
        reference $layout.wav "${settings[$i]}" ref-$layout-$i.wav
        # shellcheck disable=SC2086
        sox -D -V1 $layout.wav sox-$layout-$i.wav ladspa phaser_filter_ladspa phaser_filter_$layout ${settings[$i]}
        same_saturated ref-$layout-$i.wav sox-$layout-$i.wav "sox ladspa, $layout, settings ${settings[$i]}"
      done
    done
    # sox -r replicates the mono plug-in over the channels: two instances run
    # interleaved, each giving what the module gives for its channel alone.
    # shellcheck disable=SC2086
    sox -D -V1 stereo.wav sox-replicated.wav ladspa -r phaser_filter_ladspa phaser_filter_mono ${settings[1]}
    for channel in 1 2; do
      sox -D -V1 stereo.wav channel-$channel.wav remix $channel
      reference channel-$channel.wav "${settings[1]}" ref-channel-$channel.wav
      sox -D -V1 sox-replicated.wav sox-replicated-$channel.wav remix $channel
      same_saturated ref-channel-$channel.wav sox-replicated-$channel.wav \
        "sox ladspa -r, mono per channel, channel $channel"
    done
    # The dual-mono plug-in is those two mono instances in one.
    # shellcheck disable=SC2086
    sox -D -V1 stereo.wav sox-dual.wav ladspa phaser_filter_ladspa phaser_filter_dual_mono ${settings[1]}
    same sox-replicated.wav sox-dual.wav "sox ladspa, dual mono = mono on each channel"
    # applyplugin reads and writes 16-bit PCM only and rounds down on the way out:
    # its output is the module's float output times 32768, rounded down.
    for layout in mono stereo; do
      sox -D -V1 $layout.wav -b 16 -e signed-integer $layout-16.wav vol 0.7
      "$RENDER" $layout-16.wav ref-$layout-16.wav --format float --quiet $(render_flags "${settings[1]}")
      # shellcheck disable=SC2086
      applyplugin $layout-16.wav applyplugin-$layout.wav "$ladspa_lib" phaser_filter_$layout ${settings[1]} >/dev/null
      "$AUDIO" compare-floor16 ref-$layout-16.wav applyplugin-$layout.wav || fail "applyplugin, $layout"
      echo "same values as the module's, rounded down to 16 bits: applyplugin, $layout"
    done
    # The IDs are unique among every LADSPA plug-in installed here.
    for id in 15576031 10879684 3977758; do
      count=$(LADSPA_PATH=/usr/lib/ladspa:/usr/local/lib/ladspa:$LADSPA_DIR listplugins 2>/dev/null |
        grep -c "($id/" || true)
      [ "$count" -eq 1 ] || fail "LADSPA ID $id appears $count times among the installed plug-ins"
    done
    info=$(analyseplugin "$ladspa_lib")
    [ "$(grep -c 'Environment: Normal or Hard Real-Time' <<<"$info")" -eq 3 ] || fail "not hard real-time capable"
    echo "LADSPA IDs unique among the installed plug-ins; all three hard real-time capable"
    ;;

  ecasound)
    # ecasound hands a plug-in floats as they are and saturates what it writes at
    # full scale. Dual mono through both formats equals the mono plug-in on each
    # channel alone, and the stereo plug-in equals phaser-render, both saturated so.
    need ecasound
    "$AUDIO" signal stereo.wav 2 48000 48000
    for channel in 1 2; do "$AUDIO" channel stereo.wav $channel channel-$channel.wav; done
    eca() { ecasound -q -f:f32_le,"$1",48000 -i "$2" -o "$3" "$4" >/dev/null; }
    for i in 0 1; do
      params=${settings[$i]// /,}
      eca 2 stereo.wav eca-stereo-$i.wav -el:phaser_filter_stereo,"$params"
      reference stereo.wav "${settings[$i]}" ref-stereo-$i.wav
      same_saturated ref-stereo-$i.wav eca-stereo-$i.wav "ecasound ladspa, stereo, settings ${settings[$i]}"
      for format in el:phaser_filter_ elv2:urn:phaser-filter:; do
        dual=${format}dual_mono mono=${format}mono
        [ "$format" = el:phaser_filter_ ] || dual=${format}dual-mono
        eca 2 stereo.wav eca-dual-$i.wav -"$dual,$params"
        for channel in 1 2; do
          eca 1 channel-$channel.wav eca-mono-$i-$channel.wav -"$mono,$params"
          "$AUDIO" channel eca-dual-$i.wav $channel eca-dual-$i-$channel.wav
          same eca-mono-$i-$channel.wav eca-dual-$i-$channel.wav \
            "ecasound ${format%%:*}, dual mono = mono, channel $channel, settings ${settings[$i]}"
        done
      done
    done
    ;;

  library-files)
    # Each library exports its format's entry and nothing else, and needs no C++ runtime.
    for lib in "$bundle/phaser_filter_lv2.so:lv2_descriptor" "$ladspa_lib:ladspa_descriptor"; do
      file=${lib%%:*} entry=${lib##*:}
      exported=$(nm -D --defined-only "$file" | awk '{print $3}' | sort | tr '\n' ' ')
      [ "$exported" = "$entry " ] || fail "$file exports: $exported"
      needed=$(readelf -d "$file" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')
      for lib_name in $needed; do
        case "$lib_name" in libc.so.* | libm.so.*) ;; *) fail "$file needs $lib_name" ;; esac
      done
      echo "$file: exports $entry; needs $needed"
    done
    ;;

  install)
    prefix=$WORK/prefix
    rm -rf "$prefix"
    cmake --install "$BUILD_DIR" --prefix "$prefix" --component plugins >/dev/null
    for f in lib/lv2/phaser-filter.lv2/manifest.ttl lib/lv2/phaser-filter.lv2/phaser_filter.ttl \
      lib/lv2/phaser-filter.lv2/presets.ttl \
      lib/lv2/phaser-filter.lv2/phaser_filter_lv2.so lib/ladspa/phaser_filter_ladspa.so \
      share/ladspa/rdf/phaser_filter.rdf; do
      [ -f "$prefix/$f" ] || fail "not installed: $f"
    done
    if command -v lv2ls >/dev/null; then
      found=$(LV2_PATH=$prefix/lib/lv2 lv2ls | tr '\n' ' ')
      [ "$found" = "urn:phaser-filter:dual-mono urn:phaser-filter:mono urn:phaser-filter:stereo " ] ||
        fail "lv2ls finds: $found"
    fi
    echo "installed under $prefix/lib/lv2, $prefix/lib/ladspa and $prefix/share/ladspa/rdf"
    ;;

  *) fail "unknown mode $mode" ;;
esac
