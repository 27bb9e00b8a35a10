// The lanes for processors with wider vectors, each compiled in a file of its
// own for its instruction set and called only once the processor is known to
// have it. Only where wide vectors may run (wide_vectors.h; the files are empty
// elsewhere).
#pragma once
#include <cstdint>

#include "phaser/phaser_lanes.h"
#include "phaser/wide_vectors.h"

#ifdef PHASER_WIDE_VECTORS
#define PHASER_WIDE_LANES 1
void phaser_lanes_avx(const PhaserLane* lanes, unsigned count, int32_t frames,
                      bool stereo);                                                              // 4 lanes
void phaser_lanes_avx512(const PhaserLane* lanes, unsigned count, int32_t frames, bool stereo);  // 8 lanes
#endif
