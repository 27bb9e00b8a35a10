// The sweep's true cycle against the sweep itself, followed frame by frame as
// processing moves it, and the figures of the float factor at slow rates.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "phaser/sweep_cycle.h"

namespace {

struct CycleCase {
  float rate, range;
  double output_rate;
  double seconds;  // the true cycle, to a tenth of a percent; 0: it stands still
};

Phaser configured(const CycleCase& c) {
  Phaser p;
  phaser_init(p, c.output_rate);
  phaser_set_param(p, PhaserParam::Rate, c.rate, c.output_rate);
  phaser_set_param(p, PhaserParam::Range, c.range, c.output_rate);
  return p;
}

// The mean frames of `cycles` whole cycles, counted one frame at a time from the
// first turn at the top to a later one.
double counted_cycle(Phaser p, int cycles) {
  const float rising = p.sweep_factor;
  auto frames_to_top_turn = [&] {
    uint64_t frames = 0;
    do {
      const float before = p.sweep_step;
      phaser_advance_sweep(p, 1);
      ++frames;
      if (before == rising && p.sweep_step != rising) return frames;
    } while (true);
  };
  frames_to_top_turn();
  uint64_t total = 0;
  for (int k = 0; k < cycles; ++k) total += frames_to_top_turn();
  return static_cast<double>(total) / cycles;
}

TEST(PhaserSweepCycle, IsTheCycleTheSweepRunsFrameByFrame) {
  const CycleCase cases[] = {
      {2.0f, 4.0f, 44100, 0.5},        // the defaults: as the controls say
      {0.01f, 1.0f, 48000, 123.790},   // slow: 23.8 % longer than 1 / rate
      {0.1f, 0.1f, 192000, 5.254},     // narrow at a high rate: 47.5 % shorter
      {4.0f, 0.01f, 8000, 0.2515},     // turning every frame or two at the ends
      {4.0f, 4.0f, 8000, 0.2503},
      {0.01f, 0.1f, 48000, 0.0},       // the factor rounds to 1: no sweep at all,
      {0.02f, 0.1f, 48000, 0.0},       // so 0.01 and 0.02 sound the same
  };
  for (const CycleCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "rate " << c.rate << " range " << c.range << " at " << c.output_rate);
    const Phaser p = configured(c);
    const PhaserSweepCycle cycle = phaser_sweep_cycle(p, c.output_rate);
    if (c.seconds == 0.0) {
      EXPECT_FALSE(cycle.moves);
      Phaser standing = p;
      phaser_advance_sweep(standing, 1000000);
      EXPECT_EQ(std::bit_cast<uint32_t>(standing.sweep_pos), std::bit_cast<uint32_t>(p.sweep_pos));
      continue;
    }
    ASSERT_TRUE(cycle.moves);
    EXPECT_NEAR(cycle.seconds, c.seconds, c.seconds * 1e-3);
    EXPECT_DOUBLE_EQ(cycle.seconds, cycle.frames / c.output_rate);
    // Each turn falls on a whole frame, so single cycles differ by a frame or two.
    const int cycles = cycle.frames > 1e6 ? 2 : 40;
    EXPECT_NEAR(counted_cycle(p, cycles), cycle.frames, 2.0);
  }
}

TEST(PhaserSweepCycle, AnUnusableRateHasNoSweep) {
  Phaser p;
  phaser_init(p, 44100);
  for (double at : {0.0, -1.0, std::nan("")}) EXPECT_FALSE(phaser_sweep_cycle(p, at).moves) << at;
}

}  // namespace
