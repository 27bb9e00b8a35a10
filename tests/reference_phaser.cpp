/*
 * Sends each value through four first-order all-pass stages in series with feedback around them,
 * while a sweep that multiplies itself up and down moves their coefficient. restart_reference must
 * set the bounds and step before reference_process runs. Each pass loads the voice into a Loop,
 * works in double with explicit roundings to float, and stores the state back, so the next pass
 * continues exactly where the last ended.
 */
#include "tests/reference_phaser.h"

#include <cmath>

namespace {

constexpr double pi_as_float = 3.14159274101257324;

inline double as_float(double v) { return static_cast<float>(v); }

// Low 32 bits of the result rounded to nearest-even; NaN or |r| >= 2^63 adds 0.
inline int32_t wrap_add(int32_t slot, double r) {
  // The range test also fails for NaN and keeps llrint within its defined range; for example 2.5
  // adds 2 and 2^32 + 5 adds 5.
  const uint32_t addend = std::fabs(r) < 0x1p63 ? static_cast<uint32_t>(std::llrint(r)) : 0u;
  return static_cast<int32_t>(static_cast<uint32_t>(slot) + addend);
}

// The chain's state in registers for one pass.
struct Loop {
  double i1, o1, i2, o2, i3, o3, i4, o4;
  double fb, wet, dry;
  double pos, step, lo, hi, rise, fall;

  explicit Loop(const ReferencePhaser& v)
      : i1(v.prev_in[0]), o1(v.prev_out[0]), i2(v.prev_in[1]), o2(v.prev_out[1]),
        i3(v.prev_in[2]), o3(v.prev_out[2]), i4(v.prev_in[3]), o4(v.prev_out[3]),
        fb(v.feedback), wet(v.mix), dry(as_float(1.0 - v.mix)), pos(v.sweep_pos),
        step(v.sweep_step), lo(v.sweep_min), hi(v.sweep_max), rise(v.sweep_factor),
        fall(as_float(1.0 / v.sweep_factor)) {}

  double coefficient() const { return as_float((1.0 - pos) / (1.0 + pos)); }

  int32_t value(int32_t in, int32_t out, double a) {
    const double x = in;
    const double s = x + fb * o4;
    // The first stage uses the unrounded sum s, while its memory keeps s rounded; later stages
    // take the rounded output of the stage before. Moving a rounding changes the bits.
    const double y1 = a * (s + o1) - i1;
    i1 = as_float(s);
    o1 = as_float(y1);
    const double y2 = a * (o1 + o2) - i2;
    i2 = o1;
    o2 = as_float(y2);
    const double y3 = a * (o2 + o3) - i3;
    i3 = o2;
    o3 = as_float(y3);
    const double y4 = a * (o3 + o4) - i4;
    i4 = o3;
    o4 = as_float(y4);
    return wrap_add(out, x * dry + wet * o4);
  }

  // The bounds are tested on the unrounded product and the position isn't clamped, so it can pass
  // a bound by one step before turning back.
  void advance_sweep() {
    const double p = step * pos;
    pos = as_float(p);
    if (p > hi)
      step = fall;
    else if (!(p >= lo))
      step = rise;
  }

  void store(ReferencePhaser& v) const {
    const double ins[4] = {i1, i2, i3, i4}, outs[4] = {o1, o2, o3, o4};
    for (int k = 0; k < 4; ++k) {
      v.prev_in[k] = static_cast<float>(ins[k]);
      v.prev_out[k] = static_cast<float>(outs[k]);
    }
    v.sweep_pos = static_cast<float>(pos);
    v.sweep_step = static_cast<float>(step);
  }
};

}  // namespace

void restart_reference(ReferencePhaser& v, const ReferenceParams& p, float output_rate) {
  const double rate = output_rate;
  v.feedback = p.feedback;
  v.mix = p.mix;
  const float range_factor = static_cast<float>(std::pow(2.0, static_cast<double>(p.range)));
  v.sweep_min = v.sweep_pos = static_cast<float>((p.base_freq * pi_as_float) / rate);
  // With the defaults at 44100 the range factor is 16, so the sweep runs from about 0.01425 to
  // 0.228 in 22050 / 2 = 11025 steps.
  v.sweep_max = static_cast<float>(((range_factor * static_cast<double>(p.base_freq)) * pi_as_float) / rate);
  v.sweep_factor = v.sweep_step =
      static_cast<float>(std::pow(static_cast<double>(range_factor), p.rate / (rate * 0.5)));
}

ReferencePhaser make_reference(const ReferenceParams& params, float output_rate) {
  ReferencePhaser v{};
  restart_reference(v, params, output_rate);
  return v;
}

void reference_process(ReferencePhaser& voice, const int32_t* in, int32_t* dest, int32_t count,
                       bool stereo) {
  Loop loop(voice);
  int32_t k = 0;
  if (stereo) {
    for (; k + 1 < count; k += 2) {
      // Both values of a pair share one coefficient and the same memories, so the second value's
      // feedback is the first one's output.
      const double a = loop.coefficient();
      dest[k] = loop.value(in[k], dest[k], a);
      dest[k + 1] = loop.value(in[k + 1], dest[k + 1], a);
      loop.advance_sweep();
    }
  }
  for (; k < count; ++k) {  // mono, or a stereo pass's odd last value
    dest[k] = loop.value(in[k], dest[k], loop.coefficient());
    loop.advance_sweep();
  }
  loop.store(voice);
}
