// Rendering one stream on many cores with output identical to the serial render.
//
// The chain's memories forget: from different memories, the same input drives
// the four stages into bit-identical memories after a while. The sweep does not
// depend on the signal at all. So the stream is cut into segments, and each is
// first run speculatively from zero memories, starting a lead-in before its first
// frame with the sweep state that the serial render has there. A segment's output
// is a function of its memories at its first frame, its sweep state and its input
// alone, so a run whose memories at the segment's first frame equal, bit for bit,
// those at which the previous segment truly ended is exactly the serial output.
// Where they differ, the segment is run again from the memories the previous
// segment ended with, until the new run meets the old one at a checkpoint (from
// there on the two are identical) or to its end. Such re-runs go on in parallel
// rounds ahead of the frontier (the first segment not yet known to be right), so a
// slow-forgetting setting costs rounds rather than a serial pass; the frontier
// itself always goes on at once, so the worst case is the serial render's pace.
#pragma once
#include <cstdint>
#include <string>

#include "filter_session.h"
#include "phaser/phaser_core.h"
#include "render.h"
#include "sample_streams.h"

struct ParallelSettings {
  unsigned jobs = 2;                // worker threads
  uint32_t segment_frames = 0;      // 0: chosen from the stream's length and the jobs
  uint32_t lead_in_frames = 32768;  // at most the segment length
  // Speculation starts with lead-ins this long and doubles them, up to
  // lead_in_frames, each time a speculative run proves wrong.
  uint32_t first_lead_in_frames = 16384;
  uint32_t checkpoint_frames = 0;   // 0: chosen from the segment length
  // For testing: every segment but the first is run speculatively before the
  // frontier takes it, and nothing is re-run ahead of the frontier, so that the
  // counts follow from the signal alone, not from which thread came first.
  bool speculate_every_segment = false;
};

// What the scheme did, for --verbose and the tests.
struct ParallelCounts {
  uint64_t segments = 0;
  uint64_t accepted = 0;    // the speculative run was right at once
  uint64_t direct = 0;      // first run from the true memories (the first segment, or the frontier came first)
  uint64_t recomputed = 0;  // needed one run or more after the speculative one
  uint64_t rejoined = 0;    // re-runs that met the previous run at a checkpoint and stopped there
  uint64_t runs = 0;        // runs completed, speculative ones included
  uint64_t aborted = 0;     // runs dropped because the memories they started from went stale
  uint64_t silent = 0;      // digital silence after sound, left to the frontier: speculation cannot come right
  uint64_t input_clipped = 0, input_not_a_number = 0;  // input converted by the threads: beyond the input limit, NaN
  uint32_t most_runs = 0;                              // the most runs one segment needed: the rounds
  uint32_t segment_frames = 0, lead_in_frames = 0, checkpoint_frames = 0;
  uint32_t longest_lead_in_frames = 0;  // what the lead-in may grow to
  unsigned jobs = 0;
};

// The number of processors this process may run on.
unsigned available_cores();

// Renders all of `source` through a phaser that starts as `start` (parameters
// set, sweep derived, memories at zero) into `sink`, with output identical to
// running it serially in one stream. Memory stays bounded whatever the length:
// a window of about 2 * jobs + 3 segments is held at once. Returns the frames
// rendered; the first failure of any thread stops them all and is rethrown.
// With `file_input` (the source's file, when the source scales its samples),
// samples are read from it as the file's bytes (plain PCM or float) or as
// integers (other integer PCM) and converted by the workers, exactly as the
// source would convert them; otherwise through the source. What the workers
// found beyond the input limit or not a number is in `counts`.
uint64_t render_parallel(SampleSource& source, InputFile* file_input, const Phaser& start, FileSink& sink,
                         const ParallelSettings& settings, Progress& progress, ParallelCounts& counts);

// The settings for `jobs` workers, with the segment, lead-in and checkpoint
// lengths taken from PHASER_RENDER_SEGMENT_FRAMES, PHASER_RENDER_LEAD_IN_FRAMES
// (then the one lead-in length throughout) and PHASER_RENDER_CHECKPOINT_FRAMES
// when set (for testing: small lengths put cuts everywhere), and
// speculate_every_segment when PHASER_RENDER_SPECULATE_EVERY_SEGMENT is 1 (for
// testing the counts). Throws ToolError on a value that is not a positive count.
ParallelSettings parallel_settings(unsigned jobs);

// The five parameters in force, as the module's voice reads them back.
struct PhaserSettings {
  float values[phaser_param_count];
};
PhaserSettings settings_in_force(FilterSession& session);

// The phaser the module's voice runs with these settings: the sweep derived at
// `rate`, the memories at zero.
Phaser phaser_at_rate(const PhaserSettings& settings, int rate);
inline Phaser phaser_in_force(FilterSession& session, int rate) {
  return phaser_at_rate(settings_in_force(session), rate);
}

// The counts in one line, for --verbose.
std::string counts_text(const ParallelCounts& counts);
