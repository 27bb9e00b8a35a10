// The spectrogram picture's layout and colours, shared by its columns and its
// frame: a plot of time across and frequency up (a log scale from 20 Hz to
// Nyquist), level in colour with its scale beside.
#pragma once
#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>

namespace spectrogram_layout {

constexpr int image_width = 1200, image_height = 720;
constexpr int plot_left = 90, plot_top = 60, plot_width = 960, plot_height = 590;
constexpr int bar_left = plot_left + plot_width + 25, bar_width = 18;
constexpr double lowest_hz = 20.0;
constexpr double floor_db = -100.0;  // bottom of the level scale; the top is 0 dBFS

// Frequency at a height in the plot, 0 at the bottom and 1 at the top.
inline double frequency_at(double height, double nyquist) { return lowest_hz * std::pow(nyquist / lowest_hz, height); }
inline double height_of(double hz, double nyquist) { return std::log(hz / lowest_hz) / std::log(nyquist / lowest_hz); }

// The level scale's colours, from its floor to its top: black through violet,
// red and orange to pale yellow, in equal steps between them.
inline constexpr double colour_stops[][3] = {
    {0.0, 0.0, 0.02}, {0.25, 0.05, 0.45}, {0.72, 0.13, 0.42}, {0.98, 0.5, 0.1}, {1.0, 0.98, 0.72}};

// A level's colour. (Inlined where it is drawn: it halves the cost of each pixel.)
[[gnu::always_inline]] inline std::array<double, 3> colour_of(double level_db) {
  constexpr auto& stops = colour_stops;
  constexpr int segments = std::size(colour_stops) - 1;
  const double t = std::clamp((level_db - floor_db) / -floor_db, 0.0, 1.0) * segments;
  const int k = std::min(static_cast<int>(t), segments - 1);
  const double f = t - k;
  return {stops[k][0] + f * (stops[k + 1][0] - stops[k][0]), stops[k][1] + f * (stops[k + 1][1] - stops[k][1]),
          stops[k][2] + f * (stops[k + 1][2] - stops[k][2])};
}

}  // namespace spectrogram_layout
