// The lanes for processors with wider vectors, each compiled in a file of its
// own for its instruction set and called only once the processor is known to
// have it. Only on 64-bit x86 outside Windows, where the stack is aligned for
// them (the files are empty elsewhere).
#pragma once
#include <cstdint>

#include "phaser/phaser_lanes.h"

#if defined(__x86_64__) && !defined(_WIN32)
#define PHASER_WIDE_LANES 1
void phaser_lanes_avx(const PhaserLane* lanes, unsigned count, int32_t frames,
                      bool stereo);                                                              // 4 lanes
void phaser_lanes_avx512(const PhaserLane* lanes, unsigned count, int32_t frames, bool stereo);  // 8 lanes
#endif
