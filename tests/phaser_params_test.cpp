// A phaser voice through the loaded module's rows: its record after the open, the
// sweep values derived from the parameters, attribute reads and preference writes.
#include <cmath>
#include <initializer_list>
#include <string>
#include <utility>

#include "tests/phaser_fixture.h"

namespace {

using namespace phaser_testing;

// As floats these are 0.8, 2, 4, 200 and 0.8. Index 1 is the rate, 2 the range in octaves and 3
// the base frequency in Hz, the order that attribute reads and preference writes use.
constexpr uint32_t default_bits[phaser_param_count] = {0x3F4CCCCD, 0x40000000, 0x40800000, 0x43480000,
                                                        0x3F4CCCCD};
// Serves two purposes: as the largest possible index, and as the value attribute() gives when the
// module refuses a read.
constexpr uint32_t all_bits = 0xFFFFFFFF;

// Floats are compared through their bit patterns throughout, so a result off by one unit in the
// last place fails, and a failure message shows the same hexadecimal form as the expected values.
class PhaserParams : public PhaserFixture {
 protected:
  // Advances the voice's sweep and chain by `frames` frames of a loud signal.
  void run_frames(PhaserSampleState* voice, size_t frames) {
    // One channel, so values and frames are the same count. The multiplier scatters the values
    // over -10000 to 10000: they start -10000, -2081, 5838, -6244. A failed ASSERT here leaves
    // only this helper, not the test that called it.
    std::vector<int32_t> signal(frames);
    for (size_t i = 0; i < frames; ++i) signal[i] = static_cast<int32_t>((i * 7919) % 20001) - 10000;
    qrx::MixSource source{signal.data(), qrx::SampleFormat::Pcm32, 1, frames, 0};
    std::vector<int32_t> dest(frames);
    ASSERT_EQ(host_->mix_pass(voice, source, dest.data(), dest.size(), 0), frames);
  }
  // The first eight words of the state are the four stages' memories, previous input before
  // previous output for each stage. The sweep's words come after them and are cut off, so that a
  // restart of the sweep does not disturb the comparison.
  std::vector<uint32_t> stage_memories(const PhaserSampleState& voice) {
    std::vector<uint32_t> state = arithmetic_state(voice);
    state.resize(8);
    return state;
  }
  // Restarted means at the bottom and rising: the step is the factor itself, not its reciprocal.
  // Both fields must go back together, since the step alone holds the direction.
  void expect_sweep_restarted(const PhaserSampleState& voice) {
    EXPECT_EQ(std::bit_cast<uint32_t>(voice.phaser.sweep_pos), std::bit_cast<uint32_t>(voice.phaser.sweep_min));
    EXPECT_EQ(std::bit_cast<uint32_t>(voice.phaser.sweep_step), std::bit_cast<uint32_t>(voice.phaser.sweep_factor));
  }
};

// An empty optional means that the value is not checked in that case. The settings are applied in
// the order listed, on top of the defaults.
struct Derivation {
  const char* name;
  int32_t output_rate;
  std::initializer_list<std::pair<PhaserParam, float>> settings;
  std::optional<uint32_t> sweep_min, range_factor, sweep_max, sweep_factor;
};

// The bottom is pi * base / rate: pi * 200 / 44100 = 0.0142476, or 0x3C696EB5. The range factor is
// 2^range, so 4 octaves give 16, and the top is their product. The sweep factor is the range
// factor to the power 2 * rate / output rate: 16^(4 / 44100) = 1.0002515, or 0x3F80083E. Halving
// the output rate therefore acts on this factor like doubling the sweep rate.
const Derivation derivations[] = {
    {"Defaults44100", 44100, {}, 0x3C696EB5, 0x41800000, 0x3E696EB5, 0x3F80083E},
    {"Defaults22050", 22050, {}, 0x3CE96EB5, 0x41800000, 0x3EE96EB5, 0x3F80107C},
    {"Range0.01Rate2", 44100, {{PhaserParam::Range, 0.01f}}, 0x3C696EB5, 0x3F80E3EB, 0x3C6B0E5C, 0x3F800005},
    {"Range0.01Rate0.01",
     44100,
     {{PhaserParam::Range, 0.01f}, {PhaserParam::Rate, 0.01f}},
     0x3C696EB5,
     0x3F80E3EB,
     0x3C6B0E5C,
     0x3F800000},
    {"BaseFreq20000Range4Rate4",
     44100,
     {{PhaserParam::BaseFreq, 20000.0f}, {PhaserParam::Rate, 4.0f}},
     0x3FB65E7D,
     0x41800000,
     0x41B65E7D,
     0x3F80107C},
    {"Range4Rate0.01", 44100, {{PhaserParam::Rate, 0.01f}}, {}, {}, {}, 0x3F80000B},
    // Here pi taken as a double rather than as the float nearest it would give 0x3CEBE9A4.
    {"BaseFreq440At48000", 48000, {{PhaserParam::BaseFreq, 440.0f}}, 0x3CEBE9A5, 0x41800000, 0x3EEBE9A5, 0x3F800792},
};

TEST_F(PhaserParams, DerivedSweepValuesHaveTheirExactBitPatterns) {
  for (const Derivation& d : derivations) {
    SCOPED_TRACE(d.name);
    PhaserSampleState* voice = open_voice_at(d.output_rate);
    for (const auto& [param, value] : d.settings) set(voice, param, value);
    const auto expect = [](const char* field, float held, std::optional<uint32_t> expected) {
      if (!expected) return;
      EXPECT_EQ(std::bit_cast<uint32_t>(held), *expected) << field << std::hex << " holds 0x" << std::bit_cast<uint32_t>(held);
    };
    expect("sweep_min", voice->phaser.sweep_min, d.sweep_min);
    expect("range_factor", voice->phaser.range_factor, d.range_factor);
    expect("sweep_max", voice->phaser.sweep_max, d.sweep_max);
    expect("sweep_factor", voice->phaser.sweep_factor, d.sweep_factor);
    expect_sweep_restarted(*voice);
  }
}

// Each default is read twice, through the module's attribute call and straight from the field its
// table row points to, so a row with the wrong index or field shows up. Index 5 is the first one
// past the table.
TEST_F(PhaserParams, FreshVoiceHoldsItsHandlesDefaultsAndQuietStages) {
  FilterDriverState* driver = open_driver(44100);
  PhaserSampleState* voice = open_voice(driver, 0x5EED1234);
  EXPECT_EQ(voice->host_sample, 0x5EED1234u);
  EXPECT_EQ(voice->driver, driver);
  for (uint32_t index = 0; index < phaser_param_count; ++index) {
    EXPECT_EQ(attribute(voice, index), default_bits[index]) << "index " << index;
    EXPECT_EQ(std::bit_cast<uint32_t>(voice->phaser.*phaser_params[index].field), default_bits[index]);
  }
  for (uint32_t memory : stage_memories(*voice)) EXPECT_EQ(memory, 0u);
  EXPECT_EQ(flt().sample_attribute(voice, 5), -1);
  EXPECT_EQ(flt().sample_attribute(voice, all_bits), -1);
  EXPECT_EQ(attribute(voice, 5), all_bits);
}

// 2^0.01 to the power 0.02 / 44100 is about 1 + 3e-9, far less than half the float spacing of
// 1.2e-7 above 1, so the factor is stored as exactly 1. The position then equals the bottom after
// each frame and never goes below it.
TEST_F(PhaserParams, SweepWithAFactorOfOneStaysAtItsBottom) {
  PhaserSampleState* voice = open_voice_at(44100);
  set(voice, PhaserParam::Range, 0.01f);
  set(voice, PhaserParam::Rate, 0.01f);
  ASSERT_EQ(std::bit_cast<uint32_t>(voice->phaser.sweep_factor), 0x3F800000u);
  run_frames(voice, 3000);
  EXPECT_EQ(std::bit_cast<uint32_t>(voice->phaser.sweep_pos), std::bit_cast<uint32_t>(voice->phaser.sweep_min));
  EXPECT_EQ(std::bit_cast<uint32_t>(voice->phaser.sweep_step), 0x3F800000u);
}

// Writes of every class of float to every parameter, and a refused voice record:
// reliability_test.

TEST_F(PhaserParams, WriteBeyondTheLastIndexRestartsTheSweepOnly) {
  for (uint32_t index : {5u, all_bits}) {
    SCOPED_TRACE("index " + std::to_string(index));
    PhaserSampleState* voice = open_voice_at(44100);
    // The rise takes 11025 frames and the fall as many again, so frame 15000 lies within the fall.
    // Without that, a restart of the direction could not be told from no change.
    run_frames(voice, 15000);  // past the top: falling
    ASSERT_NE(std::bit_cast<uint32_t>(voice->phaser.sweep_step), std::bit_cast<uint32_t>(voice->phaser.sweep_factor));
    const std::vector<uint32_t> memories = stage_memories(*voice);
    const float value = 0.25f;
    // The write is refused with -1, yet the sweep still restarts. The parameters, the derived
    // bottom and the stage memories must come through unchanged.
    EXPECT_EQ(flt().set_sample_preference(voice, index, &value), -1);
    for (uint32_t param = 0; param < phaser_param_count; ++param)
      EXPECT_EQ(attribute(voice, param), default_bits[param]);
    expect_sweep_restarted(*voice);
    EXPECT_EQ(std::bit_cast<uint32_t>(voice->phaser.sweep_min), 0x3C696EB5u);
    EXPECT_EQ(stage_memories(*voice), memories);
  }
}

TEST_F(PhaserParams, WriteWhileFallingRestartsRisingAndKeepsTheStageMemories) {
  PhaserSampleState* voice = open_voice_at(44100);
  run_frames(voice, 11025 + 5512);  // half-way down
  // This is the float reciprocal of 0x3F80083E, about 0.9997485, which the step takes at the top.
  ASSERT_EQ(std::bit_cast<uint32_t>(voice->phaser.sweep_step), 0x3F7FEF85u) << "falling";
  const std::vector<uint32_t> memories = stage_memories(*voice);
  // Memories of zero would make the later comparison pass even if the write had cleared the
  // stages.
  for (uint32_t memory : memories) ASSERT_NE(memory, 0u) << "the chain carries a signal";

  // A write returns the bits of the value held before it, here 200.0. Doubling the base frequency
  // doubles the bottom, which raises the float's exponent by one and leaves its fraction alone:
  // 0x3C696EB5 becomes 0x3CE96EB5.
  EXPECT_EQ(static_cast<uint32_t>(set(voice, PhaserParam::BaseFreq, 400.0f)), 0x43480000u);
  expect_sweep_restarted(*voice);
  EXPECT_EQ(std::bit_cast<uint32_t>(voice->phaser.sweep_min), 0x3CE96EB5u) << "twice the bottom";
  EXPECT_EQ(std::bit_cast<uint32_t>(voice->phaser.sweep_factor), 0x3F80083Eu) << "range and rate unchanged";
  EXPECT_EQ(stage_memories(*voice), memories);
}

TEST_F(PhaserParams, DriverWithoutAPositiveRateKeepsEverythingFiniteAndParametersWorking) {
  for (int32_t rate : {0, -44100}) {
    SCOPED_TRACE("rate " + std::to_string(rate));
    PhaserSampleState* voice = open_voice_at(rate);
    for (uint32_t word : arithmetic_state(*voice)) EXPECT_TRUE(std::isfinite(std::bit_cast<float>(word)));
    EXPECT_GE(voice->phaser.sweep_min, 0.0f) << "a division by a negative rate would turn the sweep negative";
    EXPECT_GE(voice->phaser.sweep_factor, 1.0f);
    expect_sweep_restarted(*voice);
    for (uint32_t index = 0; index < phaser_param_count; ++index)
      EXPECT_EQ(attribute(voice, index), default_bits[index]);

    // The three returned values are the defaults 4, 200 and 2, so parameters are stored and read
    // back as usual even where no sweep can be derived from the rate.
    EXPECT_EQ(static_cast<uint32_t>(set(voice, PhaserParam::Range, 10.0f)), 0x40800000u);
    EXPECT_EQ(static_cast<uint32_t>(set(voice, PhaserParam::BaseFreq, 1000.0f)), 0x43480000u);
    EXPECT_EQ(attribute(voice, 3), std::bit_cast<uint32_t>(1000.0f));
    // A rate of 0 is not kept as written: the read that follows gives 0x3C23D70A, which is 0.01.
    EXPECT_EQ(static_cast<uint32_t>(set(voice, PhaserParam::Rate, 0.0f)), 0x40000000u);
    EXPECT_EQ(attribute(voice, 1), 0x3C23D70Au);
    for (uint32_t word : arithmetic_state(*voice)) EXPECT_TRUE(std::isfinite(std::bit_cast<float>(word)));
    expect_sweep_restarted(*voice);
  }
}

}  // namespace
