// Where the spectrogram's columns read the stream: each column is the spectrum
// of a window of `window_frames` frames, and with the length known there is
// one column per plot column, centred on it. Shared by the program, which mixes
// to mono only the frames the windows read (and so needs no plug-in loaded to
// know them), and the drawing plug-in, which takes the columns from them.
// Where the length is not known the columns' places follow the stream (the
// plug-in's own business) and every frame is read.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "spectrogram_layout.h"

struct ColumnPlaces {
  static constexpr double window_seconds = 0.046;

  // The FFT's size: the power of two, at least 256, that holds window_seconds.
  static int window_frames_for(int rate) {
    int size = 256;
    while (size < window_seconds * rate) size *= 2;
    return size;
  }

  ColumnPlaces(int rate, int64_t expected_frames)
      : window_frames(window_frames_for(rate)),
        fixed(expected_frames > 0),
        hop(fixed ? static_cast<double>(expected_frames) / spectrogram_layout::plot_width : 0),
        expected_frames(expected_frames) {}

  // Frames received when column `column`'s window is complete (length known).
  int64_t end_of(int64_t column) const {
    return static_cast<int64_t>((static_cast<double>(column) + 0.5) * hop) + window_frames / 2;
  }

  // The frames of [first, first + count) that columns read, as offsets in it:
  // up to `most` ranges into `bounds` (each range's start and end, in order),
  // their number returned. The windows of the columns that reach into it,
  // merged where they meet, and all frames from a window before the length
  // given on, in case the stream runs on past it (the columns then follow the
  // stream). All of it where the length is not known. Past `most` ranges, the
  // last runs to the stretch's end.
  size_t wanted(int64_t first, size_t count, size_t* bounds, size_t most) const {
    const int64_t end = first + static_cast<int64_t>(count);
    size_t ranges = 0;
    const auto want = [&](int64_t from, int64_t to) {
      from = std::max(from, first) - first;
      to = std::min(to, end) - first;
      if (from >= to) return;
      if (ranges > 0 && static_cast<size_t>(from) <= bounds[2 * ranges - 1]) {
        bounds[2 * ranges - 1] = std::max(bounds[2 * ranges - 1], static_cast<size_t>(to));
      } else if (ranges < most) {
        bounds[2 * ranges++] = static_cast<size_t>(from);
        bounds[2 * ranges - 1] = static_cast<size_t>(to);
      } else {
        bounds[2 * ranges - 1] = count;
      }
    };
    if (!fixed) {
      want(first, end);
      return ranges;
    }
    // From a column whose window ends before the stretch.
    const double well_before = std::floor((static_cast<double>(first) - window_frames / 2) / hop - 0.5) - 1;
    for (int64_t k = std::max<int64_t>(0, static_cast<int64_t>(well_before));
         k < spectrogram_layout::plot_width && end_of(k) - window_frames < end; ++k)
      want(end_of(k) - window_frames, end_of(k));
    want(expected_frames - window_frames, end);
    return ranges;
  }

  // The columns [from, to) whose windows lie wholly within [first, end)
  // (length known).
  std::pair<int64_t, int64_t> within(int64_t first, int64_t end) const {
    using spectrogram_layout::plot_width;
    // From a little before the first column whose window starts within the stretch.
    const double near_first = std::floor((static_cast<double>(first) + window_frames / 2) / hop - 0.5) - 1;
    int64_t k = std::max<int64_t>(0, static_cast<int64_t>(near_first));
    while (k < plot_width && end_of(k) <= end && end_of(k) - window_frames < first) ++k;
    const int64_t first_column = k;
    while (k < plot_width && end_of(k) <= end) ++k;
    return {first_column, k};
  }

  int window_frames;
  bool fixed;              // the length is known: the columns' places are fixed from the start
  double hop;              // their spacing then
  int64_t expected_frames;
};
