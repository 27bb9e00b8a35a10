// One block of float audio (full scale 1.0) through a phaser, as every float
// front end runs it: the plug-ins, the page's export and its native benchmark.
// The samples are mapped into the 32-bit domain (sample_domain.h), the results
// cleared, the chain run (or the dry pass at an unusable output rate), and the
// results mapped back: one routine, so that the same float input gives the same
// bits in each of them.
//
// It also recovers a chain that has blown up. A sweep that leaps across the
// band (at output rates of a few hundred frames a second and below) can make
// the chain run away, feedback 1 most of all: its results first wrap around
// the 32-bit domain, then, past 2^63, add nothing, and once its memories are
// no longer finite it never comes back. The module keeps that behaviour, but a
// plug-in in a host runs for hours without being reset. So a chain whose
// memories have left the range that any audible chain stays in is cleared at
// the start of the next block, and sound comes back within one block. Outputs
// are always finite: every result is a 32-bit value.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "phaser/phaser_core.h"
#include "phaser/sample_domain.h"

// Where a block works, owned by the caller apart from the samples: room for
// `frames` values per channel in each (interleaved for a shared stereo chain,
// one channel after the other in dual mono).
struct PhaserBlockScratch {
  int32_t* merged;   // the input as 32-bit values
  int32_t* results;  // what the chain adds its results into
};

// The magnitude from which a stage memory counts as blown up: 2^40, 2^18 times
// full scale. A stable chain stays below 2^31 (the largest gain, 308, times the
// input limit); feedback 1 on a steady offset climbs past 2^31, wrapping its
// results as the module does, for seconds before it gets here.
inline constexpr float phaser_blown_memory = 0x1p40f;

// Whether a stage memory is blown up, or not a number.
inline bool phaser_chain_blown(const Phaser& phaser) {
  for (const AllpassStage& stage : phaser.stages)
    if (!(std::fabs(stage.prev_in) < phaser_blown_memory && std::fabs(stage.prev_out) < phaser_blown_memory))
      return true;
  return false;
}

namespace phaser_float_block_detail {

// Clears the memories of a blown-up chain; whether it had to.
inline bool recover(Phaser& phaser) {
  if (!phaser_chain_blown(phaser)) return false;
  phaser_clear_memories(phaser);
  return true;
}

// The chain over `count` merged values into cleared results, or the dry pass.
inline void run_chain(Phaser& phaser, double output_rate, bool stereo, const int32_t* merged, int32_t* results,
                      size_t count) {
  for (size_t k = 0; k < count; ++k) results[k] = 0;
  if (phaser_rate_usable(output_rate))
    phaser_process(phaser, merged, results, static_cast<int32_t>(count), stereo);
  else
    phaser_pass_dry(merged, results, static_cast<int32_t>(count));
}

}  // namespace phaser_float_block_detail

// Runs `frames` frames from `in` to `out` (one channel at index 0, or left and
// right through the one chain) through the phaser at `output_rate`. `out` may
// be `in`, either channel: every input is read before any output is written.
// Returns whether it first had to clear the memories of a chain that blew up.
inline bool phaser_run_float_block(Phaser& phaser, double output_rate, bool stereo, const float* const in[2],
                                   float* const out[2], size_t frames, PhaserBlockScratch scratch) {
  using namespace phaser_float_block_detail;
  const bool recovered = recover(phaser);
  if (stereo)
    build_values_interleaved(in[0], in[1], scratch.merged, frames);
  else
    build_values(in[0], scratch.merged, frames);
  run_chain(phaser, output_rate, stereo, scratch.merged, scratch.results, stereo ? 2 * frames : frames);
  if (stereo)
    float_samples_deinterleaved(scratch.results, out[0], out[1], frames);
  else
    float_samples(scratch.results, out[0], frames);
  return recovered;
}

// The same for a left and right pair each through a chain of its own
// (`chains[0]` left): each channel exactly what the one-channel block gives for
// it alone. Returns how many of the two chains it had to clear.
inline int phaser_run_float_block_dual_mono(Phaser chains[2], double output_rate, const float* const in[2],
                                            float* const out[2], size_t frames, PhaserBlockScratch scratch) {
  using namespace phaser_float_block_detail;
  const int recovered = int{recover(chains[0])} + int{recover(chains[1])};
  for (int c = 0; c < 2; ++c) build_values(in[c], scratch.merged + c * frames, frames);
  for (int c = 0; c < 2; ++c)
    run_chain(chains[c], output_rate, false, scratch.merged + c * frames, scratch.results + c * frames, frames);
  for (int c = 0; c < 2; ++c) float_samples(scratch.results + c * frames, out[c], frames);
  return recovered;
}
