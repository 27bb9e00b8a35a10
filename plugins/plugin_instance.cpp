#include "plugins/plugin_instance.h"

#include <cmath>
#include <cstdlib>

#include "phaser/sample_domain.h"
#include "plugins/plugin_layout.h"

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace {

// Hosts often run their audio threads with flush-to-zero and denormals-are-zero
// on, or another rounding mode: the chain's values would then differ from the
// module's. For the length of a run the SSE control word is at its default
// (round to nearest, every exception masked, subnormals kept).
class DefaultFloatEnvironment {
 public:
#if defined(__SSE2__)
  DefaultFloatEnvironment() : saved_(_mm_getcsr()) { _mm_setcsr(default_csr); }
  ~DefaultFloatEnvironment() { _mm_setcsr(saved_); }

 private:
  static constexpr unsigned default_csr = 0x1F80;
  unsigned saved_;
#endif
};

// A host shows its control values afresh at every run, changed or not.
void apply_controls(PhaserPlugin& p) {
  for (const PhaserParamInfo& info : phaser_params) {
    const float* port = p.controls[static_cast<uint32_t>(info.index)];
    if (port != nullptr) phaser_change_param(p.phaser, info.index, *port, p.output_rate);
  }
}

}  // namespace

PhaserPlugin* phaser_plugin_create(double output_rate, bool stereo) {
  if (!(std::isfinite(output_rate) && phaser_rate_usable(output_rate))) return nullptr;
  auto* p = static_cast<PhaserPlugin*>(std::calloc(1, sizeof(PhaserPlugin)));
  if (p == nullptr) return nullptr;
  p->output_rate = output_rate;
  p->stereo = stereo;
  phaser_init(p->phaser, output_rate);
  return p;
}

void phaser_plugin_destroy(PhaserPlugin* plugin) { std::free(plugin); }

bool phaser_plugin_connect(PhaserPlugin& p, uint32_t port, void* data) {
  const uint32_t channels = p.stereo ? 2 : 1;
  if (port < plugin_audio_port) {
    p.controls[port] = static_cast<const float*>(data);
  } else if (port < plugin_audio_port + channels) {
    p.inputs[port - plugin_audio_port] = static_cast<const float*>(data);
  } else if (port < plugin_audio_port + 2 * channels) {
    p.outputs[port - plugin_audio_port - channels] = static_cast<float*>(data);
  } else {
    return false;
  }
  return true;
}

void phaser_plugin_activate(PhaserPlugin& p) {
  phaser_clear_memories(p.phaser);
  phaser_derive_sweep(p.phaser, p.output_rate);
}

void phaser_plugin_run(PhaserPlugin& p, size_t frames) {
  const DefaultFloatEnvironment environment;
  apply_controls(p);
  const bool stereo = p.stereo;
  const float* in_l = p.inputs[0];
  const float* in_r = stereo ? p.inputs[1] : in_l;
  float* out_l = p.outputs[0];
  float* out_r = stereo ? p.outputs[1] : out_l;
  if (in_l == nullptr || in_r == nullptr || out_l == nullptr || out_r == nullptr) return;

  int32_t* const merged = p.merged;
  int32_t* const dest = p.dest;
  for (size_t done = 0; done < frames;) {
    const uint32_t n = frames - done < plugin_chunk_frames ? static_cast<uint32_t>(frames - done) : plugin_chunk_frames;
    // Every input of the chunk is read before any output is written: in place is safe.
    const int32_t count = static_cast<int32_t>(stereo ? 2 * n : n);
    if (stereo)
      build_values_interleaved(in_l + done, in_r + done, merged, n);
    else
      build_values(in_l + done, merged, n);
    for (int32_t k = 0; k < count; ++k) dest[k] = 0;
    phaser_process(p.phaser, merged, dest, count, stereo);
    if (stereo)
      float_samples_deinterleaved(dest, out_l + done, out_r + done, n);
    else
      float_samples(dest, out_l + done, n);
    done += n;
  }
}
