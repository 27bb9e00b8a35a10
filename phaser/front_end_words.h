// What the front ends say to people of the phaser's limits, in one set of
// words, so that phaser-render, the Python package and the page say it alike
// (the plug-ins have no way to say anything).
#pragma once
#include <cmath>
#include <cstdio>
#include <string>

#include "phaser/sample_domain.h"

// Below this output rate the sweep takes coarse steps from frame to frame, and
// with feedback the chain may run away; said after "at RATE Hz (below 8000) ".
inline constexpr int phaser_lowest_smooth_rate = 8000;
inline constexpr const char* phaser_coarse_sweep_warning =
    "the sweep moves in coarse steps, and with feedback the chain may run away and fall silent";

// The whole warning for a stream at a rate below phaser_lowest_smooth_rate,
// the rate written as the front end shows it.
inline std::string coarse_sweep_words(const std::string& rate) {
  return "at " + rate + " Hz (below " + std::to_string(phaser_lowest_smooth_rate) + ") " + phaser_coarse_sweep_warning;
}

// Said of input samples that were not a number, after their count.
inline constexpr const char* not_a_number_warning = "input samples were not a number and were taken as 0";

// The input limit as people read it: "1.5 (+3.5 dBFS)".
inline std::string input_limit_text() {
  char text[40];
  std::snprintf(text, sizeof text, "%g (%+.1f dBFS)", input_limit, 20.0 * std::log10(input_limit));
  return text;
}

// Said of input samples beyond the input limit, after their count.
inline std::string clipped_input_words() { return "input samples beyond " + input_limit_text() + " were clipped to it"; }
