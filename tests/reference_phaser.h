// A transcription of the phaser's arithmetic, guarding against change: the core's
// sums written out again, line by line, as a plain loop over arrays and kept
// apart from the core, so that any change to the core's arithmetic or rounding
// shows as a difference (reference_phaser_test). Being a copy of the same sums it
// shares their faults: that the arithmetic is right at all is shown by what
// stands outside the code, the filter's physics measured by FFT
// (phaser_physics_test) and the peer hosts the plug-ins are run in.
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
