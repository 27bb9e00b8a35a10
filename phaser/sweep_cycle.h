// How long the sweep really takes to go from its bottom to its top and back.
// The per-frame factor is a float (the module's record keeps it so), so the
// true cycle differs from 1 / rate, most at slow rates, narrow ranges and high
// output rates; where the factor rounds to 1 the sweep does not move at all.
// The sweep depends on no sample: it is followed here turn by turn, exactly as
// processing moves it, until its state just after a turn repeats (Brent's cycle
// finding: nothing stored, no allocation); the cycle is then the exact mean
// over that repeat. A repeat that would take more than a budget of frames to
// find is not waited for: the mean over the whole cycles followed by then
// (at least one) is as good to within a frame or two a cycle.
#pragma once
#include <cstdint>

#include "phaser/phaser_core.h"

struct PhaserSweepCycle {
  bool moves;      // false where the sweep stands still: an unusable rate, or a factor of 1
  double frames;   // frames of one full cycle (a mean, see above); 0 when it stands still
  double seconds;  // the same at the output rate
};

namespace phaser_sweep_cycle_detail {

// The state the sweep is in just after a turn: all that decides its future.
struct TurnState {
  float pos, step;
  bool operator==(const TurnState&) const = default;
};

inline TurnState turn_state(const Phaser& p) { return {p.sweep_pos, p.sweep_step}; }

// Frames followed before the search for a repeat gives way to the mean:
// about 20 ms of this machine's time.
inline constexpr uint64_t frame_budget = uint64_t{1} << 24;

}  // namespace phaser_sweep_cycle_detail

// The true cycle of the sweep of `settings` (its parameters; its sweep state is
// not read) at `output_rate`.
inline PhaserSweepCycle phaser_sweep_cycle(const Phaser& settings, double output_rate) {
  using namespace phaser_sweep_cycle_detail;
  Phaser p = settings;
  phaser_derive_sweep(p, output_rate);
  if (!phaser_rate_usable(output_rate) || p.sweep_factor == 1.0f) return {false, 0.0, 0.0};
  auto next_turn = [&p] { return phaser_sweep_to_turn(p, UINT64_MAX); };
  next_turn();  // from the bottom, where every derivation starts it, to the first turn
  // Brent: the tortoise waits at a turn while the hare runs on, for twice as
  // long each time it has to move up. Whole cycles since the first turn are
  // kept for the mean.
  TurnState tortoise = turn_state(p);
  uint64_t power = 1, length = 1, since_tortoise = next_turn();
  uint64_t turns = 1, followed = since_tortoise, whole_cycles = 0, whole_cycles_frames = 0;
  while (!(turn_state(p) == tortoise)) {
    if (turns % 2 == 0) {
      whole_cycles = turns / 2;
      whole_cycles_frames = followed;
    }
    if (followed > frame_budget && whole_cycles > 0) {
      const double cycle = static_cast<double>(whole_cycles_frames) / static_cast<double>(whole_cycles);
      return {true, cycle, cycle / output_rate};
    }
    if (length == power) {
      tortoise = turn_state(p);
      power *= 2;
      length = 0;
      since_tortoise = 0;
    }
    const uint64_t frames = next_turn();
    since_tortoise += frames;
    followed += frames;
    ++length;
    ++turns;
  }
  // `length` turns, two to a cycle, took `since_tortoise` frames.
  const double cycle = 2.0 * static_cast<double>(since_tortoise) / static_cast<double>(length);
  return {true, cycle, cycle / output_rate};
}
