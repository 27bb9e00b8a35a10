// The one way the Python package runs audio through the phaser: samples in
// memory, one or two channels of any stride, into float channels or into the
// core's 32-bit results. Serial through the core for one job or a short stream,
// otherwise the exact parallel render; the bits are the same either way.
#pragma once
#include <cstddef>
#include <cstdint>

#include "phaser/phaser_core.h"
#include "render/pcm_codec.h"

// Audio as it lies in memory: `frames` samples per channel laid out as
// `layout` (native byte order), channel c's frame f at
// channel[c] + f * frame_stride bytes.
struct AudioIn {
  PcmLayout layout;
  int channels = 1;  // 1 or 2
  size_t frames = 0;
  const unsigned char* channel[2] = {nullptr, nullptr};
  ptrdiff_t frame_stride = 0;

  // Whether the frames lie one after another, channels interleaved: the layout
  // the render reads in place.
  bool interleaved() const;
};

// Where the results go: float channels (full scale 1.0, by the shared mapping),
// each of `frames` floats, or the 32-bit results interleaved.
struct AudioOut {
  float* channel[2] = {nullptr, nullptr};
  int32_t* values = nullptr;
};

// Runs `in` through `phaser` on up to `jobs` threads (0: every core; never more
// than the cores this process may run on) and leaves
// `phaser` as it stands after the last frame (stage memories and sweep), so that
// a later call carries the stream on. The phaser's rate must be usable. With
// `tally`, counts there the input samples beyond the input limit and those not a
// number. Holds no lock of the caller's: call it with the interpreter's lock released.
void render_audio(Phaser& phaser, const AudioIn& in, const AudioOut& out, unsigned jobs, InputTally* tally = nullptr);
