/*
 * Opens a voice's record and gives the host access to its parameters by index, each float returned
 * as its raw bits.
 */
#include <bit>

#include "phaser/phaser_state.h"

PhaserSampleState* QRX_CALL FLTSMP_open_sample(FilterDriverState* driver, uintptr_t host_sample) {
  auto* voice = static_cast<PhaserSampleState*>(ZEK_mem_alloc_lock(sizeof(PhaserSampleState)));
  if (voice == nullptr) {
    set_error_text("Out of memory");
    return nullptr;
  }
  voice->host_sample = host_sample;
  voice->driver = driver;
  phaser_init(voice->phaser, driver->output_rate);
  return voice;
}

intptr_t QRX_CALL FLTSMP_sample_attribute(PhaserSampleState* voice, uint32_t index) {
  if (index >= phaser_param_count) return -1;
  // Parameters are never negative, so their bits cannot be mistaken for the -1 of a bad index:
  // 2.0f returns 0x40000000.
  return std::bit_cast<uint32_t>(voice->phaser.*phaser_params[index].field);
}

intptr_t QRX_CALL FLTSMP_set_sample_preference(PhaserSampleState* voice, uint32_t index,
                                               const float* value) {
  Phaser& phaser = voice->phaser;
  const double rate = voice->driver->output_rate;
  if (index >= phaser_param_count) {
    phaser_derive_sweep(phaser, rate);  // every write restarts the sweep
    return -1;
  }
  const auto param = static_cast<PhaserParam>(index);
  // Must be read before the write below replaces it; `value` is dereferenced only once the index
  // is known to be valid.
  const intptr_t previous = std::bit_cast<uint32_t>(phaser.*phaser_param_info(param).field);
  phaser_set_param(phaser, param, *value, rate);
  return previous;
}
