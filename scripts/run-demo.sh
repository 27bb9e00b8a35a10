#!/usr/bin/env bash
# Sets up what is missing, builds the module and its tools, and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target phaser-render  # and what it loads, not the tests
# The main job: the built-in demo signal through the module, and its spectrogram.
mkdir -p out
build/release/bin/phaser-render --demo out/demo.wav --spectrogram out/demo.png
echo "Listen to $PWD/out/demo.wav; its spectrogram, with the sweeping notches, is $PWD/out/demo.png"
