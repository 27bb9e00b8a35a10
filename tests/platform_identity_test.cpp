// The module computes the same bits on every platform it is built for: a long,
// varied run hashes to one constant on 64-bit Linux, 32-bit Linux and 32-bit Windows.
// A deliberate change of the arithmetic takes the new constants from the 64-bit
// build's failure messages; the 32-bit builds must then agree with them unchanged.
#include <gtest/gtest.h>

#include <cstdint>
#include <bit>
#include <vector>

#include "qrx32/filter_host.h"

namespace {

// FNV-1a over 64 bits, fed 32-bit words as little-endian bytes.
struct Fingerprint {
  uint64_t value = 0xcbf29ce484222325ull;
  void add(uint32_t word) {
    for (int shift = 0; shift < 32; shift += 8) {
      value ^= (word >> shift) & 0xffu;
      value *= 0x100000001b3ull;
    }
  }
  void add(float number) { add(std::bit_cast<uint32_t>(number)); }
};

// A fixed pseudo-random sequence, the same everywhere.
struct Lcg {
  uint32_t state;
  uint32_t next() { return state = state * 1664525u + 1013904223u; }
  // A value in [0, 1) with 24 significant bits.
  float unit() { return static_cast<float>(next() >> 8) * 0x1p-24f; }
};

// Everything a voice's record holds that the arithmetic produced.
void add_voice(Fingerprint& print, const PhaserSampleState& voice) {
  for (const PhaserParamInfo& param : phaser_params) print.add(voice.phaser.*param.field);
  for (const AllpassStage& stage : voice.phaser.stages) {
    print.add(stage.prev_in);
    print.add(stage.prev_out);
  }
  for (float value : {voice.phaser.sweep_pos, voice.phaser.sweep_min, voice.phaser.range_factor, voice.phaser.sweep_max, voice.phaser.sweep_factor,
                      voice.phaser.sweep_step})
    print.add(value);
}

class PlatformIdentity : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(host.entries().startup(), 0); }
  void TearDown() override { host.entries().shutdown(); }

  void set_random_parameters(PhaserSampleState* voice, Lcg& random) {
    for (const PhaserParamInfo& param : phaser_params)
      host.set_preference(voice, param.name, param.lower + (param.upper - param.lower) * random.unit());
  }

  qrx::FilterHost host{PHASER_FILTER_PATH};
};

// The sweep derivation (the power function included) over many rates and settings.
TEST_F(PlatformIdentity, SweepCoefficientsOverManySettings) {
  Fingerprint print;
  Lcg random{12345};
  for (int32_t rate : {8000, 11025, 22050, 32000, 44100, 48000, 96000, 192000}) {
    qrx::DigitalDriver device;
    device.output_rate = rate;
    FilterDriverState* driver = host.open_driver(device);
    PhaserSampleState* voice = host.open_voice(driver);
    add_voice(print, *voice);
    for (int i = 0; i < 500; ++i) {
      set_random_parameters(voice, random);
      add_voice(print, *voice);
    }
    host.entries().close_sample(voice);
    host.entries().close_driver(driver);
  }
  EXPECT_EQ(print.value, 0xb814e826445719e5ull) << std::hex << print.value;
}

// Mixing passes of loud noise, mono and stereo, over build buffers that already
// hold values, with parameters changed between some passes.
TEST_F(PlatformIdentity, LongRunOfMixingPasses) {
  Fingerprint print;
  Lcg random{2024};
  qrx::DigitalDriver device;
  device.output_rate = 44100;
  FilterDriverState* driver = host.open_driver(device);

  for (uint32_t flags : {0u, mixing_flag_stereo}) {
    for (uint32_t channels : {1u, 2u}) {
      PhaserSampleState* voice = host.open_voice(driver);
      std::vector<int16_t> samples(48000 * channels);
      for (int16_t& sample : samples) sample = static_cast<int16_t>(random.next() >> 16);
      qrx::MixSource source{samples.data(), qrx::SampleFormat::Pcm16, channels, samples.size() / channels, 0};
      std::vector<int32_t> dest(4096);
      for (int pass = 0; source.position < source.frames; ++pass) {
        if (pass % 7 == 3) set_random_parameters(voice, random);
        const size_t values = 1 + random.next() % dest.size();
        for (size_t i = 0; i < values; ++i) dest[i] = static_cast<int32_t>(random.next());
        const size_t produced = host.mix_pass(voice, source, dest.data(), values, flags);
        print.add(static_cast<uint32_t>(produced));
        for (size_t i = 0; i < produced; ++i) print.add(static_cast<uint32_t>(dest[i]));
        add_voice(print, *voice);
      }
      host.entries().close_sample(voice);
    }
  }
  host.entries().close_driver(driver);
  EXPECT_EQ(print.value, 0xa25458e92fd76be4ull) << std::hex << print.value;
}

}  // namespace
