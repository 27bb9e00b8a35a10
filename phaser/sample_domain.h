// How float audio (full scale 1.0) maps to the 32-bit values the phaser runs on,
// and back: the one mapping that the renderer, the plug-ins and the page share,
// so that each gives the same bits for the same float input.
#pragma once
#include <cmath>
#include <cstdint>

// The 32-bit value of a full-scale sample: 2^22, leaving 2^31 / 2^22 = 512 times
// (54 dB) of headroom. With feedback 0.99 the chain's gain reaches 100 at its
// resonances (1 / (1 - 0.99)), and 120 on full-scale sines, squares and noise
// while it sweeps; the largest possible output of any full-scale input, the sum
// of |impulse response|, measured through the module with a sign-matched input,
// is 263 and computed for every fixed coefficient at most 300. So no full-scale
// input can wrap, with margin; 2^22 still keeps 16-bit input exact and 24-bit
// input to within half its last bit.
inline constexpr double build_scale = 4194304.0;

// What became of a sample on its way in.
enum class SampleFate { Kept, Saturated, NotANumber };

// A sample's fate: beyond full scale it saturates; a NaN counts as 0.
inline SampleFate sample_fate(double sample) {
  if (sample >= -1.0 && sample <= 1.0) return SampleFate::Kept;
  return sample != sample ? SampleFate::NotANumber : SampleFate::Saturated;
}

// A sample as a 32-bit value: rounded half to even after scaling, saturated at
// full scale, and 0 when it is not a number.
inline int32_t build_value(double sample) {
  if (!(sample >= -1.0 && sample <= 1.0)) sample = sample > 0.0 ? 1.0 : sample < 0.0 ? -1.0 : 0.0;
  return static_cast<int32_t>(std::lrint(sample * build_scale));
}

// A 32-bit result as a float sample, saturated at full scale.
inline float float_sample(int32_t value) {
  const double sample = value * (1.0 / build_scale);
  return static_cast<float>(sample < -1.0 ? -1.0 : sample > 1.0 ? 1.0 : sample);
}
