#include "demo_signal.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace {

constexpr double section_seconds = 3.0;
constexpr double fade_seconds = 0.01;
constexpr double noise_level = 0.18;  // peak; leaves room for the phaser's resonances
constexpr double chord_level = 0.07;  // per note, before its harmonics
// A minor seventh around A3, each note a band-limited sawtooth.
constexpr double chord_hz[] = {220.0, 261.63, 329.63, 392.0};
constexpr double top_partial_hz = 12000.0;
constexpr size_t table_size = 4096;

// Raised-cosine fade in and out over a section of `length` frames.
double envelope(size_t frame, size_t length) {
  const double fade = fade_seconds * demo_rate;
  const double edge = static_cast<double>(std::min(frame, length - 1 - frame));
  if (edge >= fade) return 1.0;
  return 0.5 - 0.5 * std::cos(std::numbers::pi * edge / fade);
}

// One cycle of a band-limited sawtooth at `hz`: partials up to top_partial_hz.
std::vector<double> sawtooth_cycle(double hz) {
  std::vector<double> cycle(table_size + 1, 0.0);
  for (int k = 1; k * hz < top_partial_hz; ++k)
    for (size_t i = 0; i <= table_size; ++i)
      cycle[i] += std::sin(2.0 * std::numbers::pi * k * static_cast<double>(i) / table_size) / k;
  return cycle;
}

// The cycle at phase `turns` (any real), linearly interpolated.
double lookup(const std::vector<double>& cycle, double turns) {
  const double position = (turns - std::floor(turns)) * table_size;
  const auto index = static_cast<size_t>(position);
  const double fraction = position - static_cast<double>(index);
  return cycle[index] + fraction * (cycle[index + 1] - cycle[index]);
}

void add_noise(std::vector<double>& out, size_t first, size_t length) {
  std::mt19937 generator(20261222);
  std::uniform_real_distribution<double> uniform(-noise_level, noise_level);
  for (size_t i = 0; i < length; ++i)
    for (int c = 0; c < demo_channels; ++c)
      out[(first + i) * demo_channels + c] = uniform(generator) * envelope(i, length);
}

// The right side is detuned a little, so the two sides differ.
void add_chord(std::vector<double>& out, size_t first, size_t length) {
  for (double hz : chord_hz) {
    const std::vector<double> cycle = sawtooth_cycle(hz);
    for (int c = 0; c < demo_channels; ++c) {
      const double cycles_per_frame = hz * (c == 0 ? 1.0 : 1.002) / demo_rate;
      for (size_t i = 0; i < length; ++i)
        out[(first + i) * demo_channels + c] +=
            chord_level * lookup(cycle, cycles_per_frame * static_cast<double>(i)) * envelope(i, length);
    }
  }
}

}  // namespace

std::vector<double> demo_signal() {
  const auto section = static_cast<size_t>(section_seconds * demo_rate);
  std::vector<double> out(2 * section * demo_channels, 0.0);
  add_noise(out, 0, section);
  add_chord(out, section, section);
  return out;
}
