// An independent oracle of the phaser's arithmetic: the same sums written out
// again as a plain loop over arrays, kept apart from the core on purpose, so that
// a change to the core's arithmetic shows as a difference (reference_phaser_test).
#pragma once
#include <cstdint>

struct ReferenceParams {
  float feedback = 0.8f;
  float rate = 2.0f;
  float range = 4.0f;
  float base_freq = 200.0f;
  float mix = 0.8f;
};

// A voice's memories and sweep, each a stored float.
struct ReferencePhaser {
  float feedback, mix;
  float prev_in[4], prev_out[4];
  float sweep_pos, sweep_min, sweep_max, sweep_factor, sweep_step;
};

// A fresh voice: memories at zero, sweep at its bottom, rising.
ReferencePhaser make_reference(const ReferenceParams& params, float output_rate);

// What a parameter write does: re-derives the sweep and restarts it, keeping the memories.
void restart_reference(ReferencePhaser& voice, const ReferenceParams& params, float output_rate);

// Runs `count` values (pairs when `stereo`) through the chain and adds each
// rounded result into dest with 32-bit wrap-around.
void reference_process(ReferencePhaser& voice, const int32_t* in, int32_t* dest, int32_t count,
                       bool stereo);
