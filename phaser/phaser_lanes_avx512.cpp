// Eight lanes in AVX-512 registers. The whole file is compiled for AVX-512 (and
// only called once the processor is known to have it); elsewhere it is empty.
#include "phaser/lane_wide.h"

#ifdef PHASER_WIDE_LANES
#pragma GCC target("avx512f")
// GCC 12 warns of its own undefined placeholders inside the conversion
// intrinsics.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "phaser/lane_kernel.h"

namespace {
struct Avx512Lanes {
  static constexpr unsigned width = 8;
  using Doubles = __m512d;
  [[gnu::always_inline]] static Doubles to_float(Doubles v) { return _mm512_cvtps_pd(_mm512_cvtpd_ps(v)); }
};
}  // namespace

void phaser_lanes_avx512(const PhaserLane* lanes, unsigned count, int32_t frames, bool stereo) {
  run_lanes_of<Avx512Lanes>(lanes, count, frames, stereo);
}
#endif
