#include "plugins/plugin_instance.h"

#include <cmath>
#include <cstdlib>

#include "phaser/float_block.h"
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
  const float* in[2] = {p.inputs[0], stereo ? p.inputs[1] : p.inputs[0]};
  float* out[2] = {p.outputs[0], stereo ? p.outputs[1] : p.outputs[0]};
  if (in[0] == nullptr || in[1] == nullptr || out[0] == nullptr || out[1] == nullptr) return;

  for (size_t done = 0; done < frames;) {
    const size_t n = frames - done < plugin_chunk_frames ? frames - done : plugin_chunk_frames;
    const float* const chunk_in[2] = {in[0] + done, in[1] + done};
    float* const chunk_out[2] = {out[0] + done, out[1] + done};
    if (phaser_run_float_block(p.phaser, p.output_rate, stereo, chunk_in, chunk_out, n, {p.merged, p.dest}))
      ++p.recoveries;
    done += n;
  }
}
