// The sweep-only passes of the core against the sweep that phaser_process moves,
// and the renderer's tracking of the sweep by its cycle: the parallel renderer
// takes the sweep state at any frame from them. And its integer sample mapping.
#include <gtest/gtest.h>

#include <bit>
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
