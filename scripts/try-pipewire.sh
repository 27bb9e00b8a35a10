#!/usr/bin/env bash
# Plays a file through the phaser in PipeWire's filter-chain and records what
# comes out, in a private PipeWire of its own: its own runtime and config
# folders, a D-Bus session bus for WirePlumber, a null sink to play into. The
# filter is the snippet of docs/plugins.md, loaded from pipewire.conf.d/ (as on
# Debian 12, whose PipeWire has no filter-chain.conf). Then checks that the
# recording has the level phaser-render gives the same file, within 1 dB, and
# that its notches move: a steady 1 kHz tone swings by more than 10 dB as they
# pass it (it would not swing at all, dry or through a notch that stood still).
#
#   scripts/try-pipewire.sh [BUILD_DIR [WORK_DIR]]
# BUILD_DIR defaults to build/release. Leaves the recording and the logs in
# WORK_DIR (default: a new folder it names). Needs pipewire, pipewire-bin,
# wireplumber, dbus, sox and python3-numpy/python3-soundfile
# (scripts/install-deps.sh); exit 77 when one is missing.
set -euo pipefail
trap 'echo "try-pipewire: failed at line $LINENO: $BASH_COMMAND" >&2' ERR
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
for program in pipewire wireplumber pw-cat pw-record pw-cli dbus-run-session sox; do
  command -v $program >/dev/null || { echo "SKIP: $program is not installed (scripts/install-deps.sh)"; exit 77; }
done
python=/usr/bin/python3  # Debian's, with numpy
"$python" -c "import numpy, soundfile" 2>/dev/null ||
  { echo "SKIP: Debian's python3-numpy and python3-soundfile are not installed"; exit 77; }
if (($# > 1)); then
  work=$2
  rm -rf "$work"
  mkdir -p "$work"
else
  work=$(mktemp -d /tmp/try-pipewire.XXXXXX)
fi
echo "try-pipewire: working in $work"
mkdir -p "$work/run" "$work/config/pipewire/pipewire.conf.d" "$work/state"
chmod 700 "$work/run"

# The filter, as a user puts it into ~/.config/pipewire/pipewire.conf.d/, aimed
# at the null sink; and the null sink.
cat >"$work/config/pipewire/pipewire.conf.d/phaser.conf" <<'EOF'
context.modules = [
  { name = libpipewire-module-filter-chain
    args = {
      node.description = "Phaser"
      media.name       = "Phaser"
      filter.graph = {
        nodes = [
          { type = lv2  name = phaser  plugin = "urn:phaser-filter:stereo"
            control = { "feedback" = 0.8  "rate" = 2.0  "range" = 4.0  "base_freq" = 200.0  "mix" = 0.8 } }
        ]
        inputs  = [ "phaser:in_l" "phaser:in_r" ]
        outputs = [ "phaser:out_l" "phaser:out_r" ]
      }
      audio.channels = 2
      audio.position = [ FL FR ]
      capture.props  = { node.name = "effect_input.phaser"  media.class = Audio/Sink }
      playback.props = { node.name = "effect_output.phaser"  node.passive = true  target.object = "try_sink" }
    }
  }
]
EOF
cat >"$work/config/pipewire/pipewire.conf.d/null-sink.conf" <<'EOF'
context.objects = [
  { factory = adapter
    args = { factory.name = support.null-audio-sink  node.name = "try_sink"  media.class = Audio/Sink
             audio.position = [ FL FR ]  audio.rate = 48000 } }
]
EOF

# Four seconds of a 1 kHz tone at 48 kHz, -12 dBFS, for the recording and for phaser-render.
sox -n -r 48000 -c 2 -b 32 -e floating-point "$work/tone.wav" synth 4 sine 1000 gain -12
"$build/bin/phaser-render" "$work/tone.wav" "$work/reference.wav" --format float --quiet

export XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state
export PIPEWIRE_RUNTIME_DIR=$work/run LV2_PATH=$build/lv2 WORK=$work
dbus-run-session -- bash -c '
  set -euo pipefail
  trap "echo \"try-pipewire: failed: \$BASH_COMMAND (logs in \$WORK)\" >&2" ERR
  pipewire >"$WORK/pipewire.log" 2>&1 & pipewire_pid=$!
  trap "kill \$wireplumber_pid \$pipewire_pid 2>/dev/null || true" EXIT
  for _ in $(seq 50); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.1; done
  wireplumber >"$WORK/wireplumber.log" 2>&1 & wireplumber_pid=$!
  # grep reads all that pw-cli lists: with -q it could stop first, and pw-cli fail on a closed pipe.
  loaded() { pw-cli ls Node 2>/dev/null | grep -c effect_output.phaser >/dev/null; }
  for _ in $(seq 100); do loaded && break; sleep 0.1; done
  loaded || { echo "try-pipewire: the filter did not load" >&2; exit 1; }
  pw-record -P stream.capture.sink=true --target try_sink --rate 48000 --channels 2 --format f32 \
    "$WORK/recorded.wav" & record_pid=$!
  sleep 0.5
  pw-cat -p --target effect_input.phaser "$WORK/tone.wav"
  sleep 0.5
  kill -INT $record_pid; wait $record_pid || true
'
"$python" - "$work/recorded.wav" "$work/reference.wav" <<'EOF'
# Over the second of the recording that holds the most of the tone: its level
# against phaser-render's, and how far its level swings in 5 ms steps.
import sys
import numpy as np
import soundfile as sf
recorded, rate = sf.read(sys.argv[1], dtype="float64", always_2d=True)
reference, _ = sf.read(sys.argv[2], dtype="float64", always_2d=True)
def db(x): return 10 * np.log10(np.mean(x ** 2, axis=-1) + 1e-30)
power = np.convolve(np.mean(recorded ** 2, axis=1), np.ones(rate), "valid")
second = recorded[int(np.argmax(power)):][:rate, 0]
level, expected = db(second), db(reference[rate:2 * rate, 0])
steps = db(second.reshape(-1, rate // 200))
swing = steps.max() - steps.min()
print(f"try-pipewire: level {level:.2f} dB, phaser-render's {expected:.2f} dB; "
      f"the 1 kHz tone swings by {swing:.1f} dB")
ok = abs(level - expected) < 1.0 and swing > 10.0
print("try-pipewire: " + ("phased at the reference level, notches moving" if ok else "FAILED"))
sys.exit(0 if ok else 1)
EOF
