#include "render/pcm_codec.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "phaser/wide_vectors.h"

namespace {

// Integers: each sample into the top bytes of a full-range integer, then the shared mapping.
template <int width, bool big_endian>
void decode_integers(const unsigned char* in, int32_t* values, size_t count) {
  for (size_t i = 0; i < count; ++i, in += width) {
    uint32_t word = 0;
    for (int b = 0; b < width; ++b) word |= uint32_t{in[big_endian ? b : width - 1 - b]} << (24 - 8 * b);
    values[i] = build_value_of_full_range(static_cast<int32_t>(word));
  }
}

// Floats by the shared mapping, counting those beyond full scale and those not a
// number; `swapped`: in the other byte order than this machine's.
template <typename Float, bool swapped>
void decode_floats(const unsigned char* in, int32_t* values, size_t count, InputTally& tally) {
  for (size_t i = 0; i < count; ++i, in += sizeof(Float)) {
    unsigned char bytes[sizeof(Float)];
    for (size_t b = 0; b < sizeof(Float); ++b) bytes[b] = in[swapped ? sizeof(Float) - 1 - b : b];
    Float sample;
    std::memcpy(&sample, bytes, sizeof sample);
    values[i] = counted_build_value(sample, tally);
  }
}

template <int width, bool big_endian>
void pack_integers(const int32_t* ints, unsigned char* out, size_t count) {
  for (size_t i = 0; i < count; ++i, out += width) {
    const uint32_t top = static_cast<uint32_t>(ints[i]) >> (32 - 8 * width);
    for (int b = 0; b < width; ++b) out[big_endian ? width - 1 - b : b] = static_cast<unsigned char>(top >> (8 * b));
  }
}

// A word's bytes in the other order (std::byteswap is C++23's).
uint32_t reversed_bytes(uint32_t word) { return __builtin_bswap32(word); }
uint64_t reversed_bytes(uint64_t word) { return __builtin_bswap64(word); }

// Floats with their bytes as they are or reversed, a whole word at a time.
template <typename Float, typename Word>
void pack_float_words(const Float* samples, unsigned char* out, size_t count, bool swapped) {
  static_assert(sizeof(Float) == sizeof(Word));
  if (!swapped) {
    std::memcpy(out, samples, count * sizeof(Float));
    return;
  }
  for (size_t i = 0; i < count; ++i, out += sizeof(Word)) {
    Word word;
    std::memcpy(&word, &samples[i], sizeof word);
    word = reversed_bytes(word);
    std::memcpy(out, &word, sizeof word);
  }
}

// The integer widths and byte orders, one instance each: `run` is called with the one for `layout`.
template <template <int, bool> class Pick, typename Run>
void for_integer_layout(PcmLayout layout, Run&& run) {
  switch (layout.bytes * 2 + (layout.big_endian ? 1 : 0)) {
    case 4: return run(Pick<2, false>{});
    case 5: return run(Pick<2, true>{});
    case 6: return run(Pick<3, false>{});
    case 7: return run(Pick<3, true>{});
    case 8: return run(Pick<4, false>{});
    default: return run(Pick<4, true>{});
  }
}

template <int width, bool big_endian>
struct IntegerDecoder {
  void operator()(const unsigned char* in, int32_t* values, size_t count) const {
    decode_integers<width, big_endian>(in, values, count);
  }
};
template <int width, bool big_endian>
struct IntegerPacker {
  void operator()(const int32_t* ints, unsigned char* out, size_t count) const {
    pack_integers<width, big_endian>(ints, out, count);
  }
};

}  // namespace

void decode_samples(PcmLayout layout, const void* bytes, int32_t* values, size_t count, InputTally& tally) {
  const auto* in = static_cast<const unsigned char*>(bytes);
  switch (layout.kind) {
    case PcmLayout::Kind::Value:
      std::memcpy(values, in, count * sizeof(int32_t));
      return;
    case PcmLayout::Kind::Float: {
      const bool swapped = layout.big_endian != host_is_big_endian;
      if (layout.bytes == 4)
        return swapped ? decode_floats<float, true>(in, values, count, tally)
                       : decode_floats<float, false>(in, values, count, tally);
      return swapped ? decode_floats<double, true>(in, values, count, tally)
                     : decode_floats<double, false>(in, values, count, tally);
    }
    case PcmLayout::Kind::Integer:
      return for_integer_layout<IntegerDecoder>(layout, [&](auto decode) { decode(in, values, count); });
  }
}

void pack_full_range(PcmLayout layout, const int32_t* ints, void* bytes, size_t count) {
  auto* out = static_cast<unsigned char*>(bytes);
  for_integer_layout<IntegerPacker>(layout, [&](auto pack) { pack(ints, out, count); });
}

void pack_floats(PcmLayout layout, const float* samples, void* bytes, size_t count) {
  pack_float_words<float, uint32_t>(samples, static_cast<unsigned char*>(bytes), count,
                                    layout.big_endian != host_is_big_endian);
}

void pack_floats(PcmLayout layout, const double* samples, void* bytes, size_t count) {
  pack_float_words<double, uint64_t>(samples, static_cast<unsigned char*>(bytes), count,
                                     layout.big_endian != host_is_big_endian);
}

namespace {

// Rounded as llrint rounds (in the rounding mode in force, half to even by
// default) by adding 1.5 * 2^52 and taking it off again, which is exact below
// 2^51 (beyond it every product saturates as before) and, unlike llrint, is
// done on vectors. Not a number goes to the lower bound, as llrint's
// out-of-range result took it.
[[gnu::always_inline]] inline uint64_t round_results(const int32_t* values, int32_t* ints, size_t count,
                                                     double factor, int bits) {
  const double upper = std::ldexp(1.0, bits - 1) - 1, lower = -std::ldexp(1.0, bits - 1);
  const double step = std::ldexp(1.0, 32 - bits);
  constexpr double rounding = 0x1.8p52;
  static_assert(FLT_EVAL_METHOD == 0, "the sum rounds to an integer only when doubles are computed as doubles");
  uint64_t saturated = 0;
  for (size_t first = 0; first < count; first += UINT16_MAX) {  // counted in 32 bits, as vectors count
    const size_t last = std::min(count, first + UINT16_MAX);
    uint32_t here = 0;
    for (size_t i = first; i < last; ++i) {
      const double rounded = (values[i] * factor + rounding) - rounding;
      here += !(rounded >= lower) | (rounded > upper);
      ints[i] = static_cast<int32_t>(std::min(std::max(lower, rounded), upper) * step);
    }
    saturated += here;
  }
  return saturated;
}

// The conversion is a worker's pass over every output value: where wide vectors
// may run (wide_vectors.h) also built for AVX2, whose vectors hold four of the
// doubles (SSE2's conversions leave the loop scalar), and taken where the
// processor has it. The same operations either way, so the same bits.
#ifdef PHASER_WIDE_VECTORS
[[gnu::target("avx2")]] uint64_t round_results_avx2(const int32_t* values, int32_t* ints, size_t count, double factor,
                                                    int bits) {
  return round_results(values, ints, count, factor, bits);
}

bool has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#endif

}  // namespace

uint64_t full_range_of_results(const int32_t* values, int32_t* ints, size_t count, double factor, int bits) {
#ifdef PHASER_WIDE_VECTORS
  static const bool avx2 = has_avx2();
  if (avx2) return round_results_avx2(values, ints, count, factor, bits);
#endif
  return round_results(values, ints, count, factor, bits);
}
