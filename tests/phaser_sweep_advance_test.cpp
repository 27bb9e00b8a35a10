// The sweep-only pass of the core against the sweep that phaser_process moves:
// the parallel renderer takes the sweep state at any frame from the former.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "phaser/phaser_core.h"

namespace {

struct SweepCase {
  float rate, range, base_freq;
  double output_rate;
};

TEST(PhaserSweepAdvance, MovesTheSweepBitForBitAsProcessingDoes) {
  const SweepCase cases[] = {
      {2.0f, 4.0f, 200.0f, 44100},    // the defaults: turns every 11,025 frames
      {4.0f, 4.0f, 20000.0f, 8000},   // top beyond Nyquist, turning every few frames
      {0.01f, 0.01f, 20.0f, 96000},   // slowest and narrowest
      {4.0f, 0.01f, 1000.0f, 8000},   // a tiny range at the highest rate: turns every frame or two
      {3.7f, 2.5f, 333.0f, 22050},
  };
  std::mt19937 random(14);
  for (const SweepCase& c : cases) {
    for (bool stereo : {false, true}) {
      SCOPED_TRACE(testing::Message() << "rate " << c.rate << " range " << c.range << " base " << c.base_freq
                                      << " at " << c.output_rate << (stereo ? " stereo" : " mono"));
      Phaser processed{}, advanced{};
      phaser_init(processed, c.output_rate);
      phaser_set_param(processed, PhaserParam::Rate, c.rate, c.output_rate);
      phaser_set_param(processed, PhaserParam::Range, c.range, c.output_rate);
      phaser_set_param(processed, PhaserParam::BaseFreq, c.base_freq, c.output_rate);
      advanced = processed;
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

}  // namespace
