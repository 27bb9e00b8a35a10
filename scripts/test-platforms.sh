#!/usr/bin/env bash
# Builds the module, the stand-in host and the test suite for 32-bit x86 Linux and
# for 32-bit Windows (run under wine), and runs both suites. Installs what is missing.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: scripts/test-platforms.sh [linux32] [win32]
Builds and tests the 32-bit Linux build (build/i686-linux) and the 32-bit Windows
build (build/i686-windows, tests run under wine); both when none is named.
PHASER_PLATFORM_BUILD_ROOT names another folder than build/ for the two builds.
EOF
}

platforms=()
for arg in "$@"; do
  case "$arg" in
    -h | --help) usage; exit 0 ;;
    linux32 | win32) platforms+=("$arg") ;;
    *) echo "test-platforms: unknown platform '$arg' (try --help)" >&2; exit 2 ;;
  esac
done
((${#platforms[@]})) || platforms=(linux32 win32)

cd "$(dirname "$0")/.."
jobs=$(nproc)
build_root=${PHASER_PLATFORM_BUILD_ROOT:-build}

# Configures, builds and tests one platform; the extra arguments go to CTest.
build_and_test() {
  local name=$1 toolchain=$2 dir=$3
  shift 3
  echo "test-platforms: building for $name in $dir" >&2
  cmake -S . -B "$dir" --toolchain "$PWD/cmake/toolchains/$toolchain.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DPHASER_TEST_CODE_OPTIONS=-O0 \
    >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "test-platforms: running the $name test suite" >&2
  ctest --test-dir "$dir" -j "$jobs" --timeout 300 --output-on-failure "$@"
}

common=(cmake make googletest)
for platform in "${platforms[@]}"; do
  case "$platform" in
    linux32)
      scripts/install-deps.sh "${common[@]}" gcc-multilib g++-multilib
      build_and_test "32-bit Linux" i686-linux-gnu "$build_root/i686-linux"
      ;;
    win32)
      scripts/install-deps.sh "${common[@]}" gcc-mingw-w64-i686-posix g++-mingw-w64-i686-posix binutils-mingw-w64-i686 \
        wine wine32:i386
      dir=$build_root/i686-windows
      export WINEDEBUG=-all WINEPREFIX="$(realpath -m "$dir")/wineprefix"  # the build root may be absolute
      mkdir -p "$WINEPREFIX"
      # One wine server serves the whole run; the first start creates the prefix. Wine's
      # own services start here, not inside a test, whose output they would hold open.
      wineserver -p
      trap 'wineserver -k 2>/dev/null || true' EXIT
      echo "test-platforms: preparing the wine prefix" >&2
      WINEDLLOVERRIDES="mscoree,mshtml=" wine wineboot -i >/dev/null 2>&1  # no Mono or Gecko prompts
      build_and_test "32-bit Windows" i686-w64-mingw32 "$dir"
      ;;
  esac
done
echo "test-platforms: ${platforms[*]}: all tests passed" >&2
