// The benchmark's reference loop against the loaded module: the same build-buffer
// values and the same voice state after every pass, bit for bit; otherwise the
// speed comparison would compare different work.
#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <vector>

#include "bench/module_rig.h"

namespace {

// Compares bit patterns, not float values: 0.0f and -0.0f count as different, and a NaN matches
// one with the same bits. The checks are EXPECTs, so one call reports every field that differs.
void expect_same_state(const ReferencePhaser& module, const ReferencePhaser& reference) {
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(std::bit_cast<uint32_t>(module.prev_in[k]), std::bit_cast<uint32_t>(reference.prev_in[k])) << "prev_in of stage " << k;
    EXPECT_EQ(std::bit_cast<uint32_t>(module.prev_out[k]), std::bit_cast<uint32_t>(reference.prev_out[k])) << "prev_out of stage " << k;
  }
  EXPECT_EQ(std::bit_cast<uint32_t>(module.sweep_pos), std::bit_cast<uint32_t>(reference.sweep_pos));
  EXPECT_EQ(std::bit_cast<uint32_t>(module.sweep_min), std::bit_cast<uint32_t>(reference.sweep_min));
  EXPECT_EQ(std::bit_cast<uint32_t>(module.sweep_max), std::bit_cast<uint32_t>(reference.sweep_max));
  EXPECT_EQ(std::bit_cast<uint32_t>(module.sweep_factor), std::bit_cast<uint32_t>(reference.sweep_factor));
  EXPECT_EQ(std::bit_cast<uint32_t>(module.sweep_step), std::bit_cast<uint32_t>(reference.sweep_step));
}

// SoundThenSilence keeps the first eighth of the values and zeroes the rest. With mono passes of
// 1024 that is 11 passes of sound out of 88.
enum class Input { Sound, SoundThenSilence, FullScale };

std::vector<int32_t> make_input(Input kind, size_t values) {
  std::vector<int32_t> in = test_signal(values, 7);
  if (kind == Input::SoundThenSilence)
    std::fill(in.begin() + static_cast<std::ptrdiff_t>(values / 8), in.end(), 0);
  // Cycles through the largest value, the smallest value and a scaled sample. The product stays in
  // range: 20048 * 60000 = 1202880000, below the int32_t limit of 2147483647. As the cycle is 3
  // long, both stereo channels meet all three kinds.
  if (kind == Input::FullScale)
    for (size_t i = 0; i < values; ++i)
      in[i] = i % 3 == 0 ? std::numeric_limits<int32_t>::max() : i % 3 == 1 ? std::numeric_limits<int32_t>::min() : in[i] * 60000;
  return in;
}

struct Case {
  // Becomes the last part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  ReferenceParams params;
  int32_t output_rate;
  bool stereo;
  Input input;
  size_t pass_frames;
  bool write_between_passes;  // a Feedback write before every pass but the first
};

// GoogleTest finds this overload by argument type and prints the case's name in place of the raw
// bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class ReferenceMatchesModule : public testing::TestWithParam<Case> {};

TEST_P(ReferenceMatchesModule, PassByPass) {
  const Case& c = GetParam();
  const size_t per_pass = c.pass_frames * (c.stereo ? 2 : 1);
  // The extra pass makes up for the division rounding down: 16000 frames give 5 + 1 = 6 passes, or
  // 96000 frames.
  const size_t passes = 90000 / c.pass_frames + 1;  // past several sweep turns at the fastest rate
  const std::vector<int32_t> in = make_input(c.input, per_pass * passes);

  ModuleVoice module(c.output_rate, c.params);
  ReferencePhaser reference = make_reference(c.params, static_cast<float>(c.output_rate));
  // Checked before any audio, so a difference in set-up is reported apart from one in processing.
  expect_same_state(reference_view(module.state()), reference);

  ReferenceParams written = c.params;
  // Both buffers start from the same non-zero filler and are not reset between passes, so a side
  // that overwrites where the other adds shows up as a mismatch.
  std::vector<int32_t> module_out(per_pass, 12345), reference_out(per_pass, 12345);
  for (size_t p = 0; p < passes; ++p) {
    if (c.write_between_passes && p > 0) {
      // Odd passes get 0.25 and even ones the case's own feedback. Both sides must take the write
      // before the same pass, or their states part from there on.
      written.feedback = p % 2 ? 0.25f : c.params.feedback;
      module.set(PhaserParam::Feedback, written.feedback);
      restart_reference(reference, written, static_cast<float>(c.output_rate));
    }
    const int32_t* values = in.data() + p * per_pass;
    // The whole pass must go through: after a short one the two sides would have consumed
    // different amounts of input.
    ASSERT_EQ(module.pass(values, per_pass, module_out.data(), per_pass, c.stereo), per_pass);
    reference_process(reference, values, reference_out.data(), static_cast<int32_t>(per_pass), c.stereo);
    // Stops at the first differing pass, since each pass continues from the state left by the one
    // before and later differences would only be consequences.
    ASSERT_EQ(module_out, reference_out) << "pass " << p;
    expect_same_state(reference_view(module.state()), reference);
    // A failed EXPECT inside expect_same_state does not end the test. Returning here keeps the
    // report to the first pass whose state differs, with all its fields.
    if (HasFailure()) return;
  }
}

constexpr ReferenceParams defaults{};
// Takes a pointer to member, so one helper can change any single field and leave the others at
// their defaults.
constexpr ReferenceParams with(float ReferenceParams::*field, float value) {
  ReferenceParams p{};
  p.*field = value;
  return p;
}

// A case can be run alone by its full name, such as
// Cases/ReferenceMatchesModule.PassByPass/mono_defaults. A new parameter bound or pass size needs
// only another Case here.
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
