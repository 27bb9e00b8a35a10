// A voice's record as the module hands it to the host, and the per-voice
// entries that open it and read and write its parameters. The effect itself
// lives in the host-agnostic core (phaser_core.h); this is its frame.
#pragma once
#include <cstdint>

#include "driver/filter_driver.h"
#include "phaser/phaser_core.h"

// One voice: the host's handle, the driver whose rate it runs at, and its phaser.
struct PhaserSampleState {
  uintptr_t host_sample;      // the host's voice handle, never interpreted
  FilterDriverState* driver;  // supplies output_rate to every derivation
  Phaser phaser;              // parameters, stage memories and sweep
};
static_assert(sizeof(void*) != 4 || sizeof(PhaserSampleState) == 84, "21 32-bit words");

// Host: the sample services' open row, once per voice routed to the filter.
// Returns a voice at the defaults with its sweep derived; null, with the error
// text set, when memory is refused.
PhaserSampleState* QRX_CALL FLTSMP_open_sample(FilterDriverState* driver, uintptr_t host_sample);
// Host: any time between open and close. Returns the bit pattern of a
// parameter, or -1 for an index beyond the last; changes nothing.
intptr_t QRX_CALL FLTSMP_sample_attribute(PhaserSampleState* voice, uint32_t index);
// Host: any time between open and close. Stores a parameter within its bounds
// and restarts the sweep (also for an unknown index); returns the old pattern or -1.
intptr_t QRX_CALL FLTSMP_set_sample_preference(PhaserSampleState* voice, uint32_t index,
                                               const float* value);
