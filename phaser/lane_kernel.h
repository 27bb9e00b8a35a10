// The loop that runs several phasers side by side (phaser_lanes.h), written
// once for every vector width. Each file that includes it compiles it for one
// instruction set; the anonymous namespace keeps the copies apart, so that no
// wider copy can stand in for a narrower one at link time.
#pragma once
#include <emmintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "phaser/phaser_lanes.h"

namespace {

// What a result adds into its slot, as phaser_core adds it: rounded half to
// even (in the thread's rounding mode), the low 32 bits kept; a NaN or a
// magnitude of 2^63 or more adds nothing.
[[gnu::always_inline]] inline uint32_t lane_addend(double r) {
  if (!(std::fabs(r) < 0x1p63)) return 0;
#ifdef __x86_64__
  return static_cast<uint32_t>(_mm_cvtsd_si64(_mm_set_sd(r)));  // the instruction llrint is, without the call
#else
  return static_cast<uint32_t>(static_cast<uint64_t>(std::llrint(r)));
#endif
}

// A vector from W doubles in memory.
template <class Doubles>
[[gnu::always_inline]] inline Doubles load_lanes(const double* values) {
  Doubles v;
  std::memcpy(&v, values, sizeof v);
  return v;
}

// The scalar chain's arithmetic (phaser_core.cpp), element by element: the same
// operations in the same order, each element rounded where the scalar code
// rounds. Packed double arithmetic and conversions round as their scalar forms
// do, and nothing here may be contracted or reordered (the build forbids both).
// Values come in and results go out through small arrays, so that the vectors
// stay in registers for the whole loop.
template <class Lanes, bool Stereo>
[[gnu::always_inline]] inline void run_lanes(const PhaserLane* lanes, unsigned count, int32_t frames) {
  constexpr unsigned W = Lanes::width;
  using vd = typename Lanes::Doubles;

  // Every lane's state, element l of each array; lanes beyond `count` run a
  // still, silent phaser whose results go nowhere.
  enum { In1, Out1, In2, Out2, In3, Out3, In4, Out4 };
  enum { Feedback = Out4 + 1, Wet, Dry, Pos, Step, Low, High, Rising, Falling, Fields };
  alignas(64) double state[Fields][W] = {};
  const int32_t* merged[W];
  int32_t* dest[W];
  for (unsigned l = 0; l < W; ++l) {
    const bool used = l < count;
    const Phaser& p = *lanes[used ? l : 0].phaser;
    merged[l] = lanes[used ? l : 0].merged;
    dest[l] = lanes[used ? l : 0].dest;
    if (!used) {
      state[Pos][l] = state[Low][l] = state[High][l] = 0.5;
      state[Step][l] = state[Rising][l] = state[Falling][l] = state[Dry][l] = 1.0;
      continue;
    }
    for (unsigned stage = 0; stage < 4; ++stage) {
      state[In1 + 2 * stage][l] = p.stages[stage].prev_in;
      state[Out1 + 2 * stage][l] = p.stages[stage].prev_out;
    }
    state[Feedback][l] = p.feedback;
    state[Wet][l] = p.mix;
    state[Dry][l] = static_cast<float>(1.0 - state[Wet][l]);
    state[Pos][l] = p.sweep_pos, state[Step][l] = p.sweep_step;
    state[Low][l] = p.sweep_min, state[High][l] = p.sweep_max;
    state[Rising][l] = p.sweep_factor;
    state[Falling][l] = phaser_falling_step(p);
  }
  vd in1 = load_lanes<vd>(state[In1]), out1 = load_lanes<vd>(state[Out1]), in2 = load_lanes<vd>(state[In2]),
     out2 = load_lanes<vd>(state[Out2]);
  vd in3 = load_lanes<vd>(state[In3]), out3 = load_lanes<vd>(state[Out3]), in4 = load_lanes<vd>(state[In4]),
     out4 = load_lanes<vd>(state[Out4]);
  const vd feedback = load_lanes<vd>(state[Feedback]), wet = load_lanes<vd>(state[Wet]),
           dry = load_lanes<vd>(state[Dry]);
  const vd low = load_lanes<vd>(state[Low]), high = load_lanes<vd>(state[High]), rising = load_lanes<vd>(state[Rising]),
           falling = load_lanes<vd>(state[Falling]);
  vd pos = load_lanes<vd>(state[Pos]), step = load_lanes<vd>(state[Step]);

  // The loop runs the chain on one block of frames while it gathers the next
  // block's values into lane order and adds the previous block's results into
  // their slots: that work does not wait on the chain, and stays out of its
  // way.
  constexpr int32_t channels = Stereo ? 2 : 1;
  constexpr int32_t block_frames = 32, block_values = block_frames * channels;
  alignas(64) double values[2][block_values][W], results[2][block_values][W];
  const auto gather = [&](double(*into)[W], int32_t first, int32_t j) {
    for (unsigned l = 0; l < W; ++l) into[j][l] = merged[l][first + j];
  };
  const auto scatter = [&](double(*from)[W], int32_t first, int32_t j) {
    for (unsigned l = 0; l < count && l < W; ++l)
      dest[l][first + j] = static_cast<int32_t>(static_cast<uint32_t>(dest[l][first + j]) + lane_addend(from[j][l]));
  };
  const auto frames_of_block = [&](int32_t first_frame) {
    return first_frame < frames ? (frames - first_frame < block_frames ? frames - first_frame : block_frames) : 0;
  };

  int32_t done_values = 0;  // of the block before, whose results are still to be added
  for (int32_t j = 0; j < frames_of_block(0) * channels; ++j) gather(values[0], 0, j);
  for (int32_t first_frame = 0, b = 0; first_frame < frames; first_frame += block_frames, b ^= 1) {
    const int32_t first = first_frame * channels;
    const int32_t now_values = frames_of_block(first_frame) * channels;
    const int32_t next_values = frames_of_block(first_frame + block_frames) * channels;
    for (int32_t f = 0; f < now_values / channels; ++f) {
      const vd a = Lanes::to_float((1.0 - pos) / (1.0 + pos));
      for (int32_t c = 0; c < channels; ++c) {
        const int32_t j = f * channels + c;
        const vd x = load_lanes<vd>(values[b][j]);
        const vd s = x + feedback * out4;
        const vd y1 = a * (s + out1) - in1;
        in1 = Lanes::to_float(s);
        out1 = Lanes::to_float(y1);
        const vd y2 = a * (out1 + out2) - in2;
        in2 = out1;
        out2 = Lanes::to_float(y2);
        const vd y3 = a * (out2 + out3) - in3;
        in3 = out2;
        out3 = Lanes::to_float(y3);
        const vd y4 = a * (out3 + out4) - in4;
        in4 = out3;
        out4 = Lanes::to_float(y4);
        const vd r = x * dry + wet * out4;
        std::memcpy(results[b][j], &r, sizeof r);
        if (j < next_values) gather(values[b ^ 1], first + now_values, j);
        if (j < done_values) scatter(results[b ^ 1], first - block_values, j);
      }
      const vd next = step * pos;
      pos = Lanes::to_float(next);
      step = next > high ? falling : (next >= low ? step : rising);
    }
    for (int32_t j = now_values; j < done_values; ++j) scatter(results[b ^ 1], first - block_values, j);
    done_values = now_values;
    if (first_frame + block_frames >= frames)
      for (int32_t j = 0; j < now_values; ++j) scatter(results[b], first, j);
  }

  const vd end[] = {in1, out1, in2, out2, in3, out3, in4, out4, pos, step};
  alignas(64) double ends[10][W];
  std::memcpy(ends, end, sizeof ends);
  for (unsigned l = 0; l < count && l < W; ++l) {
    Phaser& p = *lanes[l].phaser;
    for (unsigned stage = 0; stage < 4; ++stage)
      p.stages[stage] =
          AllpassStage{static_cast<float>(ends[2 * stage][l]), static_cast<float>(ends[2 * stage + 1][l])};
    p.sweep_pos = static_cast<float>(ends[8][l]);
    p.sweep_step = static_cast<float>(ends[9][l]);
  }
}

// Runs lanes of one width, mono or stereo: the entry each instruction set's
// file defines.
template <class Lanes>
[[gnu::always_inline]] inline void run_lanes_of(const PhaserLane* lanes, unsigned count, int32_t frames, bool stereo) {
  stereo ? run_lanes<Lanes, true>(lanes, count, frames) : run_lanes<Lanes, false>(lanes, count, frames);
}

}  // namespace
