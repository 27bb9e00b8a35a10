#!/usr/bin/env bash
# phaser-render as `cmake --install` leaves it: the installed tree, moved after the
# install, needs no path of the build tree; its program, run from another folder
# with only PREFIX/bin and the system's folders on PATH, loads the host library, the
# module and both plug-ins from the installed tree and writes the bytes the build
# tree's program writes (WAV, FLAC, a spectrogram).
#   render_install_check.sh PHASER_RENDER BUILD_DIR
set -euo pipefail
render=$(realpath "$1") build=$(realpath "$2")

fail() { echo "FAIL: $*" >&2; exit 1; }
command -v sox >/dev/null || { echo "SKIP: sox is not installed (scripts/install-deps.sh)"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"${CMAKE:-cmake}" --install "$build" --prefix "$work/installed" --component tools >/dev/null
prefix=$work/prefix
mv "$work/installed" "$prefix"
private=$prefix/lib/phaser-filter

target=$(readlink "$prefix/bin/phaser-render") || fail "bin/phaser-render is no symbolic link"
[[ $target == ../lib/phaser-filter/phaser-render ]] || fail "bin/phaser-render points to $target"
for name in phaser-render libqrx32.so phaser_filter.so phaser-render-md5.so phaser-render-spectrogram.so; do
  [[ -f $private/$name ]] || fail "not installed: lib/phaser-filter/$name"
done
[[ -f $prefix/share/man/man1/phaser-render.1 ]] || fail "not installed: share/man/man1/phaser-render.1"
# What the loader reads of each file names no folder of the build (a build with
# debug information keeps its folder there, which nothing loads by).
runpath() { readelf -d "$1" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p'; }
[[ $(runpath "$private/phaser-render") == \$ORIGIN ]] || fail "phaser-render's run path is not \$ORIGIN alone"
for file in "$private"/*.so; do
  [[ -z $(runpath "$file") ]] || fail "${file##*/} has a run path"
done
if grep -F "$build" "$prefix/share/man/man1/phaser-render.1"; then fail "the manual page names the build tree"; fi

# The installed program's whole environment: PATH, and a sanitizer build's options.
environment=(PATH="$prefix/bin:/usr/bin:/bin" LD_DEBUG=files)
for name in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS TSAN_OPTIONS; do
  if [[ -v $name ]]; then environment+=("$name=${!name}"); fi
done

mkdir "$work/build-tree" "$work/run"
sox -n -r 44100 -c 2 -b 16 "$work/in.wav" synth 1.5 pinknoise
cases=(
  "out.wav"
  "out.wav --spectrogram out.png"
  "out.flac --feedback 0.95 --rate 4"
)
for args in "${cases[@]}"; do
  rm -f "$work"/{build-tree,run}/*
  # shellcheck disable=SC2086
  (cd "$work/build-tree" && "$render" "$work/in.wav" $args --quiet)
  # shellcheck disable=SC2086
  (cd "$work/run" && env -i "${environment[@]}" phaser-render "$work/in.wav" $args --quiet 2>"$work/loads") || { cat "$work/loads" >&2; fail "installed: $args"; }
  for file in "$work"/build-tree/*; do
    cmp "$file" "$work/run/${file##*/}" || fail "installed phaser-render $args: ${file##*/} differs"
  done
  # Each file of ours started from the installed tree, none from elsewhere.
  loaded=$(sed -n 's/.*calling init: //p' "$work/loads")
  needed=(libqrx32.so phaser_filter.so)
  [[ $args == *.flac* ]] && needed+=(phaser-render-md5.so)
  [[ $args == *--spectrogram* ]] && needed+=(phaser-render-spectrogram.so)
  for name in "${needed[@]}"; do
    grep -qxF "$private/$name" <<<"$loaded" || fail "installed phaser-render $args did not load $private/$name"
  done
  if grep -F "$build" <<<"$loaded"; then fail "installed phaser-render $args loaded the build tree's files"; fi
  echo "same bytes from the installed program: $args"
done
