// The sweep-only passes of the core against the sweep that phaser_process moves,
// and the renderer's tracking of the sweep by its cycle: the parallel renderer
// takes the sweep state at any frame from them. And its integer sample mapping.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "phaser/phaser_core.h"
#include "phaser/sample_domain.h"
#include "render/sweep_track.h"

namespace {

struct SweepCase {
  float rate, range, base_freq;
  double output_rate;
};

// A phaser at the case's settings, its sweep at its bottom.
Phaser configured(const SweepCase& c) {
  Phaser p{};
  phaser_init(p, c.output_rate);
  phaser_set_param(p, PhaserParam::Rate, c.rate, c.output_rate);
  phaser_set_param(p, PhaserParam::Range, c.range, c.output_rate);
  phaser_set_param(p, PhaserParam::BaseFreq, c.base_freq, c.output_rate);
  return p;
}

TEST(PhaserSweepAdvance, MovesTheSweepBitForBitAsProcessingDoes) {
  const SweepCase cases[] = {
      {2.0f, 4.0f, 200.0f, 44100},   // the defaults: turns every 11,025 frames
      {4.0f, 4.0f, 20000.0f, 8000},  // top beyond Nyquist, turning every few frames
      {0.01f, 0.01f, 20.0f, 96000},  // slowest and narrowest
      {4.0f, 0.01f, 1000.0f, 8000},  // a tiny range at the highest rate: turns every frame or two
      {3.7f, 2.5f, 333.0f, 22050},
  };
  std::mt19937 random(14);
  for (const SweepCase& c : cases) {
    for (bool stereo : {false, true}) {
      SCOPED_TRACE(testing::Message() << "rate " << c.rate << " range " << c.range << " base " << c.base_freq << " at "
                                      << c.output_rate << (stereo ? " stereo" : " mono"));
      Phaser processed = configured(c), advanced = processed;
      std::uniform_int_distribution<int32_t> value(-(1 << 22), 1 << 22);
      std::uniform_int_distribution<uint64_t> length(0, 30000);
      uint64_t frames_done = 0;
      for (int piece = 0; piece < 12; ++piece) {
        const uint64_t frames = piece == 0 ? 0 : piece == 1 ? 1 : length(random);
        const size_t values = frames * (stereo ? 2 : 1);
        std::vector<int32_t> merged(values), dest(values);
        for (int32_t& v : merged) v = value(random);
        phaser_process(processed, merged.data(), dest.data(), static_cast<int32_t>(values), stereo);
        phaser_advance_sweep(advanced, frames);
        frames_done += frames;
        ASSERT_EQ(std::bit_cast<uint32_t>(advanced.sweep_pos), std::bit_cast<uint32_t>(processed.sweep_pos))
            << "after " << frames_done << " frames";
        ASSERT_EQ(std::bit_cast<uint32_t>(advanced.sweep_step), std::bit_cast<uint32_t>(processed.sweep_step))
            << "after " << frames_done << " frames";
      }
      for (const AllpassStage& stage : advanced.stages) EXPECT_EQ(stage.prev_in, 0.0f) << "memories untouched";
    }
  }
}

// Turn by turn, then through the cycle the renderer finds: the same states as
// moving frame by frame, also far beyond the first cycle and at every kind of setting.
TEST(PhaserSweepAdvance, TurnByTurnAndThroughItsCycleTheSweepIsTheSame) {
  const SweepCase cases[] = {{2.0f, 4.0f, 200.0f, 44100},
                             {4.0f, 0.01f, 1000.0f, 8000},
                             {3.7f, 2.5f, 333.0f, 22050},
                             {4.0f, 4.0f, 20000.0f, 8000}};
  for (const SweepCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "rate " << c.rate << " range " << c.range << " at " << c.output_rate);
    const Phaser start = configured(c);

    Phaser turning = start, stepping = start;
    uint64_t frame = 0;
    for (int turn = 0; turn < 50; ++turn) {
      const float step = turning.sweep_step;
      const uint64_t moved = phaser_sweep_to_turn(turning, ~uint64_t{0});
      ASSERT_NE(turning.sweep_step, step) << "stops just after a turn";
      phaser_advance_sweep(stepping, moved);
      frame += moved;
      ASSERT_EQ(std::bit_cast<uint32_t>(turning.sweep_pos), std::bit_cast<uint32_t>(stepping.sweep_pos)) << frame;
      ASSERT_EQ(std::bit_cast<uint32_t>(turning.sweep_step), std::bit_cast<uint32_t>(stepping.sweep_step)) << frame;
    }
    Phaser capped = start;
    EXPECT_EQ(phaser_sweep_to_turn(capped, 3), 3u) << "no turn within three frames of the bottom at these rates";

    SweepTrack track(start);
    Phaser serial = start;
    uint64_t at = 0;
    std::mt19937_64 random(15);
    std::uniform_int_distribution<uint64_t> gap(0, 500000);
    for (int probe = 0; probe < 40; ++probe) {
      const uint64_t next = at + (probe < 3 ? probe : gap(random));
      phaser_advance_sweep(serial, next - at);
      at = next;
      const Phaser tracked = track.at(at);
      ASSERT_EQ(std::bit_cast<uint32_t>(tracked.sweep_pos), std::bit_cast<uint32_t>(serial.sweep_pos)) << at;
      ASSERT_EQ(std::bit_cast<uint32_t>(tracked.sweep_step), std::bit_cast<uint32_t>(serial.sweep_step)) << at;
    }
    EXPECT_TRUE(track.cycle_found()) << "after " << at << " frames";
  }
}

// The integer way in: exactly the float mapping of the same sample, halves to even.
// The turn is decided on the exact product of step and position, even where
// that product rounds onto a bound: a float just past the bound rounds down onto
// it (the sweep turns), one just short of it rounds up onto it (it goes on).
// Each case against the rule written out in doubles, and through both paths
// that move the sweep.
TEST(PhaserSweepAdvance, TurnsOnTheExactProductWhereItRoundsOntoABound) {
  const float just_above_one = std::nextafter(1.0f, 2.0f), just_below_one = std::nextafter(1.0f, 0.0f);
  const struct {
    const char* name;
    float pos, step, min, max;
  } cases[] = {
      {"rounds down onto the top from above", just_above_one, 1.0f - 0x1p-24f, 0.5f, 1.0f},
      {"rounds up onto the top from below", just_below_one, 1.0f + 0x1p-23f, 0.5f, 1.0f},
      {"rounds up onto the bottom from below", just_below_one, 1.0f + 0x1p-23f, 1.0f, 2.0f},
      {"rounds down onto the bottom from above", just_above_one, 1.0f - 0x1p-24f, 1.0f, 2.0f},
      {"lands on the top exactly", 0.5f, 2.0f, 0.25f, 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Phaser p{};
    phaser_init(p, 44100);
    p.sweep_pos = c.pos, p.sweep_step = c.step, p.sweep_min = c.min, p.sweep_max = c.max;
    p.sweep_factor = 1.25f;
    const double exact = static_cast<double>(c.step) * c.pos;
    const float expected_step =
        exact > c.max ? static_cast<float>(1.0 / p.sweep_factor) : !(exact >= c.min) ? p.sweep_factor : c.step;
    Phaser advanced = p, processed = p;
    phaser_advance_sweep(advanced, 1);
    int32_t in = 0, out = 0;
    phaser_process(processed, &in, &out, 1, false);
    for (const Phaser* moved : {&advanced, &processed}) {
      EXPECT_EQ(moved->sweep_pos, static_cast<float>(exact));
      EXPECT_EQ(moved->sweep_step, expected_step);
    }
  }
}

TEST(SampleDomain, FullRangeIntegersMapAsTheirFloatSamplesDo) {
  std::vector<int32_t> values = {0,
                                 1,
                                 -1,
                                 255,
                                 256,
                                 257,
                                 -256,
                                 -257,
                                 511,
                                 512,
                                 767,
                                 768,
                                 769,
                                 -768,
                                 INT32_MAX,
                                 INT32_MIN,
                                 INT32_MAX - 256,
                                 INT32_MIN + 256};
  std::mt19937 random(16);
  for (int i = 0; i < 100000; ++i) values.push_back(static_cast<int32_t>(random()));
  for (int32_t v : values)
    ASSERT_EQ(build_value_of_full_range(v), build_value(static_cast<double>(v) / 2147483648.0)) << v;
}

}  // namespace
