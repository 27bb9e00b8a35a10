// A voice's record as the module hands it to the host; the per-voice entries
// that open it and read and write its parameters are declared with the others in
// frame/filter_interface.h. The effect itself lives in the host-free core
// (phaser_core.h); this is its frame.
#pragma once
#include <cstddef>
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
static_assert(sizeof(void*) != 4 || offsetof(PhaserSampleState, phaser) == 8,
              "the parameters follow the two handles");
