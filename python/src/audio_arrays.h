// numpy arrays as the package takes and gives them: the checks that turn a
// caller's array into AudioIn with a clear ValueError, and the float result
// of the same shape.
#pragma once
#include <pybind11/numpy.h>

#include "audio_render.h"

namespace py = pybind11;

// An audio array's samples in place: 1-D (mono) or 2-D (channels, frames) with
// 1 or 2 channels; float32, float64, int16 or int32 (integers at their full
// scale, as libsndfile maps them); any order or strides. `array` keeps the
// memory alive (a copy only for another byte order or a non-array input).
struct AudioArray {
  py::array array;
  AudioIn in;
  bool mono_1d = false;  // given as a 1-D array: the result is 1-D too
};

AudioArray audio_array(const py::handle& audio);  // throws py::value_error

// A float32 result with the shape the audio was given in, C-ordered, with its channels' starts.
py::array_t<float> float_result(const AudioArray& audio, AudioOut& out);

// A sample rate as the phaser takes it: a finite number above 0; throws py::value_error.
double sample_rate_of(const py::handle& rate);
