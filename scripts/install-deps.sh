#!/usr/bin/env bash
# Installs the Debian packages that are missing: those named on the command line, or
# with no arguments those that the build, the tools and the tests need. A package
# of the i386 architecture adds that architecture first.
set -euo pipefail
if (($#)); then
  packages=("$@")
else
  packages=(
    cmake g++ make pkg-config
    libgtest-dev libgmock-dev libbenchmark-dev
    libsndfile1-dev libcli11-dev libflac-dev libssl-dev flac
    libfftw3-dev libcairo2-dev libpng-dev zlib1g-dev fonts-dejavu-core
    lv2-dev ladspa-sdk liblilv-dev lilv-utils sordi lv2file sox ecasound
    liblrdf0-dev ardour pipewire pipewire-bin wireplumber dbus
    python3-dev python3-pybind11 pybind11-dev python3-numpy python3-pytest python3-soundfile python3-distributed
    python3-setuptools python3-pip python3-venv
    groff-base man-db
  )
fi
find_missing() {
  missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
}
find_missing
((${#missing[@]})) || exit 0
# Stages that run side by side install one at a time (apt and dpkg take one caller):
# the lock is held to the end, and what is missing is looked at again once it is held.
exec 9>>"${TMPDIR:-/tmp}/phaser-install-deps.$(id -u).lock"
flock 9
find_missing
((${#missing[@]})) || exit 0
sudo_cmd=(); [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "install-deps: adding the i386 architecture" >&2
  "${sudo_cmd[@]}" dpkg --add-architecture i386
fi
echo "install-deps: installing ${missing[*]}" >&2
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
