// A voice's phaser: its record, its five parameters and the sweep derived from them.
#pragma once
#include <cstdint>

#include "driver/filter_driver.h"

// One first-order all-pass stage: y = A * (x + prev_out) - prev_in.
struct AllpassStage {
  float prev_in;   // the stage's previous input
  float prev_out;  // the stage's previous output
};

// Everything one voice's effect knows. The sweep position is pi times the corner
// frequency over the output rate; it moves geometrically between sweep_min and
// sweep_max by sweep_step per frame. Parameters always lie within their bounds.
struct PhaserSampleState {
  uintptr_t host_sample;      // the host's voice handle, never interpreted
  FilterDriverState* driver;  // supplies output_rate to every derivation
  float feedback;             // share of the chain's output fed back, 0..1
  float rate;                 // full sweep cycles per second
  float range;                // octaves from the bottom to the top of the sweep
  float base_freq;            // corner frequency at the bottom, Hz
  float mix;                  // weight of the chain's output; dry gets 1 - mix
  AllpassStage stages[4];     // first stage first
  float sweep_pos;            // current sweep value
  float sweep_min;            // bottom of the sweep (base_freq)
  float range_factor;         // 2^range: top over bottom corner frequency
  float sweep_max;            // top of the sweep
  float sweep_factor;         // per-frame multiplier while rising
  float sweep_step;           // multiplier in force: sweep_factor or its reciprocal
};
static_assert(sizeof(void*) != 4 || sizeof(PhaserSampleState) == 84, "21 32-bit words");

// A parameter's index; also the token of its attribute and preference rows.
enum class PhaserParam : uint32_t { Feedback = 0, Rate = 1, Range = 2, BaseFreq = 3, Mix = 4 };

// Name, field, default and bounds of one parameter: the single table that the
// interface rows, the defaults, the clamping and the tools all read.
struct PhaserParamInfo {
  PhaserParam index;
  const char* name;                 // attribute and preference name shown to the host
  const char* unit;                 // what the value measures, for people
  float PhaserSampleState::*field;  // where a voice keeps it
  float default_value;
  float lower;
  float upper;
};

inline constexpr PhaserParamInfo phaser_params[] = {
    {PhaserParam::Feedback, "Phaser Feedback", "fraction", &PhaserSampleState::feedback, 0.8f, 0.0f, 1.0f},
    {PhaserParam::Rate, "Phaser Rate", "Hz", &PhaserSampleState::rate, 2.0f, 0.01f, 4.0f},
    {PhaserParam::Range, "Phaser Range", "octaves", &PhaserSampleState::range, 4.0f, 0.01f, 4.0f},
    {PhaserParam::BaseFreq, "Phaser BaseFreq", "Hz", &PhaserSampleState::base_freq, 200.0f, 20.0f, 20000.0f},
    {PhaserParam::Mix, "Phaser Mix", "fraction", &PhaserSampleState::mix, 0.8f, 0.0f, 1.0f},
};
inline constexpr uint32_t phaser_param_count = sizeof phaser_params / sizeof phaser_params[0];

// Re-derives the sweep bounds and step from the parameters and the driver's rate,
// and restarts the sweep at its bottom, rising. Leaves the stage memories alone.
void compute_sweep_coefficients(PhaserSampleState& voice);

// Opens a voice on a driver; null when memory is refused.
PhaserSampleState* QRX_CALL FLTSMP_open_sample(FilterDriverState* driver, uintptr_t host_sample);
// Bit pattern of a parameter, or -1 for an index beyond the last.
intptr_t QRX_CALL FLTSMP_sample_attribute(PhaserSampleState* voice, uint32_t index);
// Stores a parameter within its bounds, re-derives the sweep; returns the old pattern or -1.
intptr_t QRX_CALL FLTSMP_set_sample_preference(PhaserSampleState* voice, uint32_t index,
                                               const float* value);
