// The core's 32-bit results as an audio file's samples, converted as
// phaser-render's writer converts them at no gain: integers rounded half to
// even to the format's resolution and saturated at its full scale (handed to
// libsndfile as full-range 32-bit integers), floats by the shared mapping.
#pragma once
#include <pybind11/numpy.h>

#include <string>

namespace py = pybind11;

// (samples, clipped, peak) for `values` (any shape) in `subtype`, one of
// PCM_16, PCM_24, PCM_32 (int32 samples), FLOAT (float32), DOUBLE (float64).
// `clipped` counts the samples the format saturated; `peak` is the largest
// magnitude computed, at full scale 1.0, before any saturation.
py::tuple file_samples(const py::array_t<int32_t, py::array::c_style>& values, const std::string& subtype);
