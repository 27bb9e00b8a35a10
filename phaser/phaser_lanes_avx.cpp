// Four lanes in AVX registers. The whole file is compiled for AVX (and only
// called once the processor is known to have it); elsewhere it is empty.
#include "phaser/lane_wide.h"

#ifdef PHASER_WIDE_LANES
#pragma GCC target("avx")
#include <immintrin.h>

#include "phaser/lane_kernel.h"

namespace {
struct AvxLanes {
  static constexpr unsigned width = 4;
  using Doubles = __m256d;
  [[gnu::always_inline]] static Doubles to_float(Doubles v) { return _mm256_cvtps_pd(_mm256_cvtpd_ps(v)); }
};
}  // namespace

void phaser_lanes_avx(const PhaserLane* lanes, unsigned count, int32_t frames, bool stereo) {
  run_lanes_of<AvxLanes>(lanes, count, frames, stereo);
}
#endif
