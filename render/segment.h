// What the exact parallel render keeps of each segment and decides for its
// workers: the chain's memories, a segment's input, runs and state, and a
// worker's next step. Only exact_render.cpp includes it.
#pragma once
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "render/exact_render.h"

namespace exact_render_parts {

// The chain's memories: what a segment's output depends on besides its sweep and input.
using Memories = std::array<AllpassStage, 4>;
static_assert(sizeof(Memories) == 32, "eight floats");

inline bool same(const Memories& a, const Memories& b) { return std::memcmp(a.data(), b.data(), sizeof a) == 0; }

inline Memories memories_of(const Phaser& p) {
  Memories m;
  std::copy(std::begin(p.stages), std::end(p.stages), m.begin());
  return m;
}

inline void set_memories(Phaser& p, const Memories& m) { std::copy(m.begin(), m.end(), std::begin(p.stages)); }

// A stretch of the stream's samples in the source's layout. A run decodes them
// a checkpoint span at a time into a buffer of its own, which stays in the
// core's cache; the segment holds no second, decoded copy.
struct SegmentInput {
  uint64_t first = 0;                    // frame of the stream
  const unsigned char* bytes = nullptr;  // `frames` frames in the source's layout; none yet when read at positions
  std::vector<unsigned char> held;       // what `bytes` points to, when read rather than in memory
  size_t frames = 0;
};

// One complete run of a segment: the memories it started from at the segment's
// first frame, its output, its memories after each checkpoint span and at the end.
struct Run {
  Memories start{}, end{};
  std::vector<Memories> checkpoints;
  std::vector<int32_t> output;
};

// Where a segment is on its way from read to written. Only forward, in this order.
enum class SegmentState {
  Open,       // no worker on it; its latest run, if any, not known to be right
  Running,    // a worker runs it (again, when it has run before)
  Final,      // its latest run started from the true memories: its output is the serial one
  Finishing,  // the sink prepares it on a thread
  Finished,   // ready for the ordered write
};

// The run a worker is doing on a Running segment, as far as others may know it.
struct Work {
  bool speculative = false;  // from zero memories with a lead-in
  bool start_known = false;  // its memories at the segment's first frame are known (after any lead-in)
  Memories start{};
};

struct Segment {
  uint64_t index = 0;
  uint32_t frames = 0;
  SegmentInput input;
  SegmentInput lead;   // the frames just before the first, for the speculative lead-in
  Phaser at_start{};   // the serial render's sweep state at the first frame
  Phaser at_lead{};    // and at the first frame of the longest lead-in
  Phaser at_first_lead{};  // and of the lead-in speculation starts with
  SegmentState state = SegmentState::Open;
  Run run;             // the latest complete run; changed only by the segment's one running worker
  uint32_t runs = 0;   // complete runs so far; `run` exists from the first
  Work work;
  std::atomic<bool> abort{false};  // the running run starts from memories that went stale
  std::atomic<uint32_t> spans_run{0};  // of the running run, for the frontier to weigh stopping it
  bool first_was_speculation = false;
  bool rejoined = false;  // a re-run met an earlier run at a checkpoint
  // Digital silence, lead-in and all, after sound: speculation from zero memories
  // stays at zero there, while the true memories cycle through subnormal values.
  bool silent_after_sound = false;
  InputTally tally;                 // of its input, decoded by the workers
  uint32_t spans_tallied = 0;       // its first spans, counted in `tally` once whichever run decoded them
  std::unique_ptr<SinkSlot> slot;   // the sink's, kept with the segment's buffers

  // Ready for another stretch of the stream; its buffers keep their memory.
  void reuse(uint64_t new_index) {
    index = new_index;
    frames = 0;
    input.bytes = lead.bytes = nullptr;
    input.frames = lead.frames = 0;
    state = SegmentState::Open;
    runs = 0;
    work = {};
    abort = false;
    spans_run = 0;
    first_was_speculation = rejoined = silent_after_sound = false;
    tally = {};
    spans_tallied = 0;
  }
};

// What one worker keeps between runs.
struct WorkerBuffers {
  std::vector<int32_t> input;  // the stretch being run, as 32-bit values
  std::vector<int32_t> output, lead_output;
  std::vector<Memories> checkpoints;
  std::unique_ptr<RenderSource> reader;  // its own, when the source is read at positions
  uint64_t reader_at = 0;                // the frame it reads next
};

// How the input reaches the segments.
enum class InputPath {
  InMemory,     // the source holds the whole stream: segments point into it
  InOrder,      // the reader thread reads the source in order into each segment
  AtPositions,  // each worker reads the segment it runs through a source of its own
};

enum class Outcome { Finished, Rejoined, Aborted };

// The serial render's sweep state at a segment's first frame and at the first
// frames of its longest lead-in and of the lead-in speculation starts with.
struct Cut {
  Phaser at_lead{}, at_first_lead{}, at_start{};
};

// What a worker is to do next: pick() decides it, the worker's loop carries it out.
enum class Action {
  Run,            // run `segment`
  Finish,         // let the sink prepare final `segment`
  AwaitFrontier,  // wait for the run in the frontier's way to end or show where it started
  Idle,           // nothing to do until something changes
  Done,           // every segment is final
};
struct Decision {
  Action action = Action::Idle;
  Segment* segment = nullptr;
  bool speculative = false;  // from zero memories with a lead-in of lead_frames; otherwise from `start`
  bool at_frontier = false;  // for the frontier: not counted as speculation
  Memories start{};
  uint32_t lead_frames = 0;
};

// A run in progress on one of a worker's lanes: the decision it carries out,
// its phaser, and the stretch it is in. A worker steps all its lanes together
// (phaser_process_lanes), a stretch at a time; what a stretch's end means (a
// lead-in's memories to make known, a checkpoint to compare, the run's end) is
// decided between steps.
struct LaneRun {
  enum class Phase { Idle, Starting, LeadIn, Span };
  Phase phase = Phase::Idle;
  Decision decision;
  Phaser phaser{};
  WorkerBuffers buffers;
  bool compare = false;  // a re-run over an earlier run: stops where the two meet
  size_t span = 0;       // the checkpoint span it is in
  const int32_t* in = nullptr;  // the stretch's values not yet run
  int32_t* out = nullptr;       // and where their results go
  uint32_t left = 0;            // frames of the stretch not yet run
  uint32_t lead_left = 0;       // frames of the lead-in beyond the stretch
  size_t lead_next = 0;         // the lead-in's next stretch: its first frame within the lead input held
  Memories start{}, end{};
  bool start_found = false;  // the lead-in just ended: its memories are to be made known
  bool ended = false;        // the run is over: `outcome` says how
  Outcome outcome = Outcome::Finished;
  size_t rejoined_at = 0;

  bool running() const { return phase != Phase::Idle; }
};

}  // namespace exact_render_parts
