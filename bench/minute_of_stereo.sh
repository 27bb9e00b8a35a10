# Sourced by the benchmark scripts that time whole commands on one minute of
# 44.1 kHz 16-bit stereo: makes the input in a work folder removed at exit, and
# times commands with hyperfine, each run writing a new file.

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "making 60 s of 44.1 kHz 16-bit stereo noise and tones" >&2
sox -R -n -r 44100 -c 2 -b 16 "$work/in.wav" synth 60 pinknoise synth 60 sine mix 110-880 gain -n -3

# Times the named commands given ("-n NAME COMMAND ..."), then prints the table.
# Each run writes a new file: replacing one costs some tools more than others.
time_commands() {
  hyperfine -N --style basic --warmup 2 --runs "${RUNS:-10}" --export-markdown "$work/times.md" \
    --prepare "find $work -maxdepth 1 -name out-* -delete" "$@"
  cat "$work/times.md"
}
