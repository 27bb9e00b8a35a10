// The whole-buffer sample conversions give what build_value and float_sample
// give, value for value: every float of magnitude 2^-26 up to 4 (where all the
// rounding and saturating happens), random bit patterns of every kind, and in
// every rounding mode.
#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cstdint>
#include <random>
#include <vector>

#include "phaser/sample_domain.h"

namespace {

// Converts the whole buffer in one call, then holds each result against build_value under whatever
// rounding mode is set at the time. It stops at the first mismatch, so a buffer of a million
// samples reports one failure. ADD_FAILURE isn't fatal, so the caller carries on with its next
// buffer or mode.
void expect_build_values_match(const std::vector<float>& samples) {
  std::vector<int32_t> batch(samples.size());
  build_values(samples.data(), batch.data(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i)
    if (batch[i] != build_value(samples[i])) {
      ADD_FAILURE() << "sample bits " << std::hex << std::bit_cast<uint32_t>(samples[i]) << std::dec << ": "
                    << batch[i] << " against " << build_value(samples[i]);
      return;
    }
}

// The generator's 32 bits become the float's bits as they are, so NaNs, infinities and subnormals
// turn up among ordinary values. The fixed seed gives the same samples on every run.
std::vector<float> random_patterns(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<float> samples(count);
  for (float& s : samples) s = std::bit_cast<float>(static_cast<uint32_t>(random()));
  const float specials[] = {0.0f, -0.0f, 1.0f, -1.0f, INFINITY, -INFINITY, NAN, -NAN, 0x1p-149f, -0x1p-149f,
                            0x1p-23f, -0x1p-23f, 3.0f * 0x1p-23f, 0x1.fffffep127f, 0x1p-126f, 0.99999994f};
  // The named edge cases overwrite the first 16 samples, or fewer when count is smaller.
  for (size_t i = 0; i < std::size(specials) && i < count; ++i) samples[i] = specials[i];
  return samples;
}

TEST(SampleBatch, BuildValuesOfEveryFloatNearFullScale) {
  std::vector<float> samples(1u << 20);
  for (uint32_t sign : {0u, 0x80000000u})
    for (uint32_t exponent = 127 - 26; exponent <= 127 + 1; ++exponent)
      for (uint32_t start = 0; start < (1u << 23); start += samples.size()) {
        // The 2^23 mantissas are taken in 8 buffers of 2^20. That size divides 2^23 evenly, so
        // start + k never carries into the exponent bits.
        for (uint32_t k = 0; k < samples.size(); ++k)
          samples[k] = std::bit_cast<float>(sign | exponent << 23 | (start + k));
        expect_build_values_match(samples);
      }
}

TEST(SampleBatch, BuildValuesOfAnyPatternInEveryRoundingMode) {
  const std::vector<float> samples = random_patterns(1u << 20, 1);
  for (int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(std::fesetround(mode), 0);
    expect_build_values_match(samples);
    // Reached even after a mismatch, because the helper only records the failure; otherwise the
    // mode would leak into later tests.
    std::fesetround(FE_TONEAREST);
  }
}

TEST(SampleBatch, FloatSamplesOfEveryValueNearFullScaleAndAnyOther) {
  std::vector<int32_t> values;
  // Goes 100 past 2^24 on both sides, where a float can no longer hold every integer: 16777217 has
  // no exact float.
  for (int32_t v = -(1 << 24) - 100; v <= (1 << 24) + 100; ++v) values.push_back(v);
  std::mt19937 random(2);
  for (int i = 0; i < (1 << 20); ++i) values.push_back(static_cast<int32_t>(random()));
  values.push_back(INT32_MIN);
  values.push_back(INT32_MAX);
  std::vector<float> batch(values.size());
  float_samples(values.data(), batch.data(), values.size());
  for (size_t i = 0; i < values.size(); ++i)
    ASSERT_EQ(std::bit_cast<uint32_t>(batch[i]), std::bit_cast<uint32_t>(float_sample(values[i]))) << values[i];
}

// The two-channel forms at every length a buffer tail can have.
TEST(SampleBatch, InterleavedFormsMatchTheOneChannelForms) {
  // The first 1000 samples serve as the left channel and the next 1000 as the right, so no length
  // below may exceed 1000.
  const std::vector<float> samples = random_patterns(2 * 1000, 3);
  std::mt19937 random(4);
  for (size_t frames : {0, 1, 2, 3, 4, 5, 7, 8, 9, 63, 1000}) {
    SCOPED_TRACE(frames);
    const float* left = samples.data();
    const float* right = samples.data() + 1000;
    std::vector<int32_t> interleaved(2 * frames), l(frames), r(frames);
    build_values_interleaved(left, right, interleaved.data(), frames);
    build_values(left, l.data(), frames);
    build_values(right, r.data(), frames);
    for (size_t i = 0; i < frames; ++i) {
      ASSERT_EQ(interleaved[2 * i], l[i]);
      ASSERT_EQ(interleaved[2 * i + 1], r[i]);
    }
    std::vector<int32_t> values(2 * frames);
    // Shifting right by 0 to 11 keeps the sign and varies the magnitude, from the full 32-bit
    // range down to about 2^20.
    for (int32_t& v : values) v = static_cast<int32_t>(random()) >> (random() % 12);
    std::vector<float> out_l(frames), out_r(frames);
    float_samples_deinterleaved(values.data(), out_l.data(), out_r.data(), frames);
    for (size_t i = 0; i < frames; ++i) {
      ASSERT_EQ(std::bit_cast<uint32_t>(out_l[i]), std::bit_cast<uint32_t>(float_sample(values[2 * i])));
      ASSERT_EQ(std::bit_cast<uint32_t>(out_r[i]), std::bit_cast<uint32_t>(float_sample(values[2 * i + 1])));
    }
  }
}

}  // namespace
