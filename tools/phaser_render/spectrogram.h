// A spectrogram of a mono signal as a PNG: time across, frequency up on a log
// scale from 20 Hz to Nyquist, level in colour with its scale beside. The
// drawing lives in a plug-in of its own, loaded only when a spectrogram is
// asked for, so that plain renders do not start up FFTW, cairo and its fonts.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "temp_output.h"

// The plug-in's one entry: draws `count` mono samples (full scale 1.0) at `rate`
// into the PNG file `png_path`. Returns 0, or 1 with a reason in `error`.
extern "C" int phaser_render_spectrogram(const float* mono, size_t count, int rate, const char* title,
                                         const char* subtitle, const char* png_path, char* error, size_t error_size);

struct SpectrogramLabels {
  std::string title;     // e.g. the audio file's name
  std::string subtitle;  // e.g. the settings in force
};

// The plug-in, found beside the program.
class SpectrogramPlugin {
 public:
  SpectrogramPlugin();  // throws ToolError when it does not load
  ~SpectrogramPlugin();
  SpectrogramPlugin(const SpectrogramPlugin&) = delete;
  SpectrogramPlugin& operator=(const SpectrogramPlugin&) = delete;

  // Draws `mono` at `rate` into `out`; throws ToolError.
  void draw(const std::vector<float>& mono, int rate, const SpectrogramLabels& labels, const TempOutput& out);

 private:
  void* library_ = nullptr;
  decltype(&phaser_render_spectrogram) entry_ = nullptr;
};
