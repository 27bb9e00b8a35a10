// The scheme of the exact parallel render.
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
//
// Threads: a sweep thread finds the sweep states at the cuts; a reader reads the
// segments in order into a window; workers run, re-run and finish segments; the
// calling thread writes final segments in order and frees them for the reader.
// All shared state is under one mutex; a change is announced on one of two
// condition variables, the workers' or that of the sweep thread, the reader and
// the writer, as it may concern them. A run goes on outside the mutex on a
// segment that only its worker touches until the run ends.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "phaser/phaser_lanes.h"
#include "render/exact_render.h"
#include "render/first_failure.h"
#include "render/segment.h"
#include "render/sweep_track.h"

namespace {

using namespace exact_render_parts;

// Looks no further than the first byte of sound: a segment of sound is told at
// once, without the reader touching (and faulting in) the rest of its input,
// which the workers read anyway; only silence is read to its end.
bool all_zero(const unsigned char* bytes, size_t count) {
  return count == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, count - 1) == 0);
}

// Up to `frames` frames of `frame_bytes` each from `source` into `into`, read
// on until they are all there or the source ends; returns the frames read.
size_t read_frames(RenderSource& source, unsigned char* into, size_t frames, size_t frame_bytes) {
  size_t got = 0;
  for (size_t n = 1; got < frames && n != 0; got += n) n = source.read(into + got * frame_bytes, frames - got);
  return got;
}

// One render of a source into a sink: built, rendered once, dropped. Holds the
// window of segments and every thread's shared state under one mutex.
class Engine {
 public:
  Engine(RenderSource& source, RenderSink& sink, const Phaser& start, unsigned jobs, const SchedulePolicy& policy)
      : source_(source),
        sink_(sink),
        start_(start),
        policy_(policy),
        layout_(source.layout()),
        memory_(static_cast<const unsigned char*>(source.in_memory())),
        channels_(static_cast<size_t>(source.channels())),
        frame_bytes_(layout_.frame_bytes(source.channels())),
        jobs_(std::max(1u, jobs)),
        lanes_(policy.lanes(phaser_lane_width())),
        write_values_(sink.writes_values()) {
    if (memory_ != nullptr)
      input_path_ = InputPath::InMemory;
    else if (source.frames() >= 0 && source.open_at(0) != nullptr)
      input_path_ = InputPath::AtPositions;
    const bool starts_hopeless = start.feedback >= policy.hopeless_feedback;
    segment_frames_ = policy.segment_length(source.frames(), runners(), sink.frame_multiple(), starts_hopeless);
    lead_frames_ = policy.longest_lead_in(segment_frames_);
    lead_now_ = first_lead_frames_ = policy.first_lead_in(segment_frames_);
    checkpoint_frames_ = policy.checkpoint_length(segment_frames_);
    window_ = policy.window(jobs_, segment_frames_);
    counts_.segment_frames = segment_frames_;
    counts_.lead_in_frames = lead_now_;
    counts_.checkpoint_frames = checkpoint_frames_;
    counts_.longest_lead_in_frames = lead_frames_;
    const uint64_t segments = segments_in_length();
    // One segment at most, whose input is pointed at or read at its place: no
    // step waits on another but in order, the calling thread takes them all.
    alone_ = source.frames() >= 0 && segments <= 1 && input_path_ != InputPath::InOrder;
    counts_.jobs = alone_ ? 1 : policy.workers(jobs_, segments, lanes_);
    if (start.feedback >= policy.hopeless_feedback) hopeless_ = policy.hopeless_limit;
  }

  RenderCounts render() {
    const auto stop_all = [&] {
      std::lock_guard lock(mutex_);
      stop_ = true;
      announce_all();
    };
    if (alone_) return render_alone(stop_all);
    std::vector<std::thread> threads;
    // A thread the system will not start stops those it did, like any failure.
    failure_.guarded(
        [&] {
          // The reader first: the first segment's cut is there, and its run waits for nothing else.
          threads.emplace_back([&] { failure_.guarded([&] { read_all(); }, stop_all); });
          threads.emplace_back([&] { failure_.guarded([&] { sweep_all(); }, stop_all); });
          for (unsigned i = 0; i < counts_.jobs; ++i)
            threads.emplace_back([&] { failure_.guarded([&] { work(); }, stop_all); });
          write_all();
        },
        stop_all);
    for (std::thread& thread : threads) thread.join();
    return rendered();
  }

 private:
  // A short render's steps one after another on the calling thread, where the
  // reader, the sweep thread and a worker cost more to start and hand over
  // between than the run itself: the sweep makes the one cut past the end, the
  // reader reads the segment and finds the end there, the worker runs and
  // finishes it, the writer writes it; each finds done what it would wait for.
  template <typename Stop>
  RenderCounts render_alone(const Stop& stop_all) {
    failure_.guarded(
        [&] {
          sweep_all();
          read_all();
          work();
          write_all();
        },
        stop_all);
    return rendered();
  }

  RenderCounts rendered() {
    failure_.rethrow();
    std::copy(truth_.begin(), truth_.end(), std::begin(counts_.end_memories));
    return counts_;
  }

  Segment& segment(uint64_t index) const { return *window_segments_[index - base_]; }
  uint64_t window_end() const { return base_ + window_segments_.size(); }
  bool probing() const { return speculation_limit() < runners(); }
  // While the chain does not forget, one run at a time probes ahead, so as not
  // to take cores from the frontier.
  unsigned speculation_limit() const { return hopeless_ >= policy_.hopeless_limit ? 1 : runners(); }
  unsigned runners() const { return jobs_ * lanes_; }

  // ---- the sweep states at the cuts, in order, on a thread of their own: the
  // sweep-only pass costs about as much as reading until the sweep's cycle shows

  // The source's length in frames (0 when it is not known), and its segments.
  uint64_t length_frames() const { return static_cast<uint64_t>(std::max<int64_t>(0, source_.frames())); }
  uint64_t segments_in_length() const { return (length_frames() + segment_frames_ - 1) / segment_frames_; }

  void sweep_all() {
    SweepTrack sweep(start_);
    // Where the reader stops at the stream's known length it takes a cut for
    // each segment and one more, at which it finds the end: none beyond.
    const uint64_t last = input_path_ == InputPath::InOrder ? UINT64_MAX : segments_in_length();
    for (uint64_t index = 1; index <= last; ++index) {  // the first cut is the start, made with the engine
      Cut cut;
      const uint64_t first_frame = index * segment_frames_;
      cut.at_lead = sweep.at(first_frame - lead_frames_);
      cut.at_first_lead = sweep.at(first_frame - first_lead_frames_);
      cut.at_start = sweep.at(first_frame);
      std::unique_lock lock(mutex_);
      cuts_.push_back(cut);
      if (cuts_.size() == 1) announce_flow();  // the reader may be waiting for it
      flow_changed_.wait(lock, [&] { return stop_ || reader_done_ || cuts_.size() <= window_; });
      if (stop_ || reader_done_) return;
    }
  }

  // ---- reading: segments in order, each with its sweep states and lead-in input

  // The lock is taken once a segment: to put the one read into the window and
  // take the next with its cut (workers take it all the time, and each taking
  // can keep the reader waiting).
  void read_all() {
    std::vector<unsigned char> tail;  // the last lead-in frames read so far, in the source's layout
    bool tail_silent = true, sound_before_tail = false;  // of the segment before, and of all before it
    std::unique_ptr<Segment> read;                       // for the window
    for (uint64_t index = 0;; ++index) {
      Cut cut;
      std::unique_ptr<Segment> seg = hand_over(std::move(read), cut);
      if (!seg) return;
      seg->reuse(index);
      seg->at_lead = cut.at_lead;
      seg->at_first_lead = cut.at_first_lead;
      seg->at_start = cut.at_start;
      const size_t got = read_input(*seg);
      if (got == 0) {
        std::lock_guard lock(mutex_);
        reader_done_ = true;
        total_segments_ = index;
        announce_all();
        return;
      }
      seg->frames = static_cast<uint32_t>(got);
      const bool silent = input_path_ != InputPath::AtPositions && all_zero(seg->input.bytes, got * frame_bytes_);
      seg->silent_after_sound = silent && tail_silent && sound_before_tail;
      sound_before_tail = sound_before_tail || !tail_silent;
      tail_silent = silent;
      if (index > 0) hold_lead_in(*seg, tail);  // the previous segment was whole: the lead-in lies within it
      if (input_path_ == InputPath::InOrder) {
        const size_t lead_bytes = std::min<size_t>(lead_frames_, got) * frame_bytes_;
        tail.assign(seg->input.bytes + got * frame_bytes_ - lead_bytes, seg->input.bytes + got * frame_bytes_);
      }
      read = std::move(seg);
    }
  }

  // Puts the segment `read` (if any) into the window, then, once the window has
  // room and the sweep thread the next cut, takes that cut into `cut` and returns
  // a written segment to fill again, or a new one; nothing when the render stops.
  std::unique_ptr<Segment> hand_over(std::unique_ptr<Segment> read, Cut& cut) {
    std::unique_lock lock(mutex_);
    if (read) {
      window_segments_.push_back(std::move(read));
      announce_work();
    }
    // While one probe is all the speculation, the frontier needs few segments
    // ahead; the written ones come back sooner, with their memory.
    flow_changed_.wait(lock, [&] {
      return stop_ ||
             (window_segments_.size() < (probing() ? policy_.window_while_probing() : window_) && !cuts_.empty());
    });
    if (stop_) return nullptr;
    cut = cuts_.front();
    cuts_.pop_front();
    if (cuts_.size() == window_) announce_flow();  // the sweep thread may be waiting for room
    if (spare_segments_.empty()) {
      lock.unlock();
      auto fresh = std::make_unique<Segment>();
      fresh->slot = sink_.make_slot();
      return fresh;
    }
    std::unique_ptr<Segment> seg = std::move(spare_segments_.back());
    spare_segments_.pop_back();
    return seg;
  }

  // The segment's input: pointed at in memory, read into its own buffer, or
  // left for its worker to read. Returns the frames.
  size_t read_input(Segment& seg) {
    SegmentInput& in = seg.input;
    in.first = seg.index * segment_frames_;
    if (input_path_ != InputPath::InOrder) {
      const uint64_t total = length_frames();
      in.frames = in.first < total ? static_cast<size_t>(std::min<uint64_t>(segment_frames_, total - in.first)) : 0;
      in.bytes = input_path_ == InputPath::InMemory ? memory_ + in.first * frame_bytes_ : nullptr;
      return in.frames;
    }
    in.held.resize(segment_frames_ * frame_bytes_);
    const size_t got = read_frames(source_, in.held.data(), segment_frames_, frame_bytes_);
    in.held.resize(got * frame_bytes_);
    in.bytes = in.held.data();
    in.frames = got;
    return got;
  }

  void hold_lead_in(Segment& seg, std::vector<unsigned char>& tail) {
    seg.lead.first = seg.index * segment_frames_ - lead_frames_;
    if (input_path_ != InputPath::InOrder) {
      seg.lead.frames = lead_frames_;
      seg.lead.bytes = input_path_ == InputPath::InMemory ? memory_ + seg.lead.first * frame_bytes_ : nullptr;
      return;
    }
    seg.lead.held.swap(tail);  // the reader fills the tail afresh for the next segment
    seg.lead.bytes = seg.lead.held.data();
    seg.lead.frames = seg.lead.held.size() / frame_bytes_;
  }

  // ---- writing: final segments in order, on the calling thread

  // The lock is taken once for a run of segments ready to write, not for each:
  // while the workers hold it in turn, every taking of it can keep the writer
  // waiting, and the writer's time is the render's.
  void write_all() {
    std::vector<Segment*> ready;
    size_t written = 0;  // of `ready`, not yet given back
    for (uint64_t next = 0;;) {
      {
        std::unique_lock lock(mutex_);
        give_back(written);
        ready.clear();
        written = 0;
        if (!take_ready(next, ready, lock)) return;  // stopped, or all written
      }
      for (Segment* seg : ready) {
        sink_.write(output_of(*seg), seg->slot.get());
        ++written;
        // What is written goes back to the reader when the lock is free at once.
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (lock.owns_lock()) give_back(std::exchange(written, 0));
      }
    }
  }

  // The next segment in order once it is ready to write, and those after it
  // already finished, into `ready`, `next` past them; false when the render
  // stopped or every segment is written. The lock is held.
  bool take_ready(uint64_t& next, std::vector<Segment*>& ready, std::unique_lock<std::mutex>& lock) {
    flow_changed_.wait(lock, [&] { return stop_ || frontier_ > next || (reader_done_ && next == total_segments_); });
    if (stop_ || frontier_ <= next) return false;
    Segment& seg = segment(next);
    // The next segment's finish is left for a while to a worker that waits for
    // work; with none waiting the writer, which has nothing else to write, does
    // it at once: the workers would take it only between stretches, and the
    // writer's time is the render's.
    if (idle_workers() > 0)
      flow_changed_.wait_for(lock, std::chrono::microseconds(policy_.writer_patience_us),
                             [&] { return stop_ || seg.state != SegmentState::Final; });
    if (stop_) return false;
    if (seg.state == SegmentState::Final) finish_segment(seg, lock);
    flow_changed_.wait(lock, [&] { return stop_ || seg.state == SegmentState::Finished; });
    if (stop_) return false;
    for (ready.push_back(&seg), ++next; next < frontier_ && segment(next).state == SegmentState::Finished; ++next)
      ready.push_back(&segment(next));
    return true;
  }

  // The window's first `count` segments, written, back to the reader; the lock is held.
  void give_back(size_t count) {
    if (count == 0) return;
    for (size_t i = 0; i < count; ++i) {
      Segment& seg = *window_segments_.front();
      counts_.frames += seg.frames;
      spare_output(seg.run.output);
      spare_segments_.push_back(std::move(window_segments_.front()));
      window_segments_.pop_front();
      ++base_;
    }
    announce_flow();
  }

  SegmentOutput output_of(const Segment& seg) const {
    return {.first_frame = seg.index * segment_frames_,
            .frames = seg.frames,
            .channels = static_cast<int>(channels_),
            .values = seg.run.output.empty() ? nullptr : seg.run.output.data()};
  }

  // A buffer of results no longer needed, with its touched memory, for a later
  // run; the lock is held.
  void spare_output(std::vector<int32_t>& output) {
    if (output.capacity() != 0) spare_outputs_.push_back(std::move(output));
    output = {};
  }

  // The sink's preparation of a final segment, outside the lock held in `lock`.
  // A sink that writes no values has all it needs then: the results go.
  void finish_segment(Segment& seg, std::unique_lock<std::mutex>& lock) {
    seg.state = SegmentState::Finishing;
    lock.unlock();
    sink_.finish(output_of(seg), seg.slot.get());
    lock.lock();
    seg.state = SegmentState::Finished;
    if (!write_values_) spare_output(seg.run.output);
  }

  // ---- the scheme: what is known, what to do next, and doing it

  // Marks final every segment from the frontier on whose run starts from the true memories.
  void advance_frontier() {
    while (frontier_ < window_end()) {
      Segment& seg = segment(frontier_);
      if (seg.state != SegmentState::Open || seg.runs == 0 || !same(seg.run.start, truth_)) return;
      seg.state = SegmentState::Final;
      count_final(seg);
      truth_ = seg.run.end;
      ++frontier_;
      announce_all();
    }
  }

  // What a final segment tells of the schedule: the counts, the lead-in, the hopeless rule.
  void count_final(const Segment& seg) {
    ++counts_.segments;
    if (seg.runs > 1) {
      ++counts_.recomputed;
      hopeless_ = seg.rejoined ? 0 : hopeless_ + 1;
      // The chain forgets more slowly than the lead-in allowed for, again and
      // again: longer lead-ins from now on (a short one costs a re-run to the
      // meeting point).
      if (seg.first_was_speculation && ++lead_in_misses_ >= policy_.lead_in_misses) {
        lead_in_misses_ = 0;
        lead_now_ = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{lead_now_} * 2, lead_frames_));
        counts_.lead_in_frames = std::max(counts_.lead_in_frames, lead_now_);
      }
    } else if (seg.first_was_speculation) {
      ++counts_.accepted;
      hopeless_ = 0;
      lead_in_misses_ = 0;
    } else {
      ++counts_.direct;
    }
    counts_.most_runs = std::max(counts_.most_runs, seg.runs);
    if (seg.silent_after_sound) ++counts_.silent;
    counts_.input += seg.tally;
  }

  // Runs that can no longer be of use are told to stop at their next checkpoint:
  // at the frontier one that did not start from the true memories, beyond it a
  // re-run that did not start where the previous segment's latest run ended.
  void mark_stale_runs() {
    if (frontier_ >= window_end()) return;
    Segment& f = segment(frontier_);
    if (f.state == SegmentState::Running && f.work.start_known && !same(f.work.start, truth_) &&
        !(policy_.speculate_every_segment && f.work.speculative) && !(nearly_done(f) && !probing()))
      f.abort = true;
    for (uint64_t j = frontier_ + 1; j < window_end(); ++j) {
      Segment& seg = segment(j);
      const Segment& previous = segment(j - 1);
      if (seg.state == SegmentState::Running && previous.runs > 0 && seg.work.start_known && !seg.work.speculative &&
          !same(seg.work.start, previous.run.end))
        seg.abort = true;
    }
  }

  // The most useful work now: the frontier first, then final segments for the
  // sink, then speculation in order, then re-runs from the memories at which the
  // previous segment's run ended. A worker that `may_wait` (nothing running) is
  // told to wait for a run in the frontier's way. Decides only; changes nothing.
  Decision pick(bool may_wait) const {
    const Decision nothing{.action = reader_done_ && frontier_ == total_segments_ ? Action::Done : Action::Idle};
    if (frontier_ < window_end()) {
      Segment& f = segment(frontier_);
      if (f.state == SegmentState::Open) {
        if (policy_.speculate_every_segment && frontier_ > 0 && f.runs == 0 && !f.silent_after_sound)
          return {.action = Action::Run, .segment = &f, .speculative = true, .at_frontier = true,
                  .lead_frames = lead_now_};
        return {.action = Action::Run, .segment = &f, .at_frontier = true, .start = truth_};
      }
      // Unless the run in the way is the right one (whose worker goes on with
      // the frontier), one worker waits for it rather than start a run elsewhere.
      const bool useful = f.work.start_known && same(f.work.start, truth_);
      if (!useful && !frontier_waiter_ && may_wait) return {.action = Action::AwaitFrontier};
    }
    for (uint64_t j = base_; j < frontier_; ++j)
      if (segment(j).state == SegmentState::Final) return {.action = Action::Finish, .segment = &segment(j)};
    if (speculating_ >= speculation_limit()) return nothing;
    // A probe starts where it can finish before the frontier comes.
    for (uint64_t j = frontier_ + (probing() ? policy_.probe_distance : 1); j < window_end(); ++j) {
      Segment& seg = segment(j);
      if (seg.state == SegmentState::Open && seg.runs == 0 && !seg.silent_after_sound)
        return {.action = Action::Run, .segment = &seg, .speculative = true, .lead_frames = lead_now_};
    }
    if (probing() || policy_.speculate_every_segment) return nothing;
    for (uint64_t j = frontier_ + 1; j < window_end(); ++j) {
      Segment& seg = segment(j);
      const Segment& previous = segment(j - 1);
      if (previous.runs == 0 || seg.state != SegmentState::Open || seg.silent_after_sound) continue;
      if (!same(previous.run.end, seg.run.start))
        return {.action = Action::Run, .segment = &seg, .start = previous.run.end};
    }
    return nothing;
  }

  // A worker: fills its lanes with the most useful runs, steps them all a
  // stretch at a time outside the lock, and settles what the stretches' ends
  // tell. One lane more than the policy's is kept for the frontier, so that it
  // never waits for a lane to come free.
  void work() {
    std::vector<LaneRun> lanes(lanes_ + 1);
    std::unique_lock lock(mutex_);
    while (!stop_) {
      advance_frontier();
      mark_stale_runs();
      const Fill fill = fill_lanes(lanes, lock);
      if (fill == Fill::Done) {
        // Alone, the writing comes after: the exit would free the pages as quickly.
        if (!alone_) give_back_buffers(lanes, lock);
        return;
      }
      if (fill == Fill::LookAgain) continue;
      // Stretches go on without the lock until one ends in something to make
      // known, or something changed that may give a free lane work.
      const uint64_t seen = changes_.load(std::memory_order_acquire);
      lock.unlock();
      do step_lanes(lanes);
      while (!has_news(lanes) && changes_.load(std::memory_order_acquire) == seen);
      lock.lock();
      settle_lanes(lanes);
    }
  }

  // A worker with nothing left to run hands the pages of its own buffers and of
  // the spare results back to the system, beside the writer's last writes, so
  // that the process's exit has fewer to free on its one thread (ten minutes of
  // WAV: 16 to 27 ms of exit before). Every segment is final: no run needs them.
  // The lock is held.
  void give_back_buffers(std::vector<LaneRun>& lanes, std::unique_lock<std::mutex>& lock) {
    while (!spare_outputs_.empty()) {
      std::vector<int32_t> output = std::move(spare_outputs_.back());
      spare_outputs_.pop_back();
      lock.unlock();
      give_back_pages(output.data(), output.capacity() * sizeof(int32_t));
      output = {};
      lock.lock();
    }
    lock.unlock();
    for (LaneRun& lane : lanes) {
      give_back_pages(lane.buffers.input.data(), lane.buffers.input.capacity() * sizeof(int32_t));
      give_back_pages(lane.buffers.lead_output.data(), lane.buffers.lead_output.capacity() * sizeof(int32_t));
    }
  }

  enum class Fill { Step, LookAgain, Done };

  // Takes on runs while a lane is free; Step once something runs. The frontier's
  // run goes at a lone lane's pace (lanes side by side each go slower): its
  // worker takes no other run and leaves the sink's work to others, and a
  // worker with runs leaves the frontier to one that waits, if any.
  Fill fill_lanes(std::vector<LaneRun>& lanes, std::unique_lock<std::mutex>& lock) {
    for (;;) {
      unsigned running = 0;
      bool frontier_here = false;
      for (const LaneRun& lane : lanes) {
        running += lane.running();
        frontier_here = frontier_here || (lane.running() && lane.decision.at_frontier);
      }
      // Only a worker with nothing running waits on the frontier's run.
      const Decision decision = pick(running == 0);
      switch (decision.action) {
        case Action::Done:
          return running == 0 ? Fill::Done : Fill::Step;
        case Action::Idle:
          if (running > 0) return Fill::Step;
          wait_for_change(lock);
          return Fill::LookAgain;
        case Action::AwaitFrontier:
          frontier_waiter_ = true;
          wait_for_change(lock);  // then look again: the run may have ended, or shown where it started
          frontier_waiter_ = false;
          return Fill::LookAgain;
        case Action::Finish:
          if (frontier_here) return Fill::Step;
          finish_segment(*decision.segment, lock);
          announce_flow();
          if (stop_) return running == 0 ? Fill::Done : Fill::Step;
          advance_frontier();
          mark_stale_runs();
          continue;
        case Action::Run:
          if (running > 0 && (frontier_here || (decision.at_frontier && waiting_workers_ > 0))) return Fill::Step;
          if (running >= lanes_ && !decision.at_frontier) return Fill::Step;
          begin_run(*std::find_if(lanes.begin(), lanes.end(), [](const LaneRun& l) { return !l.running(); }),
                    decision);
          continue;
      }
    }
  }

  static bool has_news(const std::vector<LaneRun>& lanes) {
    return std::any_of(lanes.begin(), lanes.end(), [](const LaneRun& l) { return l.start_found || l.ended; });
  }

  // Changes announced to those they may concern, the lock held: to the workers
  // what may give them work (counted, for the workers that step on without the
  // lock), to the sweep thread, the reader and the writer what moves the flow of
  // segments (cuts, room in the window, segments final or finished), to all an
  // end or a change of both kinds.
  void announce_work() {
    changes_.fetch_add(1, std::memory_order_release);
    work_changed_.notify_all();
  }
  void announce_flow() { flow_changed_.notify_all(); }
  void announce_all() {
    announce_work();
    announce_flow();
  }

  // Workers with nothing running that take work when woken (the one waiting
  // on the frontier's run takes none).
  unsigned idle_workers() const { return waiting_workers_ - (frontier_waiter_ ? 1 : 0); }

  // A worker with nothing running waits for a change, counted as waiting.
  void wait_for_change(std::unique_lock<std::mutex>& lock) {
    ++waiting_workers_;
    work_changed_.wait(lock);
    --waiting_workers_;
  }

  // Takes a decided run onto a free lane; the lock is held.
  void begin_run(LaneRun& lane, const Decision& decision) {
    Segment& seg = *decision.segment;
    seg.state = SegmentState::Running;
    seg.abort = false;
    seg.spans_run = 0;
    seg.work = {.speculative = decision.speculative, .start_known = !decision.speculative, .start = decision.start};
    if (!decision.at_frontier) ++speculating_;
    lane.decision = decision;
    lane.phase = LaneRun::Phase::Starting;
    lane.start_found = lane.ended = false;
    if (!spare_outputs_.empty()) {  // a written segment's or an ended run's, its memory touched
      lane.buffers.output = std::move(spare_outputs_.back());
      spare_outputs_.pop_back();
    }
  }

  // One stretch of every running lane, side by side; outside the lock.
  void step_lanes(std::vector<LaneRun>& lanes) {
    for (LaneRun& lane : lanes)
      if (lane.phase == LaneRun::Phase::Starting) set_up(lane);
    // The policy's lanes (at most a vector's width) and the frontier's.
    PhaserLane side_by_side[phaser_most_lanes + 1];
    LaneRun* stepped[phaser_most_lanes + 1];
    unsigned count = 0;
    uint32_t frames = UINT32_MAX;
    for (LaneRun& lane : lanes) {
      if (!lane.running() || lane.ended || lane.left == 0) continue;
      side_by_side[count] = {&lane.phaser, lane.in, lane.out};
      stepped[count++] = &lane;
      frames = std::min(frames, lane.left);
    }
    if (count > 0) phaser_process_lanes(side_by_side, count, static_cast<int32_t>(frames), channels_ == 2);
    for (unsigned i = 0; i < count; ++i) {
      LaneRun& lane = *stepped[i];
      lane.in += frames * channels_;
      lane.out += frames * channels_;
      lane.left -= frames;
      if (lane.left == 0) stretch_ended(lane);
    }
    for (unsigned i = 0; i < count; ++i)
      if (stepped[i]->ended) keep_output(*stepped[i]);
  }

  // Decodes what the run reads and points the lane at its first stretch: the
  // lead-in from zero memories, or the first span from the decided memories.
  void set_up(LaneRun& lane) {
    const Decision& decision = lane.decision;
    Segment& seg = *decision.segment;
    lane.buffers.input.resize(size_t{checkpoint_frames_} * channels_);
    if (decision.speculative) {
      // The lead-in held is the longest; a shorter one is its last frames, the
      // sweep moved on to the first of them. Only those are decoded.
      trim_lead_in(seg.lead, decision.lead_frames);
      hold_bytes(seg.lead, lane.buffers);  // first: a reader reads on into the input
      const size_t used = std::min<size_t>(decision.lead_frames, seg.lead.frames);
      const uint64_t from = seg.lead.first + seg.lead.frames - used;
      // The sweep from the nearest state known before the run's first frame.
      const uint64_t first_lead_at = seg.index * segment_frames_ - first_lead_frames_;
      const bool from_first_lead = from >= first_lead_at;
      lane.phaser = from_first_lead ? seg.at_first_lead : seg.at_lead;
      const uint64_t known_at = from_first_lead ? first_lead_at : seg.index * segment_frames_ - lead_frames_;
      phaser_advance_sweep(lane.phaser, from - known_at);
      phaser_clear_memories(lane.phaser);
      lane.buffers.lead_output.resize(size_t{checkpoint_frames_} * channels_);
      lane.lead_next = from - seg.lead.first;
      lane.lead_left = static_cast<uint32_t>(used);
      lane.phase = LaneRun::Phase::LeadIn;
      next_lead_in_stretch(lane);
    }
    hold_bytes(seg.input, lane.buffers);
    lane.compare = !decision.speculative && seg.runs > 0;
    lane.buffers.output.resize(seg.frames * channels_);
    lane.buffers.checkpoints.resize(spans_of(seg));
    if (decision.speculative) {
      if (lane.left == 0) stretch_ended(lane);  // a lead-in of no frames
    } else {
      lane.start = decision.start;
      start_spans(lane);
    }
  }

  // A lead-in is run a checkpoint's length at a time into one span's buffer:
  // its results are not kept.
  void next_lead_in_stretch(LaneRun& lane) {
    lane.left = std::min(lane.lead_left, checkpoint_frames_);
    lane.lead_left -= lane.left;
    InputTally counted_with_the_previous_segment;
    lane.in = values_of(lane.decision.segment->lead, lane.lead_next, lane.left, counted_with_the_previous_segment,
                        lane.buffers);
    lane.lead_next += lane.left;
    lane.out = lane.buffers.lead_output.data();
  }

  // A lead-in to be run for `frames` frames needs only the last `frames` held.
  void trim_lead_in(SegmentInput& lead, size_t frames) const {
    if (lead.frames <= frames) return;
    const size_t skipped = lead.frames - frames;
    lead.first += skipped;
    if (lead.bytes != nullptr) lead.bytes += skipped * frame_bytes_;
    lead.frames = frames;
  }

  void start_spans(LaneRun& lane) {
    lane.phaser = lane.decision.segment->at_start;
    set_memories(lane.phaser, lane.start);
    lane.phase = LaneRun::Phase::Span;
    start_span(lane, 0);
  }

  void start_span(LaneRun& lane, size_t k) {
    Segment& seg = *lane.decision.segment;
    const size_t first = k * checkpoint_frames_ * channels_;
    const auto frames =
        static_cast<uint32_t>(std::min<size_t>(checkpoint_frames_, seg.frames - k * checkpoint_frames_));
    lane.span = k;
    // Runs of a segment go one after another, each from its first span on.
    InputTally counted_before;
    const bool first_time = k == seg.spans_tallied;
    lane.in = values_of(seg.input, k * checkpoint_frames_, frames, first_time ? seg.tally : counted_before,
                        lane.buffers);
    if (first_time) ++seg.spans_tallied;
    lane.out = lane.buffers.output.data() + first;
    lane.left = frames;
    std::fill_n(lane.out, frames * channels_, 0);
  }

  // Whether the run on `seg` is far enough along to let it finish for a re-run
  // to rejoin (never while probing: where the chain does not forget, no re-run
  // rejoins, and the frontier would wait for nothing).
  bool nearly_done(const Segment& seg) const {
    return seg.spans_run.load(std::memory_order_relaxed) >= policy_.finish_wrong_runs_after * spans_of(seg);
  }

  // The checkpoint spans a run of `seg` goes through.
  size_t spans_of(const Segment& seg) const { return (seg.frames + checkpoint_frames_ - 1) / checkpoint_frames_; }

  // What the end of a lane's stretch means. A run from given memories over an
  // earlier run stops where the two meet: from there on they are identical.
  void stretch_ended(LaneRun& lane) {
    if (lane.phase == LaneRun::Phase::LeadIn && lane.lead_left > 0) return next_lead_in_stretch(lane);
    if (lane.phase == LaneRun::Phase::LeadIn) {
      lane.start = memories_of(lane.phaser);
      lane.start_found = true;
      start_spans(lane);
      return;
    }
    Segment& seg = *lane.decision.segment;
    const size_t k = lane.span;
    lane.buffers.checkpoints[k] = memories_of(lane.phaser);
    seg.spans_run.store(static_cast<uint32_t>(k + 1), std::memory_order_relaxed);
    if (lane.compare && same(lane.buffers.checkpoints[k], seg.run.checkpoints[k])) {
      end_run(lane, Outcome::Rejoined);
      lane.rejoined_at = k;
    } else if (seg.abort.load(std::memory_order_relaxed)) {
      end_run(lane, Outcome::Aborted);
    } else if (k + 1 == spans_of(seg)) {
      lane.end = memories_of(lane.phaser);
      end_run(lane, Outcome::Finished);
    } else {
      start_span(lane, k + 1);
    }
  }

  void end_run(LaneRun& lane, Outcome outcome) {
    lane.ended = true;
    lane.outcome = outcome;
    lane.left = 0;
  }

  // An ended run's output into its segment; outside the lock, on a segment that
  // only this run touches.
  void keep_output(LaneRun& lane) {
    Segment& seg = *lane.decision.segment;
    WorkerBuffers& buffers = lane.buffers;
    if (lane.outcome == Outcome::Rejoined) {
      const size_t values = std::min<size_t>((lane.rejoined_at + 1) * checkpoint_frames_, seg.frames) * channels_;
      std::copy_n(buffers.output.begin(), values, seg.run.output.begin());
      std::copy_n(buffers.checkpoints.begin(), lane.rejoined_at + 1, seg.run.checkpoints.begin());
    } else if (lane.outcome == Outcome::Finished) {
      std::swap(seg.run.output, buffers.output);
      std::swap(seg.run.checkpoints, buffers.checkpoints);
    }
  }

  // Makes known what the lanes' last stretches found; the lock is held.
  void settle_lanes(std::vector<LaneRun>& lanes) {
    for (LaneRun& lane : lanes) {
      if (!lane.running()) continue;
      if (lane.start_found) {
        lane.start_found = false;
        Segment& seg = *lane.decision.segment;
        seg.work.start = lane.start;
        seg.work.start_known = true;
        announce_work();  // a frontier waiting on this run may now tell whether it is of use
      }
      if (lane.ended) complete_run(lane);
    }
  }

  // What an ended run leaves: the segment open again, its latest run and the counts.
  void complete_run(LaneRun& lane) {
    const Decision& decision = lane.decision;
    Segment& seg = *decision.segment;
    WorkerBuffers& buffers = lane.buffers;
    lane.phase = LaneRun::Phase::Idle;
    lane.ended = false;
    // An idle lane holds no output: the next run, on whichever lane, takes it.
    spare_output(buffers.output);
    if (!decision.at_frontier) --speculating_;
    seg.state = SegmentState::Open;
    seg.work = {};
    announce_work();
    if (lane.outcome == Outcome::Aborted) {
      ++counts_.aborted;
      return;
    }
    if (seg.runs == 0) seg.first_was_speculation = decision.speculative;
    ++seg.runs;
    ++counts_.runs;
    if (lane.outcome == Outcome::Rejoined) {
      ++counts_.rejoined;
      seg.rejoined = true;
    }
    seg.run.start = lane.start;
    if (lane.outcome == Outcome::Finished) seg.run.end = lane.end;
  }

  // Reads a stretch of the input through the worker's own source, opened again
  // where it does not read on from the last stretch.
  void fetch(SegmentInput& in, WorkerBuffers& buffers) {
    if (!buffers.reader || buffers.reader_at != in.first) {
      buffers.reader = source_.open_at(in.first);
      if (!buffers.reader) throw std::runtime_error("the input cannot be opened at frame " + std::to_string(in.first));
      buffers.reader_at = in.first;
    }
    in.held.resize(in.frames * frame_bytes_);
    const size_t got = read_frames(*buffers.reader, in.held.data(), in.frames, frame_bytes_);
    buffers.reader_at += got;
    if (got < in.frames)
      throw std::runtime_error("the input ends at frame " + std::to_string(in.first + got) + ", before the " +
                               std::to_string(source_.frames()) + " frames it said it holds");
    in.bytes = in.held.data();
  }

  // The input's bytes, read by the first run that needs them when the source is read at positions.
  void hold_bytes(SegmentInput& in, WorkerBuffers& buffers) {
    if (input_path_ == InputPath::AtPositions && in.bytes == nullptr) fetch(in, buffers);
  }

  // `frames` frames of `in` from its frame `from` on as 32-bit values: the bytes
  // themselves when they are such values, otherwise decoded into the run's
  // stretch buffer, what they held beyond the input's range counted in `tally`.
  const int32_t* values_of(const SegmentInput& in, size_t from, size_t frames, InputTally& tally,
                           WorkerBuffers& buffers) const {
    const unsigned char* bytes = in.bytes + from * frame_bytes_;
    if (layout_.kind == PcmLayout::Kind::Value) return reinterpret_cast<const int32_t*>(bytes);
    decode_samples(layout_, bytes, buffers.input.data(), frames * channels_, tally);
    return buffers.input.data();
  }

  RenderSource& source_;
  RenderSink& sink_;
  const Phaser start_;
  const SchedulePolicy policy_;
  const PcmLayout layout_;
  const unsigned char* const memory_;  // the whole input, when the source holds it in memory
  InputPath input_path_ = InputPath::InOrder;
  const size_t channels_;
  const size_t frame_bytes_;  // of the source's layout
  const unsigned jobs_;
  const unsigned lanes_;  // runs a worker carries side by side, besides one for the frontier
  const bool write_values_;  // the sink's write() reads the results: they stay until written
  uint32_t segment_frames_ = 0, lead_frames_ = 0, checkpoint_frames_ = 0;
  uint32_t first_lead_frames_ = 0;  // the lead-in speculation starts with
  uint32_t lead_now_ = 0;  // the lead-in of speculative runs now: from the first up to lead_frames_
  unsigned lead_in_misses_ = 0;  // final segments in a row whose speculation proved wrong
  size_t window_ = 0;

  std::mutex mutex_;
  std::condition_variable work_changed_, flow_changed_;
  std::atomic<uint64_t> changes_{0};  // announcements to the workers so far
  FirstFailure failure_;
  RenderCounts counts_;
  std::deque<std::unique_ptr<Segment>> window_segments_;
  // From the sweep thread, for the segments the reader has not yet read; the
  // first segment's, the start, is there at once.
  std::deque<Cut> cuts_{Cut{.at_start = start_}};
  std::vector<std::unique_ptr<Segment>> spare_segments_;  // written, for the reader to fill again
  std::vector<std::vector<int32_t>> spare_outputs_;       // their outputs, for the workers
  uint64_t base_ = 0;                                     // index of the window's first segment
  uint64_t frontier_ = 0;                                 // the first segment not yet final
  Memories truth_ = memories_of(start_);                  // the true memories at the frontier's first frame
  bool frontier_waiter_ = false;  // a worker waits for the frontier's segment to come free
  unsigned waiting_workers_ = 0;  // workers with nothing running, waiting for a change
  unsigned speculating_ = 0;      // runs going on other than at the frontier
  unsigned hopeless_ = 0;         // segments in a row finalised only by recomputing them in full
  bool alone_ = false;  // the render goes on the calling thread alone
  bool reader_done_ = false;
  uint64_t total_segments_ = 0;
  bool stop_ = false;
};

}  // namespace

namespace {

bool layout_known(PcmLayout layout) {
  switch (layout.kind) {
    case PcmLayout::Kind::Value:
      return layout.bytes == 4 && layout.big_endian == host_is_big_endian;
    case PcmLayout::Kind::Integer:
      return layout.bytes >= 2 && layout.bytes <= 4;
    case PcmLayout::Kind::Float:
      return layout.bytes == 4 || layout.bytes == 8;
  }
  return false;
}

}  // namespace

RenderCounts render_exact(RenderSource& source, RenderSink& sink, const Phaser& start, unsigned jobs,
                          const SchedulePolicy& policy) {
  if (source.channels() != 1 && source.channels() != 2)
    throw std::invalid_argument("the render takes mono or stereo, not " + std::to_string(source.channels()) +
                                " channels");
  if (!layout_known(source.layout()))
    throw std::invalid_argument("the source's samples are laid out in no way the render knows");
  Engine engine(source, sink, start, jobs, policy);
  return engine.render();
}
