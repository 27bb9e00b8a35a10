/*
 * Converts the core's 32-bit results into a numpy array of the subtype's sample type, with one
 * shared path for the integer subtypes, and takes the peak from the unconverted input.
 */
#include "file_samples.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "phaser/sample_domain.h"
#include "render/pcm_codec.h"

namespace {

// Zero means no integer subtype, which covers the float names and the unknown ones that
// file_samples rejects.
int integer_bits(const std::string& subtype) {
  if (subtype == "PCM_16") return 16;
  if (subtype == "PCM_24") return 24;
  if (subtype == "PCM_32") return 32;
  return 0;
}

}  // namespace

// c_style keeps the values contiguous in row order, so flat loops serve any shape and input and
// output line up index by index.
py::tuple file_samples(const py::array_t<int32_t, py::array::c_style>& values, const std::string& subtype) {
  std::vector<py::ssize_t> shape(values.shape(), values.shape() + values.ndim());
  const size_t count = static_cast<size_t>(values.size());
  const int32_t* in = values.data();
  uint64_t clipped = 0;
  py::array samples;
  const int bits = integer_bits(subtype);  // a float or double file holds every value: only integers saturate
  if (bits != 0) {
    py::array_t<int32_t> out(shape);
    // The factor takes full scale, build_scale in a result, to 2^(bits - 1): 32768 for PCM_16.
    clipped = full_range_of_results(in, out.mutable_data(), count, std::ldexp(1.0, bits - 1) / build_scale, bits);
    samples = out;
  } else if (subtype == "FLOAT") {
    py::array_t<float> out(shape);
    float_samples(in, out.mutable_data(), count);
    samples = out;
  } else if (subtype == "DOUBLE") {
    py::array_t<double> out(shape);
    double* doubles = out.mutable_data();
    for (size_t i = 0; i < count; ++i) doubles[i] = double_sample(in[i]);
    samples = out;
  } else {
    throw py::value_error("file samples are PCM_16, PCM_24, PCM_32, FLOAT or DOUBLE, not " + subtype);
  }
  int64_t peak = 0;  // largest magnitude of a value
  // Widened before taking the magnitude, since that of INT32_MIN, 2147483648, does not fit 32
  // bits. Empty input leaves the peak at 0.
  for (size_t i = 0; i < count; ++i) peak = std::max<int64_t>(peak, std::llabs(int64_t{in[i]}));
  return py::make_tuple(samples, clipped, static_cast<double>(peak) / build_scale);
}
