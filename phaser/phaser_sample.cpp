#include <cmath>
#include <cstring>

#include "phaser/phaser_state.h"

namespace {

// The float nearest pi, as the sweep has always used it.
constexpr double pi_float = 3.14159274101257324;

uint32_t bits_of(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Above the upper bound goes to it; below the lower bound, or NaN, goes to the lower.
float clamp_to_bounds(float value, const PhaserParamInfo& param) {
  if (value > param.upper) return param.upper;
  if (!(value >= param.lower)) return param.lower;
  return value;
}

}  // namespace

void compute_sweep_coefficients(PhaserSampleState& voice) {
  const double rate_hz = voice.driver->output_rate;
  const double base = voice.base_freq;
  const float range_factor = static_cast<float>(std::pow(2.0, static_cast<double>(voice.range)));
  voice.range_factor = range_factor;
  if (!(rate_hz > 0.0)) {
    // No usable output rate: a still sweep; processing passes such a voice through dry.
    voice.sweep_min = voice.sweep_pos = voice.sweep_max = 0.0f;
    voice.sweep_factor = voice.sweep_step = 1.0f;
    return;
  }
  voice.sweep_min = voice.sweep_pos = static_cast<float>((base * pi_float) / rate_hz);
  voice.sweep_max = static_cast<float>(((range_factor * base) * pi_float) / rate_hz);
  const double exponent = voice.rate / (rate_hz * 0.5);
  voice.sweep_factor = voice.sweep_step = static_cast<float>(std::pow(static_cast<double>(range_factor), exponent));
}

PhaserSampleState* QRX_CALL FLTSMP_open_sample(FilterDriverState* driver, uintptr_t host_sample) {
  auto* voice = static_cast<PhaserSampleState*>(ZEK_mem_alloc_lock(sizeof(PhaserSampleState)));
  if (voice == nullptr) {
    set_error_text("Out of memory");
    return nullptr;
  }
  *voice = PhaserSampleState{};
  voice->host_sample = host_sample;
  voice->driver = driver;
  for (const PhaserParamInfo& param : phaser_params) voice->*param.field = param.default_value;
  compute_sweep_coefficients(*voice);
  return voice;
}

intptr_t QRX_CALL FLTSMP_sample_attribute(PhaserSampleState* voice, uint32_t index) {
  if (index >= phaser_param_count) return -1;
  return bits_of(voice->*phaser_params[index].field);
}

intptr_t QRX_CALL FLTSMP_set_sample_preference(PhaserSampleState* voice, uint32_t index,
                                               const float* value) {
  intptr_t previous = -1;
  if (index < phaser_param_count) {
    const PhaserParamInfo& param = phaser_params[index];
    float& field = voice->*param.field;
    previous = bits_of(field);
    field = clamp_to_bounds(*value, param);
  }
  compute_sweep_coefficients(*voice);  // every write restarts the sweep
  return previous;
}
