// The phaser core against the physics of its filter, from outside the code: with
// no feedback and the sweep held still, the chain is four first-order all-pass
// stages, so its magnitude is 1 at every frequency, and wet plus dry in equal
// parts cancels exactly where the stages' phases add up to an odd multiple of pi.
// Both are measured from impulse responses by FFT (FFTW).
#include <gtest/gtest.h>

#include <fftw3.h>

#include <cmath>
#include <complex>
#include <vector>

#include "phaser/phaser_core.h"

namespace {

constexpr double output_rate = 44100.0;
constexpr int32_t length = 1 << 16;       // long enough for every response to die away
constexpr int32_t impulse = 1 << 30;      // loud, so that rounding to integers costs under 1e-8
constexpr double pi = 3.14159265358979323846;

// A phaser with no feedback whose coefficient stays put at the corner frequency:
// the sweep rests at its bottom, and a step of exactly 1 keeps it there.
Phaser frozen(float mix, float corner_hz) {
  Phaser p;
  phaser_init(p, output_rate);
  phaser_set_param(p, PhaserParam::Feedback, 0.0f, output_rate);
  phaser_set_param(p, PhaserParam::Mix, mix, output_rate);
  phaser_set_param(p, PhaserParam::BaseFreq, corner_hz, output_rate);
  p.sweep_step = 1.0f;
  return p;
}

// The phaser's response to one impulse, scaled so that the impulse is 1.
std::vector<double> impulse_response(Phaser& p) {
  std::vector<int32_t> in(length, 0), out(length, 0);
  in[0] = impulse;
  phaser_process(p, in.data(), out.data(), length, false);
  EXPECT_EQ(out[length - 1], 0) << "the response has not died away";
  EXPECT_EQ(p.sweep_pos, p.sweep_min) << "the coefficient moved";
  std::vector<double> response(length);
  for (int32_t i = 0; i < length; ++i) response[i] = out[i] / static_cast<double>(impulse);
  return response;
}

// Its spectrum, bins 0 to length / 2, each bin_hz wide.
std::vector<std::complex<double>> spectrum(std::vector<double> response) {
  std::vector<std::complex<double>> bins(length / 2 + 1);
  fftw_plan plan = fftw_plan_dft_r2c_1d(length, response.data(), reinterpret_cast<fftw_complex*>(bins.data()),
                                        FFTW_ESTIMATE);
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  return bins;
}
constexpr double bin_hz = output_rate / length;

// The response at one frequency exactly, between the bins.
std::complex<double> response_at(const std::vector<double>& response, double hz) {
  std::complex<double> sum = 0.0;
  for (int32_t n = 0; n < length; ++n) sum += response[n] * std::polar(1.0, -2.0 * pi * hz * n / output_rate);
  return sum;
}

// The bilinear all-pass (s - w) / (s + w), w = (1 - A) / (1 + A), which the stage
// y = A (x + y') - x' is, turns the phase by 2 atan(tan(pi f / rate) / w) from its
// value at DC: a quarter turn where tan(pi f / rate) = w. Returns the frequency of
// a turn of `turn` radians per stage.
double frequency_of_turn(const Phaser& p, double turn) {
  const double a = static_cast<float>((1.0 - p.sweep_pos) / (1.0 + p.sweep_pos));  // the stored coefficient
  const double w = (1.0 - a) / (1.0 + a);
  return output_rate / pi * std::atan(w * std::tan(turn / 2));
}

// Corners from 30 Hz to 15 kHz: coefficients from nearly 1 to below 0.
constexpr float corners_hz[] = {30.0f, 200.0f, 1000.0f, 3200.0f, 8000.0f, 15000.0f};

TEST(PhaserPhysics, WetPathWithoutFeedbackIsAnAllPass) {
  // Stored floats round every stage's memories to 24 bits: the gain stays within
  // 1e-5 (0.0001 dB) of 1 at every frequency (at most 3.6e-6 here, at 30 Hz).
  for (float corner : corners_hz) {
    SCOPED_TRACE(testing::Message() << "corner " << corner << " Hz");
    Phaser p = frozen(1.0f, corner);
    const std::vector<double> response = impulse_response(p);
    const std::vector<std::complex<double>> bins = spectrum(response);
    double worst = 0.0;
    size_t worst_bin = 0;
    for (size_t k = 0; k < bins.size(); ++k)
      if (std::fabs(std::abs(bins[k]) - 1.0) > worst) {
        worst = std::fabs(std::abs(bins[k]) - 1.0);
        worst_bin = k;
      }
    EXPECT_LT(worst, 1e-5) << "at " << worst_bin * bin_hz << " Hz";
    // Not a copy or a delay: four stages, each a quarter turn, come full circle
    // where the coefficient puts the quarter turn, and half-way round below it.
    EXPECT_LT(std::abs(response_at(response, frequency_of_turn(p, pi / 2)) - 1.0), 1e-4);
    EXPECT_LT(std::abs(response_at(response, frequency_of_turn(p, pi / 4)) + 1.0), 1e-4);
  }
}

TEST(PhaserPhysics, WetPlusDryCancelsWhereTheCoefficientPutsTheNotches) {
  // Four stages turned by pi / 4 or 3 pi / 4 each put the wet path in opposite
  // phase to the dry one: with mix 0.5 the two cancel there (to 2e-6 or less here).
  for (float corner : corners_hz) {
    SCOPED_TRACE(testing::Message() << "corner " << corner << " Hz");
    Phaser p = frozen(0.5f, corner);
    const std::vector<double> response = impulse_response(p);
    const std::vector<std::complex<double>> bins = spectrum(response);
    for (double turn : {pi / 4, 3 * pi / 4}) {
      const double notch = frequency_of_turn(p, turn);
      // The deepest bin within a sixth of an octave lies within one bin of it.
      const auto low = static_cast<size_t>(notch / 1.12 / bin_hz);
      const auto high = std::min(bins.size() - 1, static_cast<size_t>(notch * 1.12 / bin_hz) + 1);
      size_t deepest = low;
      for (size_t k = low; k <= high; ++k)
        if (std::abs(bins[k]) < std::abs(bins[deepest])) deepest = k;
      EXPECT_NEAR(deepest * bin_hz, notch, bin_hz) << "notch expected at " << notch << " Hz";
      EXPECT_LT(std::abs(response_at(response, notch)), 1e-5) << "at " << notch << " Hz: not -100 dB";
      // Half an octave away the two paths no longer cancel.
      const auto away = static_cast<size_t>(std::lround(notch * 1.41 / bin_hz));
      if (away < bins.size()) {
        EXPECT_GT(std::abs(bins[away]), 0.05) << "at " << away * bin_hz << " Hz";
      }
    }
  }
}

}  // namespace
