// Several independent phasers run side by side on one core, each bit for bit as
// phaser_process runs it alone.
//
// Why: the chain is one dependency from each value to the next (four stages,
// each an add, a multiply, a subtract and a rounding to float), so one phaser
// keeps a core's arithmetic units mostly waiting. Lanes of other phasers (other
// stretches of the same stream) fill them: the same instructions on vectors of
// doubles, one element per lane, which rounds every element exactly as the
// scalar code rounds its one value. On a processor with wider vectors more
// lanes fit in the time of one.
//
// Limits: whole frames only (stereo lanes take pairs); every lane runs the same
// number of frames per call; for a usable output rate only.
#pragma once
#include <cstdint>

#include "phaser/phaser_core.h"

// One phaser's share of a call: its state, its merged values and where their
// results are added (with 32-bit wrap-around, as phaser_process adds them).
struct PhaserLane {
  Phaser* phaser;
  const int32_t* merged;
  int32_t* dest;
};

inline constexpr unsigned phaser_most_lanes = 8;

// How many lanes one call carries best on this processor: 2, 4 or 8.
unsigned phaser_lane_width();

// Runs `frames` frames of each of `count` lanes (more than the processor's width
// run in groups of it), in stereo pairs when `stereo`: for each lane exactly
// phaser_process(*phaser, merged, dest, frames * channels, stereo).
void phaser_process_lanes(const PhaserLane* lanes, unsigned count, int32_t frames, bool stereo);
