// The transcription (reference_phaser.cpp) against the module, loaded and
// driven through the stand-in host's own merge, and against the core called
// directly: the same build-buffer values and the same memories and sweep after
// every pass, bit for bit, across sweep turns, every bound, wrap-around and writes.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "qrx32/filter_host.h"
#include "tests/reference_phaser.h"

namespace {

// A phaser's memories and sweep in the transcription's terms.
ReferencePhaser view(const Phaser& p) {
  // Copies the floats unchanged, so that the module's voice and the directly called core can both
  // go through the same comparison.
  ReferencePhaser v{};
  v.feedback = p.feedback;
  v.mix = p.mix;
  for (int k = 0; k < 4; ++k) {
    v.prev_in[k] = p.stages[k].prev_in;
    v.prev_out[k] = p.stages[k].prev_out;
  }
  v.sweep_pos = p.sweep_pos;
  v.sweep_min = p.sweep_min;
  v.sweep_max = p.sweep_max;
  v.sweep_factor = p.sweep_factor;
  v.sweep_step = p.sweep_step;
  return v;
}

// Compares bit patterns because float equality would let -0 pass for +0 and would report two
// identical NaNs as different.
void expect_same_state(const ReferencePhaser& tested, const ReferencePhaser& reference) {
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(std::bit_cast<uint32_t>(tested.prev_in[k]), std::bit_cast<uint32_t>(reference.prev_in[k])) << "prev_in of stage " << k;
    EXPECT_EQ(std::bit_cast<uint32_t>(tested.prev_out[k]), std::bit_cast<uint32_t>(reference.prev_out[k])) << "prev_out of stage " << k;
  }
  EXPECT_EQ(std::bit_cast<uint32_t>(tested.sweep_pos), std::bit_cast<uint32_t>(reference.sweep_pos));
  EXPECT_EQ(std::bit_cast<uint32_t>(tested.sweep_min), std::bit_cast<uint32_t>(reference.sweep_min));
  EXPECT_EQ(std::bit_cast<uint32_t>(tested.sweep_max), std::bit_cast<uint32_t>(reference.sweep_max));
  EXPECT_EQ(std::bit_cast<uint32_t>(tested.sweep_factor), std::bit_cast<uint32_t>(reference.sweep_factor));
  EXPECT_EQ(std::bit_cast<uint32_t>(tested.sweep_step), std::bit_cast<uint32_t>(reference.sweep_step));
}

// A slow and a fast sine under 16-bit noise; the generator's raw output is the
// same on every platform.
std::vector<int32_t> test_signal(size_t values, uint32_t seed) {
  std::mt19937 noise(seed);
  std::vector<int32_t> signal(values);
  for (size_t i = 0; i < values; ++i) {
    const double t = static_cast<double>(i);
    const auto tone = static_cast<int32_t>(12000.0 * std::sin(t * 0.0217) + 4000.0 * std::sin(t * 0.9));
    // The top 12 bits less 2048 give noise from -2048 to 2047, so a value stays within about 18050
    // of zero; make_input relies on this when it scales the signal.
    signal[i] = tone + static_cast<int32_t>(noise() >> 20) - 2048;
  }
  return signal;
}

enum class Input { Sound, SoundThenSilence, FullScale };

// SoundThenSilence zeroes everything after the first eighth, which leaves the chain to run on its
// own decaying feedback for the rest of the passes.
std::vector<int32_t> make_input(Input kind, size_t values) {
  std::vector<int32_t> in = test_signal(values, 7);
  if (kind == Input::SoundThenSilence)
    std::fill(in.begin() + static_cast<std::ptrdiff_t>(values / 8), in.end(), 0);
  // Two of every three values are the extremes of int32_t. The third is at most about 18050 *
  // 60000, or 1.083e9, which still fits in 32 bits, so the multiplication can't overflow.
  if (kind == Input::FullScale)
    for (size_t i = 0; i < values; ++i)
      in[i] = i % 3 == 0 ? std::numeric_limits<int32_t>::max() : i % 3 == 1 ? std::numeric_limits<int32_t>::min() : in[i] * 60000;
  return in;
}

struct Case {
  const char* name;
  ReferenceParams params;
  int32_t output_rate;
  bool stereo;
  Input input;
  size_t pass_frames;
  bool write_between_passes;  // a Feedback write before every pass but the first
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class ReferenceMatchesModule : public testing::TestWithParam<Case> {};

TEST_P(ReferenceMatchesModule, PassByPass) {
  const Case& c = GetParam();
  const uint32_t channels = c.stereo ? 2 : 1;
  const size_t per_pass = c.pass_frames * channels;
  // The added pass makes up for the division rounding down: 1024 frames give 87 + 1 = 88 passes,
  // or 90112 frames. At rate 2 and 44100 the sweep turns about every 11025 frames, but at rate
  // 0.01 one leg takes some 2.2 million, so that case only ever rises.
  const size_t passes = 90000 / c.pass_frames + 1;  // past several sweep turns at the fastest rate
  const std::vector<int32_t> in = make_input(c.input, per_pass * passes);
  const float rate = static_cast<float>(c.output_rate);  // as the driver record holds it

  qrx::FilterHost host(PHASER_FILTER_PATH);
  ASSERT_EQ(host.entries().startup(), 0);
  qrx::DigitalDriver device;
  device.output_rate = c.output_rate;
  FilterDriverState* driver = host.open_driver(device);
  PhaserSampleState* voice = host.open_voice(driver);
  Phaser core;
  phaser_init(core, rate);
  // The order here must be the parameters' index order, since the loop below uses the position in
  // this array as the index for both the module and the core.
  const float settings[phaser_param_count] = {c.params.feedback, c.params.rate, c.params.range,
                                              c.params.base_freq, c.params.mix};
  for (uint32_t index = 0; index < phaser_param_count; ++index) {
    host.entries().set_sample_preference(voice, index, &settings[index]);
    phaser_set_param(core, static_cast<PhaserParam>(index), settings[index], rate);
  }
  // The reference is built once from the full set, while the other two got there by five separate
  // writes. They can agree only if the last write leaves a sweep derived from all five values.
  ReferencePhaser reference = make_reference(c.params, rate);
  // Checking before the first pass separates a difference in deriving the sweep from one in
  // processing the values.
  expect_same_state(view(voice->phaser), reference);
  expect_same_state(view(core), reference);

  ReferenceParams written = c.params;
  for (size_t p = 0; p < passes; ++p) {
    // Odd passes run with feedback 0.25 and even ones with the case's own value. The write must
    // reach all three phasers, because it also sends the sweep back to its bottom while the
    // memories carry on; missing one would put it out of step from this pass.
    if (c.write_between_passes && p > 0) {
      written.feedback = p % 2 ? 0.25f : c.params.feedback;
      host.entries().set_sample_preference(voice, 0, &written.feedback);
      phaser_set_param(core, PhaserParam::Feedback, written.feedback, rate);
      restart_reference(reference, written, rate);
    }
    const int32_t* values = in.data() + p * per_pass;
    // All three buffers start from the same nonzero value, so code that overwrote the slots
    // instead of adding to them would show.
    std::vector<int32_t> module_out(per_pass, 12345), core_out(per_pass, 12345), reference_out(per_pass, 12345);
    qrx::MixSource source{values, qrx::SampleFormat::Pcm32, channels, c.pass_frames, 0};
    // The result counts values, not frames: a stereo pass of 256 frames must return 512.
    ASSERT_EQ(host.mix_pass(voice, source, module_out.data(), per_pass, c.stereo ? mixing_flag_stereo : 0), per_pass);
    phaser_process(core, values, core_out.data(), static_cast<int32_t>(per_pass), c.stereo);
    reference_process(reference, values, reference_out.data(), static_cast<int32_t>(per_pass), c.stereo);
    ASSERT_EQ(module_out, reference_out) << "module, pass " << p;
    ASSERT_EQ(core_out, reference_out) << "core, pass " << p;
    expect_same_state(view(voice->phaser), reference);
    expect_same_state(view(core), reference);
    // The state checks are EXPECTs inside a helper and don't end the test themselves. Stopping
    // here keeps one difference from being reported again for every later pass, since the state
    // carries over.
    if (HasFailure()) return;
  }
  host.entries().close_sample(voice);
  host.entries().close_driver(driver);
}

constexpr ReferenceParams defaults{};
// Changes one field through a member pointer and leaves the others at their defaults, so that each
// bound is tried by itself.
constexpr ReferenceParams with(float ReferenceParams::*field, float value) {
  ReferenceParams p{};
  p.*field = value;
  return p;
}

// Pass lengths vary from 64 to 16000 frames, since state must survive the store and reload between
// passes. The low mix matters for the dry gain: 1 - 0.8f fits a float exactly, but 1 - 0.1f needs
// more than 24 bits, so only there does rounding the gain change it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReferenceMatchesModule,
    testing::Values(
        Case{"mono_defaults", defaults, 44100, false, Input::Sound, 1024, false},
        Case{"stereo_defaults", defaults, 44100, true, Input::Sound, 1024, false},
        Case{"mono_short_passes_22050", defaults, 22050, false, Input::Sound, 64, false},
        Case{"stereo_long_passes", defaults, 44100, true, Input::Sound, 16000, false},
        Case{"mono_silent_tail", defaults, 44100, false, Input::SoundThenSilence, 1024, false},
        Case{"stereo_silent_tail", defaults, 44100, true, Input::SoundThenSilence, 256, false},
        Case{"mono_full_scale_wraps", defaults, 44100, false, Input::FullScale, 1024, false},
        Case{"stereo_writes_between_passes", defaults, 44100, true, Input::Sound, 256, true},
        Case{"feedback_0", with(&ReferenceParams::feedback, 0.0f), 44100, false, Input::Sound, 1024, false},
        Case{"feedback_1", with(&ReferenceParams::feedback, 1.0f), 44100, true, Input::FullScale, 1024, false},
        Case{"rate_min", with(&ReferenceParams::rate, 0.01f), 44100, false, Input::Sound, 1024, false},
        Case{"rate_max", with(&ReferenceParams::rate, 4.0f), 44100, true, Input::Sound, 1024, false},
        Case{"range_min", with(&ReferenceParams::range, 0.01f), 44100, false, Input::Sound, 1024, false},
        Case{"base_freq_min", with(&ReferenceParams::base_freq, 20.0f), 44100, true, Input::Sound, 1024, false},
        Case{"base_freq_max", with(&ReferenceParams::base_freq, 20000.0f), 44100, false, Input::Sound, 1024, false},
        Case{"mix_low_dry_rounds", with(&ReferenceParams::mix, 0.1f), 44100, false, Input::Sound, 1024, false},
        Case{"mix_0", with(&ReferenceParams::mix, 0.0f), 44100, false, Input::Sound, 1024, false},
        Case{"mix_1", with(&ReferenceParams::mix, 1.0f), 44100, true, Input::Sound, 1024, false}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
