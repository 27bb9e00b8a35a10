// Samples as bytes, both ways: a layout's bytes (a file's raw samples, a float
// buffer in memory) decoded to the 32-bit values the phaser runs on, and
// full-range 32-bit integers or float samples packed into a file's layout. The one place
// that knows byte widths and byte orders; the mappings themselves are those of
// phaser/sample_domain.h, so a decoded sample is the value every front end gives.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>

#include "phaser/sample_domain.h"

// How samples lie in memory or on disk.
struct PcmLayout {
  enum class Kind : uint8_t {
    Value,    // 32-bit values as the phaser runs on them, native order: taken as they are
    Integer,  // two's complement integers of `bytes` (2, 3 or 4), full scale 2^(8 bytes - 1)
    Float,    // IEEE floats of `bytes` (4 or 8), full scale 1.0
  };
  Kind kind = Kind::Value;
  int bytes = 4;
  bool big_endian = std::endian::native == std::endian::big;

  size_t frame_bytes(int channels) const { return static_cast<size_t>(bytes) * static_cast<size_t>(channels); }
  bool operator==(const PcmLayout&) const = default;
};

inline constexpr bool host_is_big_endian = std::endian::native == std::endian::big;
// Layouts of buffers in this process's memory.
inline constexpr PcmLayout native_values{PcmLayout::Kind::Value, 4, host_is_big_endian};
inline constexpr PcmLayout native_full_range{PcmLayout::Kind::Integer, 4, host_is_big_endian};
inline constexpr PcmLayout native_float32{PcmLayout::Kind::Float, 4, host_is_big_endian};
inline constexpr PcmLayout native_float64{PcmLayout::Kind::Float, 8, host_is_big_endian};

// Decoded samples that did not map as they were.
struct InputTally {
  uint64_t clipped = 0;       // beyond the input limit, saturated
  uint64_t not_a_number = 0;  // taken as 0
  InputTally& operator+=(const InputTally& other) {
    clipped += other.clipped;
    not_a_number += other.not_a_number;
    return *this;
  }
};

// A sample (full scale 1.0) as a 32-bit value (build_value), its fate counted in `tally`.
inline int32_t counted_build_value(double sample, InputTally& tally) {
  const SampleFate fate = sample_fate(sample);
  if (fate == SampleFate::Saturated) ++tally.clipped;
  if (fate == SampleFate::NotANumber) ++tally.not_a_number;
  return build_value(sample);
}

// `count` samples laid out as `layout` to 32-bit values; float samples beyond
// full scale or not a number counted in `tally`. `bytes` and `values` may not overlap.
void decode_samples(PcmLayout layout, const void* bytes, int32_t* values, size_t count, InputTally& tally);

// `count` full-range 32-bit integers (full scale 2^31, as libsndfile takes
// integer PCM) packed as `layout`'s integers: the top `layout.bytes` bytes of
// each, in its byte order. `layout` must be of Kind::Integer.
void pack_full_range(PcmLayout layout, const int32_t* ints, void* bytes, size_t count);

// `count` float samples laid out as `layout`'s floats of the same width (4
// bytes for float, 8 for double): their bits as they are, in its byte order.
void pack_floats(PcmLayout layout, const float* samples, void* bytes, size_t count);
void pack_floats(PcmLayout layout, const double* samples, void* bytes, size_t count);

// `count` 32-bit results as integer samples of `bits` bits (16, 24 or 32), laid
// in full-range integers as libsndfile takes integer PCM: each multiplied by
// `factor` (2^(bits - 1) / build_scale for no gain), rounded half to even and
// saturated at the format's full scale. Returns how many saturated.
uint64_t full_range_of_results(const int32_t* values, int32_t* ints, size_t count, double factor, int bits);
