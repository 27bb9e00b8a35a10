// Named settings that show the range of the effect, from a light sweep to a
// ringing resonance: the one table behind the LV2 presets and the page's menu.
// Each value lies within its parameter's bounds (checked at compile time), so a
// preset applied anywhere is the same setting in force.
#pragma once
#include "phaser/phaser_core.h"

struct PhaserPreset {
  const char* name;                   // what people see in a host's or the page's list
  const char* slug;                   // identifier in preset URIs and file names
  float values[phaser_param_count];   // by PhaserParam index: feedback, rate, range, base_freq, mix
};

inline constexpr PhaserPreset phaser_presets[] = {
    {"Default",
     "default",
     {phaser_params[0].default_value, phaser_params[1].default_value, phaser_params[2].default_value,
      phaser_params[3].default_value, phaser_params[4].default_value}},
    {"Gentle sweep", "gentle-sweep", {0.3f, 0.25f, 3.0f, 300.0f, 0.5f}},
    {"Deep jet", "deep-jet", {0.95f, 0.1f, 4.0f, 100.0f, 0.5f}},
    {"Fast wobble", "fast-wobble", {0.7f, 4.0f, 1.0f, 600.0f, 0.6f}},
    {"High shimmer", "high-shimmer", {0.6f, 1.0f, 1.5f, 2000.0f, 0.7f}},
};
inline constexpr unsigned phaser_preset_count = sizeof phaser_presets / sizeof phaser_presets[0];

namespace phaser_presets_check {
constexpr bool within_bounds() {
  for (const PhaserPreset& preset : phaser_presets)
    for (const PhaserParamInfo& param : phaser_params) {
      const float value = preset.values[static_cast<uint32_t>(param.index)];
      if (!(value >= param.lower && value <= param.upper)) return false;
    }
  return true;
}
static_assert(within_bounds(), "every preset value lies within its parameter's bounds");
}  // namespace phaser_presets_check
