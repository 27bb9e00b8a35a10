// Every number and rule by which the exact parallel render spreads its work.
//
// What a change here can break, and what it cannot:
// - The output, never. A segment becomes final only when the run that made it
//   started from memories bit-identical to those the previous segment truly
//   ended with, and a re-run stops early only at a checkpoint where its memories
//   equal the earlier run's, from which the rest is the same arithmetic on the
//   same values. No length, count or rule below enters that test.
// - Speed: too short a lead-in and most speculative runs come out wrong and are
//   run again; too long and every segment pays for it; too few segments per job
//   and cores idle at the end; sparse checkpoints make re-runs go on longer
//   before they can rejoin; a small window starves the workers.
// - Liveness: the frontier (the first segment not yet final) must always be
//   able to go on. It can as long as the window holds at least one segment and
//   the frontier is never left waiting on a run that will not end; the engine
//   keeps both (either window is at least 2 whatever is set here, and a run
//   in the way of the frontier is told to stop at its next checkpoint). Keep
//   any new rule to "may only skip or delay speculation", never "may hold back
//   the frontier".
#pragma once
#include <algorithm>
#include <cstdint>

// Every field sets speed, and through the window liveness, never a bit of the output.
struct SchedulePolicy {
  // ---- lanes: runs one worker carries side by side in vector registers (the
  // chain waits on itself, so a core has room for several); the processor's
  // vector width caps it. Every lane takes a segment, so the segments' length
  // follows the runners (jobs times lanes), not the jobs alone.
  unsigned lanes_per_job = 4;

  // ---- workers: a render of few segments per job starts only those it keeps
  // busy. Runs side by side go at the pace of the vector call they share: up
  // to this many at about one run's pace (two lanes: 22.2 ns a value each
  // against 21.8 alone), more at a wide vector's (four: 28.8 ns). Where the
  // jobs cannot give every run beside the frontier's a call of that few, the
  // runs go at the wide pace whichever worker carries them, and workers beyond
  // those that carry them full only start, wait and take the cores' time.
  unsigned lone_pace_lanes = 2;

  // ---- segments: the units of work, cut at fixed frames of the stream
  // 0: from the stream's length, segments_per_job per runner, within the bounds.
  uint32_t segment_frames = 0;
  uint32_t segments_per_job = 2;
  uint32_t least_segment_frames = 1u << 16;
  uint32_t most_segment_frames = 1u << 16;  // also the length when the stream's is not known
  // A render that starts hopeless (below) runs nearly all at the frontier's
  // pace, and every cut costs the frontier a hand-over: longer segments.
  uint32_t hopeless_segment_frames = 1u << 18;

  // ---- lead-ins: a speculative run starts this far before its segment, from zero memories
  uint32_t first_lead_in_frames = 16384;  // to begin with
  uint32_t lead_in_frames = 32768;        // the longest: it doubles up to this when speculation keeps proving wrong
  // Segments in a row whose speculation proved wrong before the lead-in doubles:
  // one such segment costs a short re-run to a checkpoint, while a longer lead-in
  // costs every segment after it.
  unsigned lead_in_misses = 4;

  // ---- checkpoints: where a re-run compares its memories with the earlier run's
  // 0: the segment's length over checkpoints_per_segment, within the bounds.
  uint32_t checkpoint_frames = 0;
  uint32_t checkpoints_per_segment = 32;
  uint32_t least_checkpoint_frames = 16;
  uint32_t most_checkpoint_frames = 4096;

  // ---- the window: segments held at once (read, running, final, being written):
  // window_per_job per worker and window_extra: a worker's lanes and the
  // segments that wait for the frontier and the writer (with 3 per worker the
  // lanes ran half empty while the writer was the render's limit). Memory stays
  // bounded while a slow sink holds final segments back.
  unsigned window_per_job = 7;
  unsigned window_extra = 3;
  // While speculation is down to one probe: the frontier's segment, the probe's
  // two ahead of it, one being read.
  unsigned probing_window = 4;
  unsigned probe_distance = 2;  // a probe starts this many segments past the frontier

  // ---- a wrong speculation at the frontier: stopped, and the segment run again
  // from the true memories in full, while less than this share of its spans is
  // done; past it, let finish, so that a re-run rejoins it within a checkpoint
  // or two (the frontier then waits the rest of the run, at the lanes' pace).
  float finish_wrong_runs_after = 0.4f;

  // ---- finishing: how long the writer, with nothing else to write, leaves a
  // final segment's finish (the sink's converting, encoding) to a worker that
  // waits for work before it does it itself; with none waiting it does it at
  // once (the workers would come to it only between stretches). Its own time
  // is the render's, the workers' is spread over the cores.
  unsigned writer_patience_us = 1000;

  // ---- the "hopeless" rule: when the chain does not forget (feedback near 1,
  // digital silence after sound), speculation cannot come right and would only
  // take cores from the frontier; then one run at a time probes ahead, and a
  // probe that comes right opens speculation up again.
  unsigned hopeless_limit = 3;        // segments in a row that only a full recomputation made right
  float hopeless_feedback = 0.99f;    // from this feedback up, the render starts hopeless

  // For testing: every segment but the first is run speculatively before the
  // frontier takes it, and nothing is re-run ahead of the frontier, so that the
  // counts follow from the signal alone, not from which thread came first.
  bool speculate_every_segment = false;

  // ---- the numbers in force for one render, derived from the above

  // `total` frames (negative or 0 when not known) on `runners` lanes in all, cut
  // at multiples of `multiple` frames; `hopeless`: the render starts hopeless.
  uint32_t segment_length(int64_t total, unsigned runners, uint32_t multiple = 1, bool hopeless = false) const {
    uint64_t length = segment_frames;
    if (length == 0 && hopeless) {
      length = std::max(least_segment_frames, hopeless_segment_frames);
    } else if (length == 0) {
      const uint64_t parts = uint64_t{segments_per_job} * std::max(1u, runners);
      const uint64_t wanted = total > 0 ? (static_cast<uint64_t>(total) + parts - 1) / std::max<uint64_t>(1, parts)
                                        : most_segment_frames;
      length = std::clamp<uint64_t>(wanted, least_segment_frames, std::max(least_segment_frames, most_segment_frames));
    }
    multiple = std::max(1u, multiple);
    length = std::max<uint64_t>(multiple, (length + multiple - 1) / multiple * multiple);
    return static_cast<uint32_t>(std::min<uint64_t>(length, UINT32_MAX / multiple * multiple));
  }
  uint32_t longest_lead_in(uint32_t segment) const { return std::min(lead_in_frames, segment); }
  uint32_t first_lead_in(uint32_t segment) const {
    const uint32_t longest = longest_lead_in(segment);
    return std::clamp(first_lead_in_frames, std::min(longest, 1u), longest);
  }
  uint32_t checkpoint_length(uint32_t segment) const {
    if (checkpoint_frames != 0) return checkpoint_frames;
    return std::clamp<uint32_t>(segment / std::max(1u, checkpoints_per_segment), least_checkpoint_frames,
                                most_checkpoint_frames);
  }
  // Lanes per worker with `width` lanes to a vector call: at least 1.
  unsigned lanes(unsigned width) const { return std::max(1u, std::min(lanes_per_job, width)); }
  // For `jobs` workers on segments of `segment` frames: segments longer than the
  // usual most hold as much memory in fewer of them.
  unsigned window(unsigned jobs, uint32_t segment) const {
    const uint64_t count = uint64_t{window_per_job} * jobs + window_extra;
    const uint64_t held = segment > most_segment_frames ? count * most_segment_frames / segment : count;
    return static_cast<unsigned>(std::clamp<uint64_t>(held, 2, UINT32_MAX));
  }
  unsigned window_while_probing() const { return std::max(2u, probing_window); }
  // Workers to start of `jobs` for `segments` segments (0: not known) with
  // `lanes` runs to a worker: one for the frontier, and for the runs beside it
  // as many as carry them full where they must go at the wide pace.
  unsigned workers(unsigned jobs, uint64_t segments, unsigned lanes) const {
    jobs = std::max(1u, jobs);
    if (segments == 0 || jobs == 1) return jobs;
    if (segments == 1) return 1;
    const uint64_t beside = segments - 1;
    if (beside <= uint64_t{lone_pace_lanes} * (jobs - 1)) return jobs;
    const uint64_t carrying = (beside + std::max(1u, lanes) - 1) / std::max(1u, lanes);
    return static_cast<unsigned>(std::min<uint64_t>(jobs, 1 + carrying));
  }
};
