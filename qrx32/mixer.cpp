// The host's mixer: adds a voice's source frames into a build-buffer span.
#include <cmath>
#include <cstring>

#include "qrx32/qrx_host.h"

namespace qrx {
namespace {

int64_t source_value(const MixSource& source, size_t index) {
  switch (source.format) {
    case SampleFormat::Pcm16: return static_cast<const int16_t*>(source.data)[index];
    case SampleFormat::Pcm32: return static_cast<const int32_t*>(source.data)[index];
    case SampleFormat::Float32: {
      const double scaled = std::nearbyint(static_cast<const float*>(source.data)[index] * float_source_scale);
      if (!(scaled == scaled)) return 0;
      return scaled > 2147483647.0 ? 2147483647 : scaled < -2147483648.0 ? -2147483648LL : static_cast<int64_t>(scaled);
    }
  }
  return 0;
}

// Volume-scaled: 65536 is unity. Floor division keeps unity exact.
int64_t scaled(int64_t value, int32_t volume) { return (value * volume) >> 16; }

void add_into(int32_t& slot, int64_t value) {
  slot = static_cast<int32_t>(static_cast<uint32_t>(slot) + static_cast<uint32_t>(value));
}

}  // namespace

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
  const auto left = static_cast<int32_t>(left_volume), right = static_cast<int32_t>(right_volume);
  const bool stereo_out = (mixing_flags & mix_stereo) != 0;
  const size_t out_values = stereo_out ? 2 : 1;
  int32_t* out = *dest_cursor;
  const char* end = static_cast<const char*>(dest_end);
  int32_t mixed = 0;
  while (source->position < source->frames &&
         end - reinterpret_cast<const char*>(out) >= static_cast<ptrdiff_t>(out_values * sizeof(int32_t))) {
    const size_t first = source->position * source->channels;
    const int64_t l = source_value(*source, first);
    const int64_t r = source->channels == 2 ? source_value(*source, first + 1) : l;
    if (stereo_out) {
      add_into(out[0], scaled(l, left));
      add_into(out[1], scaled(r, right));
    } else {
      add_into(out[0], source->channels == 2 ? (scaled(l, left) + scaled(r, right)) >> 1 : scaled(l, left));
    }
    out += out_values;
    ++source->position;
    ++mixed;
  }
  *dest_cursor = out;
  return mixed;
}
