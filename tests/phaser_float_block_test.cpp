// The float block every float front end runs: what it keeps of a sample beyond
// full scale, and how it brings a chain that blew up back to sound.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "phaser/float_block.h"

namespace {

constexpr double rate = 44100;

struct Block {
  std::vector<float> left, right, out_left, out_right;
  std::vector<int32_t> merged, results;
  explicit Block(std::vector<float> l, std::vector<float> r = {})
      : left(std::move(l)), right(r.empty() ? left : std::move(r)), out_left(left.size()), out_right(left.size()),
        merged(2 * left.size()), results(2 * left.size()) {}
  bool run(Phaser& phaser, bool stereo, double at = rate) {
    const float* in[2] = {left.data(), right.data()};
    float* out[2] = {out_left.data(), out_right.data()};
    return phaser_run_float_block(phaser, at, stereo, in, out, left.size(), {merged.data(), results.data()});
  }
};

// With mix 0 the output is the dry input itself: every sample within the input
// limit comes back exactly, beyond full scale too; beyond the limit it
// saturates there, and a NaN is silence.
TEST(PhaserFloatBlock, DryInputComesBackUnclampedUpToTheInputLimit) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> in = {0.5f, -1.0f, 1.0f, 1.25f, -1.375f, 1.5f, -1.5f, 1.5000001f, -3.0f, inf, -inf,
                                 std::numeric_limits<float>::quiet_NaN(), 0x1p-22f, 0x1p-24f};
  const std::vector<float> want = {0.5f, -1.0f, 1.0f, 1.25f, -1.375f, 1.5f, -1.5f, 1.5f, -1.5f, 1.5f, -1.5f,
                                   0.0f, 0x1p-22f, 0.0f};
  for (bool stereo : {false, true}) {
    for (double at : {rate, 0.0}) {  // at an unusable rate the dry pass gives the same
      SCOPED_TRACE(testing::Message() << (stereo ? "stereo" : "mono") << " at " << at);
      Phaser phaser;
      phaser_init(phaser, rate);
      phaser_set_param(phaser, PhaserParam::Mix, 0.0f, rate);
      Block block(in);
      EXPECT_FALSE(block.run(phaser, stereo, at));
      for (size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(block.out_left[i], want[i]) << i;
        if (stereo) {
          EXPECT_EQ(block.out_right[i], want[i]) << i;
        }
      }
    }
  }
}

// Memories that are blown up (not finite, or beyond what an audible chain
// reaches) are cleared before the block runs: the block then gives what a phaser with
// clean memories and the same sweep gives, and says so once. Just below that
// size they are kept.
TEST(PhaserFloatBlock, MemoriesOfABlownUpChainAreClearedAtTheStartOfTheNextBlock) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Damage {
    int stage;
    bool output_side;
    float value;
  };
  const Damage damages[] = {{0, false, nan},  {3, true, inf},        {2, true, -inf},
                            {1, false, -nan}, {3, true, -0x1p40f}, {0, false, 0x1p100f}};
  std::vector<float> in(300);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(0.3 * std::sin(0.07 * i));
  for (bool stereo : {false, true})
    for (const Damage& d : damages) {
      SCOPED_TRACE(testing::Message() << (stereo ? "stereo" : "mono") << " stage " << d.stage);
      Phaser blown;
      phaser_init(blown, rate);
      phaser_advance_sweep(blown, 5000);
      Phaser clean = blown;
      (d.output_side ? blown.stages[d.stage].prev_out : blown.stages[d.stage].prev_in) = d.value;
      Block recovering(in), reference(in);
      EXPECT_TRUE(recovering.run(blown, stereo));
      EXPECT_FALSE(reference.run(clean, stereo));
      EXPECT_EQ(recovering.out_left, reference.out_left);
      EXPECT_EQ(recovering.out_right, reference.out_right);
      EXPECT_FALSE(phaser_chain_blown(blown));
      EXPECT_FALSE(recovering.run(blown, stereo)) << "cleared once";
    }
  Phaser loud;
  phaser_init(loud, rate);
  loud.stages[3].prev_out = 0x1.fffffep39f;
  Block block(in);
  EXPECT_FALSE(block.run(loud, false));
  EXPECT_NE(loud.stages[3].prev_out, 0.0f);
}

}  // namespace
