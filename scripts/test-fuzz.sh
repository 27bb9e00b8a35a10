#!/usr/bin/env bash
# Builds the libFuzzer target with clang (build/fuzz) and runs it for a bounded time
# from the committed seed corpus; any crash or broken invariant fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-60}"
case "${1:-}" in
  -h|--help)
    echo "usage: scripts/test-fuzz.sh [SECONDS]   (default \$FUZZ_SECONDS or 60)"
    echo "Builds build/fuzz/bin/phaser_fuzz and fuzzes from fuzz/corpus; new inputs go to build/fuzz/corpus."
    exit 0 ;;
  "") ;;
  *[!0-9]*) echo "test-fuzz.sh: SECONDS must be a whole number, not '$1'" >&2; exit 2 ;;
  *) seconds="$1" ;;
esac

scripts/install-deps.sh clang libclang-rt-14-dev

echo "fuzz: configuring and building build/fuzz" >&2
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
mkdir -p build/fuzz/corpus build/fuzz/artifacts
echo "fuzz: running for ${seconds} s" >&2
build/fuzz/bin/phaser_fuzz -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix=build/fuzz/artifacts/ build/fuzz/corpus fuzz/corpus 2>build/fuzz/last-run.log || {
  tail -n 60 build/fuzz/last-run.log >&2
  echo "fuzz: failed; the input that broke it is in build/fuzz/artifacts/" >&2
  exit 1
}
grep -E '^(Done|stat::number_of_executed_units|stat::average_exec_per_sec)' build/fuzz/last-run.log
