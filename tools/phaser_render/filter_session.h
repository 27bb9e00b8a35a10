// The module in use, as a host drives it: loaded, started, open on a driver at
// the audio's rate, with one voice; closed, shut down and unloaded in turn.
#pragma once
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "args.h"
#include "phaser/phaser_core.h"
#include "qrx32/filter_host.h"

// The five parameters in force, as the module's voice reads them back.
struct PhaserSettings {
  float values[phaser_param_count];
};

// The phaser the module's voice runs with these settings: the sweep derived at
// `rate`, the memories at zero.
Phaser phaser_at_rate(const PhaserSettings& settings, int rate);

// The sweep's true cycle at `rate` for people, from the float per-frame factor:
// "(cycle 123.8 s at 48000 Hz)", or "(the sweep does not move at 48000 Hz)".
std::string sweep_cycle_text(const Phaser& settings, int rate);

class FilterSession {
 public:
  FilterSession(const std::string& module_path, int rate, int channels);  // throws
  ~FilterSession();
  FilterSession(const FilterSession&) = delete;
  FilterSession& operator=(const FilterSession&) = delete;

  // Writes each request as a preference and reads it back through the attribute
  // entry; returns one line for each value the module clamped.
  std::vector<std::string> apply(const std::vector<ParamRequest>& requests);
  float value(PhaserParam param);
  // All five parameters in force, read back from the module.
  PhaserSettings settings_in_force();
  // All five parameters in force, for people; with `with_cycle`, the rate
  // followed by the sweep's true cycle at the session's rate.
  std::string settings_text(bool with_cycle = true);
  // The same with the cycle, the settings read now and the text made on a thread
  // of its own where the cycle is not yet known (following the sweep takes
  // milliseconds): a picture's label, ready by the time the audio is.
  std::future<std::string> settings_text_later();

  // Mixes `frames` frames of Pcm32 source values at unity volume into `dest`,
  // which the caller has zeroed, in passes of at most `pass_frames` frames.
  void process(const int32_t* source, int32_t* dest, size_t frames, uint32_t pass_frames);

 private:
  void close();
  qrx::FilterHost host_;
  qrx::DigitalDriver driver_;
  int rate_;
  uint32_t channels_;
  std::string cycle_text_;  // the settings' cycle, once followed; cleared by apply
  bool started_ = false;
  FilterDriverState* driver_state_ = nullptr;
  PhaserSampleState* voice_ = nullptr;
};
