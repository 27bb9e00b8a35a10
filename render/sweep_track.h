// The serial render's sweep state at any frame, found without going through
// every frame: the sweep depends on no sample, and its (position, step) pairs
// at its turns repeat after a while (for the defaults at 44.1 kHz, after about
// 15 s), from when on its states recur with that period.
#pragma once
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "phaser/phaser_core.h"

class SweepTrack {
 public:
  explicit SweepTrack(const Phaser& start);
  // The phaser `start` with its sweep moved on `frame` frames, exactly as
  // phaser_process would move it; the memories are those of `start`. Frames
  // asked for must not decrease from one call to the next.
  Phaser at(uint64_t frame);
  bool cycle_found() const { return period_ != 0; }

 private:
  struct Turn {
    uint64_t frame;
    Phaser state;
  };
  Phaser from_cycle(uint64_t frame) const;

  Phaser now_;
  uint64_t frame_ = 0;
  std::unordered_map<uint64_t, uint64_t> seen_;  // (position, step) bits at each turn, to the turn's index
  std::vector<Turn> turns_;                      // every turn so far, in order
  uint64_t cycle_first_ = 0;                     // index of the first turn of the cycle
  uint64_t period_ = 0;                          // frames; 0 until a turn repeats
};
