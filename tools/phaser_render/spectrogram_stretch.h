// A stretch of the output's mono samples as the drawing plug-in is given it:
// only the frames its columns read (ColumnPlaces::wanted), range after
// range, so that the rest is neither mixed nor held.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>

struct MonoStretch {
  int64_t first;          // the stream's frame at its start
  size_t count;           // its frames
  const float* mono;      // the samples of its ranges, one range after another
  const size_t* bounds;   // range r is the frames [bounds[2 r], bounds[2 r + 1]) of the stretch
  size_t ranges;

  // The samples from frame `frame` of the stream on, to the end of the range
  // that holds it; nullptr where no range does.
  const float* at(int64_t frame) const {
    const auto offset = static_cast<size_t>(frame - first);
    size_t before = 0;  // samples of the ranges before
    for (size_t r = 0; r < ranges; ++r) {
      if (offset < bounds[2 * r]) break;
      if (offset < bounds[2 * r + 1]) return mono + before + (offset - bounds[2 * r]);
      before += bounds[2 * r + 1] - bounds[2 * r];
    }
    return nullptr;
  }

  // Its last `out_count` frames into `out`, those of no range as silence (the
  // columns that read frames before a stretch asked for them there).
  void copy_tail(float* out, size_t out_count) const {
    const size_t from = count - out_count;
    std::fill(out, out + out_count, 0.0f);
    size_t before = 0;
    for (size_t r = 0; r < ranges; ++r) {
      const size_t lo = std::max(bounds[2 * r], from), hi = bounds[2 * r + 1];
      if (lo < hi) std::copy(mono + before + (lo - bounds[2 * r]), mono + before + (hi - bounds[2 * r]), out + (lo - from));
      before += hi - bounds[2 * r];
    }
  }
};
