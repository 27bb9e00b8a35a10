// How float audio (full scale 1.0) maps to the 32-bit values the phaser runs on,
// and back: the one mapping that the renderer, the plug-ins and the page share,
// so that each gives the same bits for the same float input.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The 32-bit value of a full-scale sample: 2^22, leaving 2^31 / 2^22 = 512 times
// (54 dB) of headroom before a result wraps. With feedback 0.99 the chain's gain
// reaches 100 at its resonances (1 / (1 - 0.99)), and 120 on full-scale sines,
// squares and noise while it sweeps. The largest output any input of magnitude 1
// can give is the sum of |impulse response|: for every fixed coefficient at
// feedback 0.99 it is at most 308 (its peak, near coefficient -0.9999), and
// following the sweep sample by sample (the worst output over a cycle, through
// the time-varying chain, at rate 4 Hz and output rates from 1 to 192 kHz) at
// most 303.1 (tools/chain_gain.cpp measures both). 2^22 still keeps 16-bit input
// exact and 24-bit input to within half its last bit.
inline constexpr double build_scale = 4194304.0;

// The largest magnitude a float input keeps: 1.5 (+3.5 dBFS). Times the chain's
// largest gain, 308, it stays within 462 of the 512 that would wrap, a tenth
// below it for the rounding of the stage memories and for sweeps faster than
// those measured. Beyond it a sample saturates, and the front ends count it.
// (At output rates of a few samples a second the sweep leaps across the band
// and the chain can grow without bound at any level: no headroom covers that.)
inline constexpr double input_limit = 1.5;

// What became of a sample on its way in.
enum class SampleFate { Kept, Saturated, NotANumber };

// A sample's fate: beyond the input limit it saturates; a NaN counts as 0.
inline SampleFate sample_fate(double sample) {
  if (sample >= -input_limit && sample <= input_limit) return SampleFate::Kept;
  return sample != sample ? SampleFate::NotANumber : SampleFate::Saturated;
}

// A sample as a 32-bit value: rounded half to even after scaling, saturated at
// the input limit, and 0 when it is not a number.
inline int32_t build_value(double sample) {
  if (!(sample >= -input_limit && sample <= input_limit))
    sample = sample > 0.0 ? input_limit : sample < 0.0 ? -input_limit : 0.0;
  return static_cast<int32_t>(std::lrint(sample * build_scale));
}

// A full-range 32-bit integer sample (full scale 2^31, as libsndfile gives
// integer PCM) as a 32-bit value: exactly build_value(value / 2^31), computed in
// integers, half to even. Never beyond full scale, so nothing saturates.
inline int32_t build_value_of_full_range(int32_t value) {
  int32_t quotient = value >> 9;  // 2^31 / build_scale = 2^9; floor
  const int32_t rest = value & 511;
  if (rest > 256 || (rest == 256 && (quotient & 1) != 0)) ++quotient;
  return quotient;
}

// A 32-bit result as a float sample (full scale 1.0), unclamped: the value the
// module computed, up to 512 in magnitude, rounded once to float. A float
// output holds what lies beyond full scale; a front end that writes integers
// saturates and counts there itself.
inline float float_sample(int32_t value) { return static_cast<float>(value * (1.0 / build_scale)); }

// A 32-bit result as a double sample, unclamped: exact, and for every value of
// magnitude up to 2^24 (4.0 at full scale 1.0) the float_sample of it widened.
inline double double_sample(int32_t value) { return value * (1.0 / build_scale); }

// build_value and float_sample over whole buffers, for front ends that convert
// many samples at a time: the same results, four at a time where the machine has
// SSE2. There every step going in is exact (NaN to 0, the clamping at the input
// limit, which a float holds exactly, the scaling by a power of two) but the one
// rounding to an integer, which cvtps2dq does in the thread's rounding mode as
// lrint does. Coming out, cvtdq2ps rounds an integer beyond 2^24 to float in the
// same mode, and the scaling by a power of two after it is exact: the one
// rounding float_sample makes.
#if defined(__SSE2__)
namespace sample_domain_sse2 {
inline __m128i build_values4(__m128 x) {
  x = _mm_and_ps(x, _mm_cmpord_ps(x, x));
  x = _mm_min_ps(x, _mm_set1_ps(static_cast<float>(input_limit)));
  x = _mm_max_ps(x, _mm_set1_ps(static_cast<float>(-input_limit)));
  return _mm_cvtps_epi32(_mm_mul_ps(x, _mm_set1_ps(static_cast<float>(build_scale))));
}
inline __m128 float_samples4(__m128i v) {
  return _mm_mul_ps(_mm_cvtepi32_ps(v), _mm_set1_ps(static_cast<float>(1.0 / build_scale)));
}
}  // namespace sample_domain_sse2
#endif

inline void build_values(const float* samples, int32_t* values, size_t count) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 4 <= count; i += 4)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(values + i), sample_domain_sse2::build_values4(_mm_loadu_ps(samples + i)));
#endif
  for (; i < count; ++i) values[i] = build_value(samples[i]);
}

// Two channels' samples into one interleaved buffer of 2 * frames values.
inline void build_values_interleaved(const float* left, const float* right, int32_t* values, size_t frames) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 4 <= frames; i += 4) {
    const __m128i l = sample_domain_sse2::build_values4(_mm_loadu_ps(left + i));
    const __m128i r = sample_domain_sse2::build_values4(_mm_loadu_ps(right + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(values + 2 * i), _mm_unpacklo_epi32(l, r));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(values + 2 * i + 4), _mm_unpackhi_epi32(l, r));
  }
#endif
  for (; i < frames; ++i) {
    values[2 * i] = build_value(left[i]);
    values[2 * i + 1] = build_value(right[i]);
  }
}

inline void float_samples(const int32_t* values, float* samples, size_t count) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 4 <= count; i += 4)
    _mm_storeu_ps(samples + i,
                  sample_domain_sse2::float_samples4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values + i))));
#endif
  for (; i < count; ++i) samples[i] = float_sample(values[i]);
}

// An interleaved buffer of 2 * frames values into two channels' samples.
inline void float_samples_deinterleaved(const int32_t* values, float* left, float* right, size_t frames) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 4 <= frames; i += 4) {
    const __m128 a = sample_domain_sse2::float_samples4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 2 * i)));
    const __m128 b =
        sample_domain_sse2::float_samples4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 2 * i + 4)));
    _mm_storeu_ps(left + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm_storeu_ps(right + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
  }
#endif
  for (; i < frames; ++i) {
    left[i] = float_sample(values[2 * i]);
    right[i] = float_sample(values[2 * i + 1]);
  }
}
