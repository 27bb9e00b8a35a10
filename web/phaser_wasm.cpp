// The phaser core as a standalone WebAssembly module with plain C exports, for
// the page's audio worklet and its scripting entry. One instance is one phaser:
// the worklet's instance runs the sound, the page's own instance measures the
// response. Float samples go in and out through fixed buffers in the module's
// memory, mapped to and from the 32-bit domain exactly as the renderer and the
// plug-ins map them, so that the same float input gives the same bits.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "phaser/float_block.h"
#include "phaser/phaser_core.h"
#include "phaser/sample_domain.h"
#include "phaser/sweep_cycle.h"

namespace {

// Frames per call at most: a render quantum is 128; the response takes more.
constexpr int32_t block_frames = 16384;

Phaser phaser;
double output_rate = 0.0;
bool bypassed = false;
// The output gain as phaser-render applies --gain: 0 dB is no multiplication at
// all; any other gain multiplies each 32-bit result by (1 / 2^22) * 10^(dB / 20)
// in double and rounds once to float, unclamped as every float output is.
double gain_db = 0.0;
double gain_factor = 1.0 / build_scale;
float input[2][block_frames];
float output[2][block_frames];
int32_t merged[2 * block_frames];
int32_t built[2 * block_frames];

bool valid_param(uint32_t index) { return index < phaser_param_count; }

// The 32-bit results into the output buffers with the gain in force.
float gained_sample(int32_t value) { return static_cast<float>(value * gain_factor); }

void gained_samples(const int32_t* values, size_t frames, bool stereo) {
  for (size_t i = 0; i < frames; ++i) {
    if (stereo) {
      output[0][i] = gained_sample(values[2 * i]);
      output[1][i] = gained_sample(values[2 * i + 1]);
    } else {
      output[0][i] = gained_sample(values[i]);
    }
  }
}

}  // namespace

extern "C" {

// Every parameter at its default, the memories at zero, the sweep at its bottom.
__attribute__((export_name("phaser_wasm_init"))) void phaser_wasm_init(double rate) {
  output_rate = rate;
  bypassed = false;
  phaser_init(phaser, rate);
}

// Where a channel's input and output floats lie in the module's memory.
__attribute__((export_name("phaser_wasm_input"))) float* phaser_wasm_input(int32_t channel) {
  return input[channel & 1];
}
__attribute__((export_name("phaser_wasm_output"))) float* phaser_wasm_output(int32_t channel) {
  return output[channel & 1];
}

// The parameter table, read by the page's build step and by the worklet.
__attribute__((export_name("phaser_wasm_param_count"))) uint32_t phaser_wasm_param_count() { return phaser_param_count; }

// What a write of `value` would store: clamped into the bounds, NaN to the lower.
__attribute__((export_name("phaser_wasm_clamp"))) float phaser_wasm_clamp(uint32_t index, float value) {
  return valid_param(index) ? phaser_clamp(phaser_params[index], value) : value;
}

// A parameter write as a host makes one: clamped, stored, the sweep restarted
// at its bottom. Returns the value stored.
__attribute__((export_name("phaser_wasm_set_param"))) float phaser_wasm_set_param(uint32_t index, float value) {
  if (!valid_param(index)) return value;
  phaser_set_param(phaser, static_cast<PhaserParam>(index), value, output_rate);
  return phaser.*phaser_params[index].field;
}

// A control change as the plug-ins apply one: written as above only when its
// clamped value differs from the parameter in force, so that a value sent again,
// or another beyond the same bound, leaves the sweep running. Returns the value
// in force.
__attribute__((export_name("phaser_wasm_change_param"))) float phaser_wasm_change_param(uint32_t index, float value) {
  if (!valid_param(index)) return value;
  phaser_change_param(phaser, static_cast<PhaserParam>(index), value, output_rate);
  return phaser.*phaser_params[index].field;
}

__attribute__((export_name("phaser_wasm_get_param"))) float phaser_wasm_get_param(uint32_t index) {
  return valid_param(index) ? phaser.*phaser_params[index].field : 0.0f;
}

// Bypassed, the chain still runs so that the sweep and the memories go on as if
// it were heard, but the output is the input through the same mapping: the dry
// sound at the same level.
// The output gain in dB, on the phaser's output and on the bypassed sound alike.
__attribute__((export_name("phaser_wasm_set_gain"))) void phaser_wasm_set_gain(double db) {
  if (!(db == db)) db = 0.0;
  gain_db = db;
  gain_factor = db == 0.0 ? 1.0 / build_scale : (1.0 / build_scale) * std::pow(10.0, db / 20.0);
}

__attribute__((export_name("phaser_wasm_set_bypass"))) void phaser_wasm_set_bypass(int32_t on) { bypassed = on != 0; }

// The running sweep value, for the page's picture of the response.
__attribute__((export_name("phaser_wasm_sweep_pos"))) float phaser_wasm_sweep_pos() { return phaser.sweep_pos; }

// Moves the sweep on by `frames` frames as processing them would, without
// running the chain: the sweep of a voice that is not playing.
__attribute__((export_name("phaser_wasm_advance_sweep"))) void phaser_wasm_advance_sweep(int32_t frames) {
  if (frames > 0) phaser_advance_sweep(phaser, static_cast<uint64_t>(frames));
}

// Runs `frames` frames of the input buffers (one channel, or two) through the
// phaser into the output buffers, by the core's float block: a sample beyond the
// input limit saturates, one that is not a number counts as 0, results beyond
// full scale are kept, and a chain that blew up is cleared at the next call.
// Bypassed, the output is the input as mapped into the 32-bit domain. Any gain
// then comes on top. Returns whether the chain had to be cleared.
__attribute__((export_name("phaser_wasm_process"))) int32_t phaser_wasm_process(int32_t frames, int32_t channels) {
  if (frames <= 0) return 0;
  if (frames > block_frames) frames = block_frames;
  const bool stereo = channels == 2;
  const auto n = static_cast<size_t>(frames);
  const float* const in[2] = {input[0], input[1]};
  float* const out[2] = {output[0], output[1]};
  const bool recovered = phaser_run_float_block(phaser, output_rate, stereo, in, out, n, {merged, built});
  if (gain_db != 0.0)
    gained_samples(bypassed ? merged : built, n, stereo);
  else if (bypassed && stereo)
    float_samples_deinterleaved(merged, output[0], output[1], n);
  else if (bypassed)
    float_samples(merged, output[0], n);
  return recovered ? 1 : 0;
}

// The sweep's true cycle in seconds at the present settings and output rate,
// followed as processing moves it; 0 where it does not move at all.
__attribute__((export_name("phaser_wasm_sweep_cycle"))) double phaser_wasm_sweep_cycle() {
  const PhaserSweepCycle cycle = phaser_sweep_cycle(phaser, output_rate);
  return cycle.moves ? cycle.seconds : 0.0;
}

// The effect's impulse response at the present settings with the sweep frozen
// at `sweep_pos`: a full-scale impulse through a copy of the phaser whose sweep
// bounds are both that value, so its coefficient never moves. `frames` values
// (at most the block) land in output channel 0, as floats of full scale 1.0.
// In stereo both channels share one chain, so what is heard differs from the
// mono response: channel 0 gets the left output for an impulse on both sides at
// once (a centred sound), channel 1 the right output for an impulse on the left
// alone (how much of one side the shared chain carries over to the other).
__attribute__((export_name("phaser_wasm_frozen_response"))) void phaser_wasm_frozen_response(float sweep_pos,
                                                                                             int32_t frames,
                                                                                             int32_t channels) {
  if (frames <= 0) return;
  if (frames > block_frames) frames = block_frames;
  const bool stereo = channels == 2;
  const auto impulse = static_cast<int32_t>(build_scale);
  const auto run = [&](bool both, int32_t side, float* into) {
    Phaser frozen = phaser;
    phaser_clear_memories(frozen);
    phaser_hold_sweep(frozen, sweep_pos);
    const int32_t width = stereo ? 2 : 1, count = width * frames;
    for (int32_t i = 0; i < count; ++i) merged[i] = built[i] = 0;
    merged[0] = impulse;
    if (stereo && both) merged[1] = impulse;
    phaser_process(frozen, merged, built, count, stereo);
    for (int32_t i = 0; i < frames; ++i) into[i] = static_cast<float>(built[width * i + side] * (1.0 / build_scale));
  };
  run(true, 0, output[0]);
  if (stereo) run(false, 1, output[1]);
}

}  // extern "C"
