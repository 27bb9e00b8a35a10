// The built-in test signal: three seconds of white noise, where the sweeping
// notches show best, then three seconds of a chord of bright tones.
#pragma once
#include <vector>

inline constexpr int demo_rate = 44100;
inline constexpr int demo_channels = 2;

// Interleaved stereo frames at demo_rate; full scale is 1.0. The same on every run.
std::vector<double> demo_signal();
