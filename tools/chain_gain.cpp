// phaser-chain-gain: measures how far the chain can lift its input at feedback
// 0.99, the figures behind the input limit in phaser/sample_domain.h. The
// largest output any input of magnitude 1 can give is the sum of the magnitudes
// of the impulse response that leads to that output sample:
//   - for a fixed coefficient, over coefficients from -1 to 1 (finest near both
//     ends, where the chain rings longest);
//   - through the sweeping chain itself, for output samples across a whole
//     cycle, by an adjoint pass backwards from each (the coefficients frame by
//     frame as the core's sweep moves them; in stereo each held for two values).
// The chain is run in double here: the stored floats of the core differ by far
// less than the margin the limit keeps. Takes about a minute.
//   phaser-chain-gain
#include <cmath>
#include <cstdio>
#include <vector>

#include "phaser/phaser_core.h"
#include "phaser/sample_domain.h"

namespace {

constexpr double feedback = 0.99;

// The chain's eight memories, in the order the core's stages keep them.
struct State {
  double v[8] = {};  // in1, out1, in2, out2, in3, out3, in4, out4
};

// One value through the chain at coefficient `a`, as phaser_core.cpp runs it.
State step(const State& s, double x, double a) {
  State n;
  const double in = x + feedback * s.v[7];
  n.v[0] = in;
  n.v[1] = a * (in + s.v[1]) - s.v[0];
  for (int k = 1; k < 4; ++k) {
    n.v[2 * k] = n.v[2 * k - 1];
    n.v[2 * k + 1] = a * (n.v[2 * k - 1] + s.v[2 * k + 1]) - s.v[2 * k];
  }
  return n;
}

// The sum of |impulse response| at a fixed coefficient, until it has died away.
double fixed_gain(double a) {
  State s = step(State{}, 1.0, a);
  double sum = std::fabs(s.v[7]), recent = sum;
  for (long n = 1; n < 40000000; ++n) {
    s = step(s, 0.0, a);
    sum += std::fabs(s.v[7]);
    recent += std::fabs(s.v[7]);
    if (n % 100000 == 0) {
      if (recent < 1e-9 * sum) break;
      recent = 0;
    }
  }
  return sum;
}

// The coefficient of each value the sweeping chain runs, for `frames` frames.
std::vector<double> swept_coefficients(float rate, float range, float base_freq, double output_rate, bool stereo,
                                       long frames) {
  Phaser p;
  phaser_init(p, output_rate);
  phaser_set_param(p, PhaserParam::Feedback, static_cast<float>(feedback), output_rate);
  phaser_set_param(p, PhaserParam::Rate, rate, output_rate);
  phaser_set_param(p, PhaserParam::Range, range, output_rate);
  phaser_set_param(p, PhaserParam::BaseFreq, base_freq, output_rate);
  std::vector<double> a;
  for (long f = 0; f < frames; ++f) {
    const double coefficient = static_cast<float>((1.0 - p.sweep_pos) / (1.0 + p.sweep_pos));
    for (int k = 0; k < (stereo ? 2 : 1); ++k) a.push_back(coefficient);
    phaser_advance_sweep(p, 1);
  }
  return a;
}

// The sum of |response| of output value `n` to every input before it: the
// adjoint of the chain run backwards from n, as far as it still reaches.
double swept_gain_at(const std::vector<double>& a, long n) {
  double w[8] = {0, 0, 0, 0, 0, 0, 0, 1};  // d(output n) / d(state after value k)
  double sum = 0;
  for (long k = n; k >= 0 && k > n - 400000; --k) {
    const State from_input = step(State{}, 1.0, a[k]);
    double g = 0;
    for (int i = 0; i < 8; ++i) g += w[i] * from_input.v[i];
    sum += std::fabs(g);
    double back[8], largest = 0;
    for (int j = 0; j < 8; ++j) {
      State unit;
      unit.v[j] = 1.0;
      const State moved = step(unit, 0.0, a[k]);
      back[j] = 0;
      for (int i = 0; i < 8; ++i) back[j] += w[i] * moved.v[i];
      largest = std::fmax(largest, std::fabs(back[j]));
    }
    for (int j = 0; j < 8; ++j) w[j] = back[j];
    if (largest < 1e-13) break;
  }
  return sum;
}

}  // namespace

int main() {
  double fixed = 0, fixed_at = 0;
  auto try_fixed = [&](double a) {
    if (const double g = fixed_gain(a); g > fixed) fixed = g, fixed_at = a;
  };
  for (int k = -99; k <= 99; ++k) try_fixed(k / 100.0);
  for (double sign : {-1.0, 1.0})
    for (int e = 0; e <= 60; ++e) try_fixed(sign * (1.0 - std::pow(10.0, -1.5 - 0.05 * e)));
  std::printf("fixed coefficient: largest gain %.1f, at coefficient %.5f\n", fixed, fixed_at);

  struct Sweep {
    float rate, range, base_freq;
    double output_rate;
    bool stereo;
  };
  const Sweep sweeps[] = {{4, 4, 20000, 1000, true}, {4, 4, 20000, 1000, false}, {4, 4, 20000, 8000, false},
                          {4, 4, 20000, 44100, false}, {4, 4, 20, 44100, false},  {4, 4, 20, 192000, false}};
  double swept = 0;
  for (const Sweep& s : sweeps) {
    const long cycle = static_cast<long>(s.output_rate / s.rate * 1.3);
    const std::vector<double> a = swept_coefficients(s.rate, s.range, s.base_freq, s.output_rate, s.stereo, cycle + 400000);
    double worst = 0;
    const long first = 400000 * (s.stereo ? 2 : 1), last = static_cast<long>(a.size());
    for (long n = first; n < last; n += (last - first) / 40) worst = std::fmax(worst, swept_gain_at(a, n));
    std::printf("sweeping, rate %g Hz, range %g, base %g Hz, %g Hz %s: largest gain %.1f\n", s.rate, s.range,
                s.base_freq, s.output_rate, s.stereo ? "stereo" : "mono", worst);
    swept = std::fmax(swept, worst);
  }
  const double headroom = 2147483648.0 / build_scale;
  const double largest = std::fmax(fixed, swept);
  std::printf("largest gain %.1f: inputs up to %.3f cannot wrap; the input limit, %g, gives at most %.0f of the %.0f "
              "that would\n",
              largest, headroom / largest, input_limit, input_limit * largest, headroom);
  return 0;
}
