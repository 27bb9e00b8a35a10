// The phaser itself, free of any host: four first-order all-pass stages with
// feedback whose common corner frequency sweeps exponentially between a base
// frequency and a number of octaves above it. Plain structs and free functions;
// no global, no allocation, no call outside the C runtime and the maths library.
// Every front end (the module, the plug-ins, the renderers, the page) runs this.
#pragma once
#include <cstdint>

// One first-order all-pass stage: y = A * (x + prev_out) - prev_in.
struct AllpassStage {
  float prev_in;   // the stage's previous input
  float prev_out;  // the stage's previous output
};

// Everything one voice's effect knows: 19 floats, in the order the module's voice
// record stores them. The sweep position is pi times the corner frequency over
// the output rate; it moves geometrically between sweep_min and sweep_max by
// sweep_step per frame. Parameters always lie within their bounds.
struct Phaser {
  float feedback;          // share of the chain's output fed back, 0..1
  float rate;              // full sweep cycles per second
  float range;             // octaves from the bottom to the top of the sweep
  float base_freq;         // corner frequency at the bottom, Hz
  float mix;               // weight of the chain's output; dry gets 1 - mix
  AllpassStage stages[4];  // first stage first
  float sweep_pos;         // current sweep value
  float sweep_min;         // bottom of the sweep (base_freq)
  float range_factor;      // 2^range: top over bottom corner frequency
  float sweep_max;         // top of the sweep
  float sweep_factor;      // per-frame multiplier while rising
  float sweep_step;        // multiplier in force: sweep_factor or its reciprocal
};
static_assert(sizeof(Phaser) == 19 * 4, "19 floats, no padding");

// The multiplier in force while the sweep falls: the rising one's reciprocal, rounded to float.
inline float phaser_falling_step(const Phaser& p) { return static_cast<float>(1.0 / p.sweep_factor); }

// A parameter's index; the module also uses it as the token of its rows.
enum class PhaserParam : uint32_t { Feedback = 0, Rate = 1, Range = 2, BaseFreq = 3, Mix = 4 };

// Everything known of one parameter: the single table that the module's rows,
// the defaults, the clamping, the plug-in descriptions, the page and the tools read.
struct PhaserParamInfo {
  PhaserParam index;
  const char* name;       // attribute and preference name shown to the module's host
  const char* symbol;     // short identifier: plug-in port symbol, script key
  const char* unit;       // what the value measures, for people
  float Phaser::*field;   // where a phaser keeps it
  float default_value;
  float lower;
  float upper;
};

inline constexpr PhaserParamInfo phaser_params[] = {
    {PhaserParam::Feedback, "Phaser Feedback", "feedback", "fraction", &Phaser::feedback, 0.8f, 0.0f, 1.0f},
    {PhaserParam::Rate, "Phaser Rate", "rate", "Hz", &Phaser::rate, 2.0f, 0.01f, 4.0f},
    {PhaserParam::Range, "Phaser Range", "range", "octaves", &Phaser::range, 4.0f, 0.01f, 4.0f},
    {PhaserParam::BaseFreq, "Phaser BaseFreq", "base_freq", "Hz", &Phaser::base_freq, 200.0f, 20.0f, 20000.0f},
    {PhaserParam::Mix, "Phaser Mix", "mix", "fraction", &Phaser::mix, 0.8f, 0.0f, 1.0f},
};
inline constexpr uint32_t phaser_param_count = sizeof phaser_params / sizeof phaser_params[0];

inline const PhaserParamInfo& phaser_param_info(PhaserParam param) {
  return phaser_params[static_cast<uint32_t>(param)];
}

// Every parameter's default into `values`, by index (phaser_param_count of them):
// where a host's controls start.
inline void phaser_fill_defaults(float* values) {
  for (const PhaserParamInfo& param : phaser_params) values[static_cast<uint32_t>(param.index)] = param.default_value;
}

// Above the upper bound goes to it; below the lower bound, or NaN, goes to the lower.
float phaser_clamp(const PhaserParamInfo& param, float value);

// Whether a phaser can sweep at this output rate; at any other it passes dry.
inline bool phaser_rate_usable(double output_rate) { return output_rate > 0.0; }

// Re-derives the sweep bounds and step from the parameters and the output rate,
// and restarts the sweep at its bottom, rising. Leaves the stage memories alone.
// At an unusable rate the sweep stands still at 0 with step 1.
void phaser_derive_sweep(Phaser& phaser, double output_rate);

// Every parameter at its default, the memories at zero, the sweep derived.
void phaser_init(Phaser& phaser, double output_rate);

// A parameter write as the module's host makes one: the value clamped into its
// bounds and stored, then the sweep re-derived and restarted at its bottom.
void phaser_set_param(Phaser& phaser, PhaserParam param, float value, double output_rate);

// A control change as a plug-in host makes one, showing its values afresh at
// every block: written as phaser_set_param writes it only when the clamped value
// differs from the parameter in force, so that a value sent again, or another
// beyond the same bound, leaves the sweep running. Returns whether it wrote.
bool phaser_change_param(Phaser& phaser, PhaserParam param, float value, double output_rate);

// Holds the coefficient where the sweep value `sweep_pos` puts it, from the next
// frame on: the bounds at that value, step and factor 1. For measuring the
// response of the effect at one point of its sweep.
void phaser_hold_sweep(Phaser& phaser, float sweep_pos);

// Stage memories back to zero (a host's reset); the sweep is left alone.
void phaser_clear_memories(Phaser& phaser);

// Runs `count` merged values through the swept four-stage all-pass chain with
// feedback and adds each result, rounded half to even, into `dest` with 32-bit
// wrap-around; a NaN or a result of magnitude 2^63 or more adds nothing. In
// stereo both values of a pair share one chain, one coefficient and one sweep
// step; an odd trailing value is a frame of its own. `merged` and `dest` may
// not overlap. For a usable output rate only (see phaser_pass_dry).
void phaser_process(Phaser& phaser, const int32_t* merged, int32_t* dest, int32_t count, bool stereo);

// Moves the sweep on by `frames` frames exactly as phaser_process moves it, without
// touching the stage memories: the sweep depends on no sample, so its state at any
// frame follows from this serial pass of one multiply and one rounding a frame.
void phaser_advance_sweep(Phaser& phaser, uint64_t frames);

// Moves the sweep on as phaser_advance_sweep does, but stops just after the
// frame at which it turns (its step changes), or after `most` frames. Returns
// the frames moved. The sweep's (position, step) pairs at its turns repeat
// after a while, so a long sweep can be followed one turn at a time.
uint64_t phaser_sweep_to_turn(Phaser& phaser, uint64_t most);

// What a phaser at an unusable output rate gives: each merged value added
// unaltered into `dest`, with 32-bit wrap-around.
void phaser_pass_dry(const int32_t* merged, int32_t* dest, int32_t count);
