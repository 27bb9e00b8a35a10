// A spectrogram of a mono signal as a PNG: time across, frequency up on a log
// scale from 20 Hz to Nyquist, level in colour with its scale beside.
#pragma once
#include <string>
#include <vector>

#include "temp_output.h"

struct SpectrogramLabels {
  std::string title;     // e.g. the audio file's name
  std::string subtitle;  // e.g. the settings in force
};

// Draws `mono` (full scale 1.0) at `rate` as a PNG into `out`; throws ToolError.
void draw_spectrogram(const std::vector<float>& mono, int rate, const SpectrogramLabels& labels, const TempOutput& out);
