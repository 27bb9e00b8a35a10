// The host's mixer: adds a voice's source frames into a build-buffer span.
#include <cmath>
#include <cstring>

#include "qrx32/qrx_host.h"

namespace qrx {
namespace {

int64_t read_value(const int16_t* data, size_t index) { return data[index]; }
int64_t read_value(const int32_t* data, size_t index) { return data[index]; }
int64_t read_value(const float* data, size_t index) {
  // Rounds to the nearest integer, ties to even in the default rounding mode: 0.5 becomes 16384.
  const double scaled = std::nearbyint(data[index] * float_source_scale);
  // Only NaN differs from itself. It mixes as silence, since converting it to an integer is
  // undefined.
  if (!(scaled == scaled)) return 0;
  // Clamped before the cast, so infinities and huge values end at the 32-bit limits.
  return scaled > 2147483647.0 ? 2147483647 : scaled < -2147483648.0 ? -2147483648LL : static_cast<int64_t>(scaled);
}

// Volume-scaled: 65536 is unity. Floor division keeps unity exact.
int64_t scaled(int64_t value, int32_t volume) { return (value * volume) >> 16; }

// Adds as unsigned because signed overflow is undefined: 2147483647 plus 1 wraps to -2147483648.
void add_into(int32_t& slot, int64_t value) {
  slot = static_cast<int32_t>(static_cast<uint32_t>(slot) + static_cast<uint32_t>(value));
}

struct Volumes {
  int32_t left, right;
};

// Mixes `frames` frames from `in`; the layout is fixed for the whole loop.
template <typename Sample, bool stereo_in, bool stereo_out>
void mix_frames(const Sample* in, int32_t* out, size_t frames, Volumes volume) {
  for (size_t f = 0; f < frames; ++f) {
    const int64_t l = read_value(in, stereo_in ? 2 * f : f);
    const int64_t r = stereo_in ? read_value(in, 2 * f + 1) : l;
    if constexpr (stereo_out) {
      add_into(out[2 * f], scaled(l, volume.left));
      add_into(out[2 * f + 1], scaled(r, volume.right));
    } else if constexpr (stereo_in) {
      // The sum is taken in 64 bits and halved last, rounding down: 3 and 4 at unity give 3, -3
      // and -4 give -4.
      add_into(out[f], (scaled(l, volume.left) + scaled(r, volume.right)) >> 1);
    } else {
      // Mono into mono uses the left volume alone; the right one has no effect.
      add_into(out[f], scaled(l, volume.left));
    }
  }
}

template <typename Sample>
void mix_layout(const MixSource& source, int32_t* out, size_t frames, bool stereo_out, Volumes volume) {
  // The position counts frames, not values: frame 10 of a stereo source starts at value 20.
  const Sample* in = static_cast<const Sample*>(source.data) + source.position * source.channels;
  const bool stereo_in = source.channels == 2;
  // The layout is chosen once here, so the per-frame loop does not test it again.
  if (stereo_in && stereo_out) mix_frames<Sample, true, true>(in, out, frames, volume);
  else if (stereo_in) mix_frames<Sample, true, false>(in, out, frames, volume);
  else if (stereo_out) mix_frames<Sample, false, true>(in, out, frames, volume);
  else mix_frames<Sample, false, false>(in, out, frames, volume);
}

}  // namespace

// Each call returns the same static stage, so a change made through the pointer is seen by all its
// users.
HostMixerStage* mixer_stage() {
  static HostMixerStage stage{0, qrx_merge};
  return &stage;
}

}  // namespace qrx

using namespace qrx;

extern "C" QRX_HOST_API int32_t QRX_CALL qrx_merge(uintptr_t source_word, uintptr_t left_volume,
                                                   uintptr_t right_volume, int32_t** dest_cursor,
                                                   const void* dest_end, uintptr_t, uintptr_t,
                                                   uintptr_t, uintptr_t, uintptr_t,
                                                   uint32_t mixing_flags, int32_t) {
  auto* source = reinterpret_cast<MixSource*>(source_word);
  const Volumes volume{static_cast<int32_t>(left_volume), static_cast<int32_t>(right_volume)};
  const bool stereo_out = (mixing_flags & mixing_flag_stereo) != 0;
  const size_t out_values = stereo_out ? 2 : 1;  // per frame
  int32_t* out = *dest_cursor;
  // Room is in bytes and signed: a cursor at or past the end must give no frames, not a huge
  // unsigned count.
  const ptrdiff_t room = static_cast<const char*>(dest_end) - reinterpret_cast<const char*>(out);
  // Division drops an incomplete frame: 20 bytes in stereo hold two frames, and the last 4 bytes
  // stay untouched.
  const size_t span_frames = room > 0 ? static_cast<size_t>(room) / (out_values * sizeof(int32_t)) : 0;
  // Tested before subtracting, as a position past the end would wrap around.
  const size_t left_in_source = source->position < source->frames ? source->frames - source->position : 0;
  const size_t frames = span_frames < left_in_source ? span_frames : left_in_source;
  switch (source->format) {
    case SampleFormat::Pcm16: mix_layout<int16_t>(*source, out, frames, stereo_out, volume); break;
    case SampleFormat::Pcm32: mix_layout<int32_t>(*source, out, frames, stereo_out, volume); break;
    case SampleFormat::Float32: mix_layout<float>(*source, out, frames, stereo_out, volume); break;
    // Leaves before the cursor and the position move, so the caller sees no progress.
    default: return 0;  // a format this mixer does not know mixes nothing
  }
  // Source and cursor advance by the same frames, so the next call goes on where this one stopped.
  source->position += frames;
  *dest_cursor = out + frames * out_values;
  return static_cast<int32_t>(frames);
}
