#include "phaser/phaser_process.h"

#include <cmath>
#include <cstring>

namespace {

constexpr uint32_t stereo_flag = 1;

// The chain's memories and the sweep, held in locals for the length of a pass.
struct Chain {
  double in1, out1, in2, out2, in3, out3, in4, out4;  // stage memories, each a stored float
  double feedback;

  // Feeds one value through the four stages; returns the fourth stage's output.
  inline double run(double x, double a) {
    const double s = x + feedback * out4;
    const double y1 = a * (s + out1) - in1;
    in1 = static_cast<float>(s);
    out1 = static_cast<float>(y1);
    const double y2 = a * (out1 + out2) - in2;
    in2 = out1;
    out2 = static_cast<float>(y2);
    const double y3 = a * (out2 + out3) - in3;
    in3 = out2;
    out3 = static_cast<float>(y3);
    const double y4 = a * (out3 + out4) - in4;
    in4 = out3;
    out4 = static_cast<float>(y4);
    return out4;
  }
};

// Rounds half to even (in the thread's rounding mode) and keeps the low 32 bits;
// a NaN or a result of magnitude 2^63 or more adds nothing.
inline uint32_t to_addend(double r) {
  if (!(std::fabs(r) < 0x1p63)) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(std::llrint(r)));
}

inline void add_into(int32_t& slot, double r) {
  slot = static_cast<int32_t>(static_cast<uint32_t>(slot) + to_addend(r));
}

}  // namespace

void phaser_process(PhaserSampleState& voice, const int32_t* merged, int32_t* dest, int32_t count,
                    bool stereo) {
  const double wet = voice.mix;
  const double dry = static_cast<float>(1.0 - wet);
  const double sweep_min = voice.sweep_min, sweep_max = voice.sweep_max;
  const float sweep_factor = voice.sweep_factor;
  AllpassStage* st = voice.stages;
  Chain chain{st[0].prev_in, st[0].prev_out, st[1].prev_in, st[1].prev_out,
              st[2].prev_in, st[2].prev_out, st[3].prev_in, st[3].prev_out, voice.feedback};
  double pos = voice.sweep_pos;
  double step = voice.sweep_step;
  const int32_t frame_values = stereo ? 2 : 1;

  for (int32_t i = 0; i < count; i += frame_values) {
    const double a = static_cast<float>((1.0 - pos) / (1.0 + pos));
    const int32_t last = i + frame_values < count ? i + frame_values : count;
    for (int32_t k = i; k < last; ++k) {
      const double x = merged[k];
      add_into(dest[k], x * dry + wet * chain.run(x, a));
    }
    const double p = step * pos;
    pos = static_cast<float>(p);
    if (p > sweep_max)
      step = static_cast<float>(1.0 / sweep_factor);
    else if (!(p >= sweep_min))
      step = sweep_factor;
  }

  st[0] = {static_cast<float>(chain.in1), static_cast<float>(chain.out1)};
  st[1] = {static_cast<float>(chain.in2), static_cast<float>(chain.out2)};
  st[2] = {static_cast<float>(chain.in3), static_cast<float>(chain.out3)};
  st[3] = {static_cast<float>(chain.in4), static_cast<float>(chain.out4)};
  voice.sweep_pos = static_cast<float>(pos);
  voice.sweep_step = static_cast<float>(step);
}

namespace {

// Adds each merged value unaltered: the voice's driver has no usable rate.
void pass_through_dry(const int32_t* merged, int32_t* dest, int32_t count) {
  for (int32_t k = 0; k < count; ++k)
    dest[k] = static_cast<int32_t>(static_cast<uint32_t>(dest[k]) + static_cast<uint32_t>(merged[k]));
}

// The span's length in bytes, limited to what the scratch buffer holds; a
// reversed span is empty.
uint32_t span_bytes(const int32_t* start, const void* end) {
  const intptr_t bytes = static_cast<const char*>(end) - reinterpret_cast<const char*>(start);
  if (bytes <= 0) return 0;
  return bytes > static_cast<intptr_t>(scratch_buffer_bytes) ? scratch_buffer_bytes : static_cast<uint32_t>(bytes);
}

}  // namespace

int32_t QRX_CALL FLTSMP_sample_process(PhaserSampleState* voice, uintptr_t word2, uintptr_t word3,
                                       uintptr_t word4, int32_t** dest_cursor, const void* dest_end,
                                       uintptr_t word7, uintptr_t word8, uintptr_t word9,
                                       uintptr_t word10, uintptr_t word11, uintptr_t,
                                       HostMixerStage* mixer_stage, uint32_t mixing_flags) {
  int32_t* const dest = *dest_cursor;
  const uint32_t bytes = span_bytes(dest, dest_end);
  std::memset(scratch_buffer, 0, bytes);
  char* const scratch_start = reinterpret_cast<char*>(scratch_buffer);
  int32_t* scratch_cursor = scratch_buffer;
  const int32_t mmx = ZEK_MMX_available();
  mixer_stage->merge(word2, word3, word4, &scratch_cursor, scratch_start + bytes, word7, word8, word9,
                     word10, word11, mixing_flags, mmx);

  // A merge that strays outside the span it was given yields nothing beyond it.
  const intptr_t produced = reinterpret_cast<char*>(scratch_cursor) - scratch_start;
  const int32_t limit = static_cast<int32_t>(bytes / 4);
  const int32_t count = produced <= 0 ? 0 : produced / 4 > limit ? limit : static_cast<int32_t>(produced / 4);

  if (voice->driver->output_rate > 0.0f)
    phaser_process(*voice, scratch_buffer, dest, count, (mixing_flags & stereo_flag) != 0);
  else
    pass_through_dry(scratch_buffer, dest, count);
  *dest_cursor = dest + count;
  return 0;
}
