#include "file_samples.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "phaser/sample_domain.h"

namespace {

struct Converted {
  uint64_t clipped = 0;
  int64_t peak = 0;  // largest magnitude of a value
};

void integers(const int32_t* values, int32_t* out, size_t count, int bits, Converted& c) {
  const double factor = std::ldexp(1.0, bits - 1) / build_scale;
  const int64_t upper = (int64_t{1} << (bits - 1)) - 1, lower = -(int64_t{1} << (bits - 1));
  for (size_t i = 0; i < count; ++i) {
    int64_t sample = std::llrint(values[i] * factor);
    if (sample < lower || sample > upper) {
      ++c.clipped;
      sample = std::clamp(sample, lower, upper);
    }
    out[i] = static_cast<int32_t>(sample * (int64_t{1} << (32 - bits)));
  }
}

template <typename Sample, Sample (*mapping)(int32_t)>
void floats(const int32_t* values, Sample* out, size_t count, Converted& c) {
  for (size_t i = 0; i < count; ++i) {
    out[i] = mapping(values[i]);
    if (out[i] != static_cast<Sample>(values[i] * (1.0 / build_scale))) ++c.clipped;  // saturated
  }
}

int integer_bits(const std::string& subtype) {
  if (subtype == "PCM_16") return 16;
  if (subtype == "PCM_24") return 24;
  if (subtype == "PCM_32") return 32;
  return 0;
}

}  // namespace

py::tuple file_samples(const py::array_t<int32_t, py::array::c_style>& values, const std::string& subtype) {
  std::vector<py::ssize_t> shape(values.shape(), values.shape() + values.ndim());
  const size_t count = static_cast<size_t>(values.size());
  const int32_t* in = values.data();
  Converted c;
  py::array samples;
  const int bits = integer_bits(subtype);
  if (bits != 0) {
    py::array_t<int32_t> out(shape);
    integers(in, out.mutable_data(), count, bits, c);
    samples = out;
  } else if (subtype == "FLOAT") {
    py::array_t<float> out(shape);
    floats<float, float_sample>(in, out.mutable_data(), count, c);
    samples = out;
  } else if (subtype == "DOUBLE") {
    py::array_t<double> out(shape);
    floats<double, double_sample>(in, out.mutable_data(), count, c);
    samples = out;
  } else {
    throw py::value_error("file samples are PCM_16, PCM_24, PCM_32, FLOAT or DOUBLE, not " + subtype);
  }
  for (size_t i = 0; i < count; ++i) c.peak = std::max<int64_t>(c.peak, std::llabs(int64_t{in[i]}));
  return py::make_tuple(samples, c.clipped, static_cast<double>(c.peak) / build_scale);
}
