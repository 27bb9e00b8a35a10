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

bool dual_mono(const PhaserPlugin& p) { return p.channels == PluginChannels::DualMono; }

// A host shows its control values afresh at every run, changed or not.
void apply_controls(PhaserPlugin& p) {
  for (const PhaserParamInfo& info : phaser_params) {
    const float* port = p.controls[static_cast<uint32_t>(info.index)];
    if (port == nullptr) continue;
    for (int c = 0; c < (dual_mono(p) ? 2 : 1); ++c) phaser_change_param(p.chains[c], info.index, *port, p.output_rate);
  }
}

// One chunk through the core's float block.
void run_chunk(PhaserPlugin& p, const float* const in[2], float* const out[2], size_t frames) {
  const PhaserBlockScratch scratch{p.merged, p.dest};
  if (dual_mono(p))
    p.recoveries += phaser_run_float_block_dual_mono(p.chains, p.output_rate, in, out, frames, scratch);
  else
    p.recoveries += phaser_run_float_block(p.chains[0], p.output_rate, p.channels == PluginChannels::Stereo, in, out,
                                           frames, scratch);
}

}  // namespace

PhaserPlugin* phaser_plugin_create(double output_rate, PluginChannels channels) {
  if (!(std::isfinite(output_rate) && phaser_rate_usable(output_rate))) return nullptr;
  auto* p = static_cast<PhaserPlugin*>(std::calloc(1, sizeof(PhaserPlugin)));
  if (p == nullptr) return nullptr;
  p->output_rate = output_rate;
  p->channels = channels;
  for (Phaser& chain : p->chains) phaser_init(chain, output_rate);
  return p;
}

void phaser_plugin_destroy(PhaserPlugin* plugin) { std::free(plugin); }

bool phaser_plugin_connect(PhaserPlugin& p, uint32_t port, void* data) {
  const uint32_t channels = plugin_channels(p.channels);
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
  for (Phaser& chain : p.chains) {
    phaser_clear_memories(chain);
    phaser_derive_sweep(chain, p.output_rate);
  }
}

void phaser_plugin_run(PhaserPlugin& p, size_t frames) {
  const DefaultFloatEnvironment environment;
  apply_controls(p);
  const bool two = plugin_channels(p.channels) == 2;
  const float* in[2] = {p.inputs[0], two ? p.inputs[1] : p.inputs[0]};
  float* out[2] = {p.outputs[0], two ? p.outputs[1] : p.outputs[0]};
  if (in[0] == nullptr || in[1] == nullptr || out[0] == nullptr || out[1] == nullptr) return;

  for (size_t done = 0; done < frames;) {
    const size_t n = frames - done < plugin_chunk_frames ? frames - done : plugin_chunk_frames;
    const float* const chunk_in[2] = {in[0] + done, in[1] + done};
    float* const chunk_out[2] = {out[0] + done, out[1] + done};
    run_chunk(p, chunk_in, chunk_out, n);
    done += n;
  }
}
