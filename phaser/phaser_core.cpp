#include "phaser/phaser_core.h"

#include <cmath>

namespace {

// The float nearest pi, as the sweep has always used it.
constexpr double pi_float = 3.14159274101257324;

// The chain's memories, held in locals for the length of a run.
struct Chain {
  double in1, out1, in2, out2, in3, out3, in4, out4;  // stage memories, each a stored float
  double feedback;

  // Feeds one value through the four stages; returns the fourth stage's output.
  inline double run(double x, double a) {
    const double s = x + feedback * out4;
    const double y1 = a * (s + out1) - in1;
    in1 = static_cast<float>(s);
    out1 = static_cast<float>(y1);
    const double y2 = a * (out1 + out2) - in2;
    in2 = out1;
    out2 = static_cast<float>(y2);
    const double y3 = a * (out2 + out3) - in3;
    in3 = out2;
    out3 = static_cast<float>(y3);
    const double y4 = a * (out3 + out4) - in4;
    in4 = out3;
    out4 = static_cast<float>(y4);
    return out4;
  }
};

// The sweep's state for the length of a pass, position and step held as
// `Value` (each a stored float), bounds and multipliers as the floats they are.
template <typename Value>
struct SweepState {
  Value pos, step;
  float min, max, factor, down;

  explicit SweepState(const Phaser& p)
      : pos(p.sweep_pos),
        step(p.sweep_step),
        min(p.sweep_min),
        max(p.sweep_max),
        factor(p.sweep_factor),
        down(phaser_falling_step(p)) {}

  void store(Phaser& p) const {
    p.sweep_pos = static_cast<float>(pos);
    p.sweep_step = static_cast<float>(step);
  }
};

// The sweep as phaser_process moves it, held in locals for the length of a run
// (the passes that move it alone use SweepAlone below, to the same states).
struct Sweep : SweepState<double> {
  using SweepState::SweepState;

  // One frame on, geometrically; the turn is decided on the unrounded product.
  inline void advance() {
    const double next = step * pos;
    pos = static_cast<float>(next);
    if (next > max)
      step = down;
    else if (!(next >= min))
      step = factor;
  }
};

// Rounds half to even (in the thread's rounding mode) and keeps the low 32 bits;
// a NaN or a result of magnitude 2^63 or more adds nothing. The range test comes
// first: converting such a value is undefined natively and traps in WebAssembly.
inline uint32_t to_addend(double r) {
  if (!(std::fabs(r) < 0x1p63)) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(std::llrint(r)));
}

inline void add_into(int32_t& slot, double r) {
  slot = static_cast<int32_t>(static_cast<uint32_t>(slot) + to_addend(r));
}

}  // namespace

float phaser_clamp(const PhaserParamInfo& param, float value) {
  if (value > param.upper) return param.upper;
  if (!(value >= param.lower)) return param.lower;
  return value;
}

void phaser_derive_sweep(Phaser& p, double output_rate) {
  const double base = p.base_freq;
  const float range_factor = static_cast<float>(std::pow(2.0, static_cast<double>(p.range)));
  p.range_factor = range_factor;
  if (!phaser_rate_usable(output_rate)) {
    p.sweep_min = p.sweep_pos = p.sweep_max = 0.0f;
    p.sweep_factor = p.sweep_step = 1.0f;
    return;
  }
  p.sweep_min = p.sweep_pos = static_cast<float>((base * pi_float) / output_rate);
  p.sweep_max = static_cast<float>(((range_factor * base) * pi_float) / output_rate);
  const double exponent = p.rate / (output_rate * 0.5);
  p.sweep_factor = p.sweep_step = static_cast<float>(std::pow(static_cast<double>(range_factor), exponent));
}

void phaser_init(Phaser& p, double output_rate) {
  p = Phaser{};
  for (const PhaserParamInfo& param : phaser_params) p.*param.field = param.default_value;
  phaser_derive_sweep(p, output_rate);
}

void phaser_set_param(Phaser& p, PhaserParam param, float value, double output_rate) {
  const PhaserParamInfo& info = phaser_param_info(param);
  p.*info.field = phaser_clamp(info, value);
  phaser_derive_sweep(p, output_rate);
}

bool phaser_change_param(Phaser& p, PhaserParam param, float value, double output_rate) {
  const PhaserParamInfo& info = phaser_param_info(param);
  if (phaser_clamp(info, value) == p.*info.field) return false;
  phaser_set_param(p, param, value, output_rate);
  return true;
}

void phaser_hold_sweep(Phaser& p, float sweep_pos) {
  p.sweep_pos = p.sweep_min = p.sweep_max = sweep_pos;
  p.sweep_factor = p.sweep_step = 1.0f;
}

void phaser_clear_memories(Phaser& p) {
  for (AllpassStage& stage : p.stages) stage = AllpassStage{};
}

void phaser_process(Phaser& p, const int32_t* merged, int32_t* dest, int32_t count, bool stereo) {
  const double wet = p.mix;
  const double dry = static_cast<float>(1.0 - wet);
  Sweep sweep(p);
  AllpassStage* st = p.stages;
  Chain chain{st[0].prev_in, st[0].prev_out, st[1].prev_in, st[1].prev_out,
              st[2].prev_in, st[2].prev_out, st[3].prev_in, st[3].prev_out, p.feedback};
  const int32_t frame_values = stereo ? 2 : 1;

  for (int32_t i = 0; i < count; i += frame_values) {
    const double a = static_cast<float>((1.0 - sweep.pos) / (1.0 + sweep.pos));
    const int32_t last = i + frame_values < count ? i + frame_values : count;
    for (int32_t k = i; k < last; ++k) {
      const double x = merged[k];
      add_into(dest[k], x * dry + wet * chain.run(x, a));
    }
    sweep.advance();
  }

  st[0] = {static_cast<float>(chain.in1), static_cast<float>(chain.out1)};
  st[1] = {static_cast<float>(chain.in2), static_cast<float>(chain.out2)};
  st[2] = {static_cast<float>(chain.in3), static_cast<float>(chain.out3)};
  st[3] = {static_cast<float>(chain.in4), static_cast<float>(chain.out4)};
  sweep.store(p);
}

namespace {

// Sweep's states for the passes that move the sweep alone, a frame in one float
// multiplication's latency rather than a double's and two conversions': the
// product of two floats rounded once to float is the position Sweep stores, and
// the rounded product decides the turn as the exact one does (the bounds are
// floats, and rounding keeps order) except where it lands on a bound; there the
// exact product decides.
struct SweepAlone : SweepState<float> {
  using SweepState::SweepState;

  inline void advance() {
    const float next = step * pos;
    const double exact = static_cast<double>(step) * pos;  // used only on a bound
    if (next > max || (next == max && exact > max))
      step = down;
    else if (!(next > min) && (next != min || !(exact >= min)))
      step = factor;
    pos = next;
  }
};

}  // namespace

void phaser_advance_sweep(Phaser& p, uint64_t frames) {
  SweepAlone sweep(p);
  for (uint64_t f = 0; f < frames; ++f) sweep.advance();
  sweep.store(p);
}

uint64_t phaser_sweep_to_turn(Phaser& p, uint64_t most) {
  const float step_before = p.sweep_step;
  SweepAlone sweep(p);
  uint64_t f = 0;
  while (f < most) {
    sweep.advance();
    ++f;
    if (sweep.step != step_before) break;
  }
  sweep.store(p);
  return f;
}

void phaser_pass_dry(const int32_t* merged, int32_t* dest, int32_t count) {
  for (int32_t k = 0; k < count; ++k)
    dest[k] = static_cast<int32_t>(static_cast<uint32_t>(dest[k]) + static_cast<uint32_t>(merged[k]));
}
