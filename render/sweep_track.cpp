#include "render/sweep_track.h"

#include <algorithm>
#include <bit>

namespace {

// Turns remembered while looking for the cycle; a sweep that has not repeated by
// then is followed frame by frame.
constexpr size_t most_turns = 1u << 16;

uint64_t key_of(const Phaser& p) {
  return uint64_t{std::bit_cast<uint32_t>(p.sweep_pos)} << 32 | std::bit_cast<uint32_t>(p.sweep_step);
}

}  // namespace

SweepTrack::SweepTrack(const Phaser& start) : now_(start) {}

Phaser SweepTrack::at(uint64_t frame) {
  if (period_ != 0) return from_cycle(frame);
  while (frame_ < frame) {
    const float step = now_.sweep_step;
    frame_ += phaser_sweep_to_turn(now_, frame - frame_);
    if (now_.sweep_step == step || turns_.size() >= most_turns) continue;
    const auto [seen, fresh] = seen_.emplace(key_of(now_), turns_.size());
    if (!fresh) {
      cycle_first_ = seen->second;
      period_ = frame_ - turns_[cycle_first_].frame;
      seen_.clear();
      return from_cycle(frame);
    }
    turns_.push_back({frame_, now_});
  }
  return now_;
}

// The last turn of the cycle at or before the frame's place in it, moved on to that place.
Phaser SweepTrack::from_cycle(uint64_t frame) const {
  const uint64_t first = turns_[cycle_first_].frame;
  const uint64_t place = frame < first + period_ ? frame : first + (frame - first) % period_;
  auto turn =
      std::upper_bound(turns_.begin(), turns_.end(), place, [](uint64_t f, const Turn& t) { return f < t.frame; });
  --turn;  // turns_[cycle_first_] is at or before `place`
  Phaser state = turn->state;
  phaser_advance_sweep(state, place - turn->frame);
  return state;
}
