#include "phaser/phaser_lanes.h"

#include <emmintrin.h>

#include "phaser/lane_kernel.h"
#include "phaser/lane_wide.h"

namespace {

// Two lanes in the instructions every processor the render is built for has.
struct SseLanes {
  static constexpr unsigned width = 2;
  using Doubles = __m128d;
  [[gnu::always_inline]] static Doubles to_float(Doubles v) { return _mm_cvtps_pd(_mm_cvtpd_ps(v)); }
};

void lanes_sse2(const PhaserLane* lanes, unsigned count, int32_t frames, bool stereo) {
  run_lanes_of<SseLanes>(lanes, count, frames, stereo);
}

using LanesRoutine = void (*)(const PhaserLane*, unsigned, int32_t, bool);

// The routines this processor can run, widest first.
struct LanesChoice {
  unsigned width = 2;
  LanesRoutine eight = nullptr, four = nullptr;
};

LanesChoice choose_lanes() {
  LanesChoice choice;
#ifdef PHASER_WIDE_LANES
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx")) choice = {4, nullptr, phaser_lanes_avx};
  if (__builtin_cpu_supports("avx512f")) choice = {8, phaser_lanes_avx512, phaser_lanes_avx};
#endif
  return choice;
}

const LanesChoice& lanes_choice() {
  static const LanesChoice choice = choose_lanes();
  return choice;
}

// The narrowest routine that takes `n` lanes at once (at most the width): a
// wider one would carry empty lanes for nothing.
LanesRoutine routine_for(const LanesChoice& choice, unsigned n) {
  if (n > 4 && choice.eight) return choice.eight;
  if (n > 2 && choice.four) return choice.four;
  return lanes_sse2;
}

}  // namespace

unsigned phaser_lane_width() { return lanes_choice().width; }

void phaser_process_lanes(const PhaserLane* lanes, unsigned count, int32_t frames, bool stereo) {
  if (count == 0 || frames <= 0) return;
  const LanesChoice& choice = lanes_choice();
  // More lanes than the widest call: in groups of its width.
  for (unsigned first = 0; first < count; first += choice.width) {
    const unsigned n = count - first < choice.width ? count - first : choice.width;
    if (n == 1)
      phaser_process(*lanes[first].phaser, lanes[first].merged, lanes[first].dest, frames * (stereo ? 2 : 1), stereo);
    else
      routine_for(choice, n)(lanes + first, n, frames, stereo);
  }
}
