#include "parallel_render.h"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "phaser/sample_domain.h"
#include "sweep_track.h"

namespace {

// The chain's memories: what a segment's output depends on besides its sweep and input.
using Memories = std::array<AllpassStage, 4>;
static_assert(sizeof(Memories) == 32, "eight floats");

bool same(const Memories& a, const Memories& b) { return std::memcmp(a.data(), b.data(), sizeof a) == 0; }

Memories memories_of(const Phaser& p) {
  Memories m;
  std::copy(std::begin(p.stages), std::end(p.stages), m.begin());
  return m;
}

void set_memories(Phaser& p, const Memories& m) { std::copy(m.begin(), m.end(), std::begin(p.stages)); }

// Input samples that did not map as they were.
struct InputTally {
  uint64_t clipped = 0, not_a_number = 0;
};

// One complete run of a segment: the memories it started from at the segment's
// first frame, its output, its memories after each checkpoint span and at the end.
struct Run {
  bool exists = false;
  Memories start{}, end{};
  std::vector<Memories> checkpoints;
  std::vector<int32_t> output;
};

struct Segment {
  uint64_t index = 0;
  uint32_t frames = 0;
  std::vector<int32_t> input;
  std::vector<int32_t> lead_input;           // the frames just before the first, for the speculative lead-in
  std::vector<unsigned char> raw, lead_raw;  // the same as the file's bytes, when read so
  bool input_raw = false;                    // both not yet build values: converted by the first run
  bool lead_input_raw = false;
  Phaser at_start{};              // the serial render's sweep state at the first frame
  Phaser at_lead{};               // and at the first lead-in frame
  Run run;                        // the latest complete run; changed only by the segment's one busy worker
  bool busy = false;              // a worker is running the segment
  bool work_start_known = false;  // its run's memories at the first frame are known (after any lead-in)
  Memories work_start{};
  bool work_is_speculation = false;
  std::atomic<bool> abort{false};  // the busy run starts from memories that went stale
  bool final = false;              // its run starts from the true memories: its output is the serial one
  bool first_was_speculation = false;
  bool rejoined = false;  // a re-run met an earlier run at a checkpoint
  InputTally tally;       // of its input, when the threads convert it
  // Digital silence, lead-in and all, after sound: speculation from zero memories
  // stays at zero there, while the true memories cycle through subnormal values.
  bool futile = false;
  uint32_t runs = 0;
  SinkBlock block;  // the final output converted for the file
  bool converting = false, converted = false;

  // Ready for another stretch of the stream; its buffers keep their memory.
  void reuse(uint64_t new_index) {
    index = new_index;
    frames = 0;
    input_raw = lead_input_raw = false;
    run.exists = false;
    busy = work_start_known = work_is_speculation = false;
    abort = false;
    final = first_was_speculation = rejoined = futile = false;
    tally = {};
    converting = converted = false;
    runs = 0;
  }
};

template <typename T>
bool all_zero(const std::vector<T>& values) {
  T any = 0;
  for (const T value : values) any |= value;
  return any == 0;
}

// Full-range integer samples to build-buffer values, in place.
void convert_raw(std::vector<int32_t>& values) {
  for (int32_t& value : values) value = build_value_of_full_range(value);
}

// A file's sample bytes to build-buffer values: each sample in the top bytes
// of a full-range integer, then the shared mapping.
template <int width, bool big_endian>
void decode(const unsigned char* in, int32_t* values, size_t count) {
  for (size_t i = 0; i < count; ++i, in += width) {
    uint32_t word = 0;
    for (int b = 0; b < width; ++b) word |= uint32_t{in[big_endian ? b : width - 1 - b]} << (24 - 8 * b);
    values[i] = build_value_of_full_range(static_cast<int32_t>(word));
  }
}

// A file's float samples to build-buffer values, by the shared mapping, counting
// those beyond full scale and those not a number as the serial source does.
template <typename Float, bool big_endian>
void decode_float(const unsigned char* in, int32_t* values, size_t count, InputTally& tally) {
  for (size_t i = 0; i < count; ++i, in += sizeof(Float)) {
    unsigned char bytes[sizeof(Float)];
    for (size_t b = 0; b < sizeof(Float); ++b) bytes[b] = in[big_endian ? sizeof(Float) - 1 - b : b];
    Float sample;
    std::memcpy(&sample, bytes, sizeof sample);
    values[i] = counted_build_value(sample, tally.clipped, tally.not_a_number);
  }
}

void convert_bytes(const std::vector<unsigned char>& bytes, RawSampleLayout layout, std::vector<int32_t>& values,
                   InputTally& tally) {
  values.resize(bytes.size() / static_cast<size_t>(layout.bytes));
  if (layout.is_float) {
    const bool big = layout.big_endian;
    if (layout.bytes == 4)
      return big ? decode_float<float, true>(bytes.data(), values.data(), values.size(), tally)
                 : decode_float<float, false>(bytes.data(), values.data(), values.size(), tally);
    return big ? decode_float<double, true>(bytes.data(), values.data(), values.size(), tally)
               : decode_float<double, false>(bytes.data(), values.data(), values.size(), tally);
  }
  const auto run = [&](auto decoder) { decoder(bytes.data(), values.data(), values.size()); };
  switch (layout.bytes * 2 + (layout.big_endian ? 1 : 0)) {
    case 4:
      return run(decode<2, false>);
    case 5:
      return run(decode<2, true>);
    case 6:
      return run(decode<3, false>);
    case 7:
      return run(decode<3, true>);
    case 8:
      return run(decode<4, false>);
    default:
      return run(decode<4, true>);
  }
}

struct Task {
  Segment* segment;  // none: wait for the frontier's segment to come free
  bool convert;      // convert the final output for the file
  bool speculative;  // from zero memories with a lead-in; otherwise from `start`
  Memories start;
  bool frontier;  // from the true memories at the frontier
  uint32_t lead_frames = 0;  // of a speculative run
};

// What one worker keeps between runs.
struct WorkerBuffers {
  std::vector<int32_t> output, lead_output;
  std::vector<Memories> checkpoints;
};

enum class Outcome { Finished, Rejoined, Aborted };

// The serial render's sweep state at a segment's first lead-in frame and at its first frame.
struct Cut {
  Phaser at_lead{}, at_start{};
};

// Segments in a row that only a full recomputation made right, after which
// speculation is held to one probe.
constexpr unsigned hopeless_limit = 3;
// Segments held while probing: the frontier's, the probe's two ahead, one being read.
constexpr size_t probing_window = 4;

class Engine {
 public:
  Engine(SampleSource& source, InputFile* raw_input, const Phaser& start, FileSink& sink,
         const ParallelSettings& settings, Progress& progress, ParallelCounts& counts)
      : source_(source), raw_input_(raw_input), start_(start), sink_(sink), progress_(progress), counts_(counts) {
    if (raw_input_ != nullptr) layout_ = raw_input_->raw_layout();
    if (layout_.bytes == 0 && raw_input_ != nullptr && !raw_input_->is_integer_pcm()) raw_input_ = nullptr;
    channels_ = static_cast<size_t>(source.channels());
    stereo_ = channels_ == 2;
    jobs_ = std::max(1u, settings.jobs);
    speculate_every_ = settings.speculate_every_segment;
    segment_frames_ = settings.segment_frames;
    if (segment_frames_ == 0) {
      // Enough segments to keep every job busy and balance uneven cores, long
      // enough that the lead-ins cost little, short enough to bound the window.
      const int64_t total = source.frames();
      const uint64_t wanted = total > 0 ? (static_cast<uint64_t>(total) + 2 * jobs_ - 1) / (2 * jobs_) : 1u << 17;
      segment_frames_ = static_cast<uint32_t>(std::clamp<uint64_t>(wanted, 1u << 16, 1u << 17));
    }
    lead_frames_ = std::min(settings.lead_in_frames, segment_frames_);
    lead_now_ = std::clamp(settings.first_lead_in_frames, std::min(lead_frames_, 1u), lead_frames_);
    checkpoint_frames_ = settings.checkpoint_frames != 0 ? settings.checkpoint_frames
                                                         : std::clamp<uint32_t>(segment_frames_ / 32, 16, 4096);
    window_ = 2 * jobs_ + 3;
    counts_ = ParallelCounts{};
    counts_.segment_frames = segment_frames_;
    counts_.lead_in_frames = lead_now_;
    counts_.longest_lead_in_frames = lead_frames_;
    counts_.checkpoint_frames = checkpoint_frames_;
    counts_.jobs = jobs_;
    // From feedback 0.99 up the chain does not forget within ten seconds of
    // noise or sines: start with one probe rather than a burst that cannot
    // come right (a probe that does opens speculation up again).
    if (start.feedback >= 0.99f) hopeless_ = hopeless_limit;
  }

  uint64_t render() {
    std::thread sweeper([&] { guarded([&] { sweep_all(); }); });
    std::thread reader([&] { guarded([&] { read_all(); }); });
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < jobs_; ++i) workers.emplace_back([&] { guarded([&] { work(); }); });
    uint64_t done = 0;
    guarded([&] { done = write_all(); });
    reader.join();
    sweeper.join();
    for (std::thread& worker : workers) worker.join();
    if (failure_) std::rethrow_exception(failure_);
    return done;
  }

 private:
  template <typename Work>
  void guarded(Work&& work) {
    try {
      work();
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
      stop_ = true;
      changed_.notify_all();
    }
  }

  Segment& segment(uint64_t index) { return *window_segments_[index - base_]; }
  uint64_t window_end() const { return base_ + window_segments_.size(); }

  // ---- the sweep states at the cuts, in order, on a thread of their own: the
  // sweep-only pass costs about as much as reading until the sweep's cycle shows

  void sweep_all() {
    SweepTrack sweep(start_);
    for (uint64_t index = 0;; ++index) {
      Cut cut;
      const uint64_t first_frame = index * segment_frames_;
      if (index > 0) cut.at_lead = sweep.at(first_frame - lead_frames_);
      cut.at_start = sweep.at(first_frame);
      std::unique_lock lock(mutex_);
      cuts_.push_back(cut);
      changed_.notify_all();
      changed_.wait(lock, [&] { return stop_ || reader_done_ || cuts_.size() <= window_; });
      if (stop_ || reader_done_) return;
    }
  }

  // ---- reading: segments in order, each with its sweep states and lead-in input

  void read_all() {
    std::vector<int32_t> tail;  // the last lead-in frames read so far
    std::vector<unsigned char> raw_tail;
    bool tail_silent = true, sound_before_tail = false;  // of the segment before, and of all before it
    for (uint64_t index = 0;; ++index) {
      std::unique_ptr<Segment> seg;
      {
        std::unique_lock lock(mutex_);
        // While one probe is all the speculation, the frontier needs few segments
        // ahead; the written ones come back sooner, with their memory.
        changed_.wait(lock, [&] {
          return stop_ || window_segments_.size() < (speculation_limit() < jobs_ ? probing_window : window_);
        });
        if (stop_) return;
        if (!spare_segments_.empty()) {
          seg = std::move(spare_segments_.back());
          spare_segments_.pop_back();
        }
      }
      if (!seg) seg = std::make_unique<Segment>();
      seg->reuse(index);
      size_t got = 0;
      if (layout_.bytes != 0) {
        const size_t frame_bytes = channels_ * static_cast<size_t>(layout_.bytes);
        seg->raw.resize(segment_frames_ * frame_bytes);
        for (size_t n = 1; got < segment_frames_ && n != 0; got += n)
          n = raw_input_->read_raw(seg->raw.data() + got * frame_bytes, segment_frames_ - got);
        seg->raw.resize(got * frame_bytes);
      }
      seg->input.resize(layout_.bytes != 0 ? 0 : static_cast<size_t>(segment_frames_) * channels_);
      while (layout_.bytes == 0 && got < segment_frames_) {
        int32_t* into = seg->input.data() + got * channels_;
        const size_t n = raw_input_ != nullptr ? raw_input_->read(into, segment_frames_ - got)
                                               : source_.read(into, segment_frames_ - got);
        if (n == 0) break;
        got += n;
      }
      if (got == 0) {
        std::lock_guard lock(mutex_);
        reader_done_ = true;
        total_segments_ = index;
        changed_.notify_all();
        return;
      }
      seg->frames = static_cast<uint32_t>(got);
      if (layout_.bytes == 0) seg->input.resize(got * channels_);
      seg->input_raw = seg->lead_input_raw = raw_input_ != nullptr;
      const bool silent = layout_.bytes != 0 ? all_zero(seg->raw) : all_zero(seg->input);
      seg->futile = silent && tail_silent && sound_before_tail;
      if (seg->futile && seg->input_raw) {  // zeros are zeros: the frontier's run need not convert them
        seg->input.assign(got * channels_, 0);
        seg->input_raw = false;
      }
      sound_before_tail = sound_before_tail || !tail_silent;
      tail_silent = silent;
      if (index > 0) {
        // The previous segment was whole, so the lead-in lies within it.
        if (layout_.bytes != 0)
          seg->lead_raw = raw_tail;
        else
          seg->lead_input = tail;
      }
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || !cuts_.empty(); });
        if (stop_) return;
        seg->at_lead = cuts_.front().at_lead;
        seg->at_start = cuts_.front().at_start;
        cuts_.pop_front();
        changed_.notify_all();
      }
      const size_t lead_values = std::min<size_t>(lead_frames_, got) * channels_;
      if (layout_.bytes != 0)
        raw_tail.assign(seg->raw.end() - static_cast<ptrdiff_t>(lead_values * layout_.bytes), seg->raw.end());
      else
        tail.assign(seg->input.end() - static_cast<ptrdiff_t>(lead_values), seg->input.end());
      std::lock_guard lock(mutex_);
      window_segments_.push_back(std::move(seg));
      changed_.notify_all();
    }
  }

  // ---- writing: final segments in order

  uint64_t write_all() {
    uint64_t done = 0;
    for (uint64_t next = 0;; ++next) {
      Segment* seg = nullptr;
      {
        std::unique_lock lock(mutex_);
        // The next segment's conversion, when no worker has taken it, is the
        // writer's own: workers may be in the middle of long runs.
        changed_.wait(lock, [&] {
          return stop_ || (frontier_ > next && !segment(next).converting) ||
                 (frontier_ > next && segment(next).converted) || (reader_done_ && next == total_segments_);
        });
        if (stop_) return done;
        if (frontier_ <= next) return done;  // all written
        seg = &segment(next);
        if (!seg->converted) convert_final(*seg, lock);
      }
      sink_.write(seg->block, seg->frames);
      done += seg->frames;
      progress_.update(done);
      std::lock_guard lock(mutex_);
      spare_outputs_.push_back(std::move(seg->run.output));
      seg->run.output = {};
      spare_segments_.push_back(std::move(window_segments_.front()));
      window_segments_.pop_front();
      ++base_;
      changed_.notify_all();
    }
  }

  // Converts a final segment's output for the file, outside the lock held in `lock`.
  void convert_final(Segment& seg, std::unique_lock<std::mutex>& lock) {
    seg.converting = true;
    lock.unlock();
    sink_.convert(seg.run.output.data(), seg.frames, seg.block, true, seg.index * segment_frames_);
    lock.lock();
    seg.converted = true;
  }

  // ---- the scheme

  // Marks final every segment from the frontier on whose run starts from the true memories.
  void advance_frontier() {
    while (frontier_ < window_end()) {
      Segment& seg = segment(frontier_);
      if (seg.busy || !seg.run.exists || !same(seg.run.start, truth_)) return;
      seg.final = true;
      ++counts_.segments;
      if (seg.runs > 1) {
        ++counts_.recomputed;
        hopeless_ = seg.rejoined ? 0 : hopeless_ + 1;
        // The chain forgets more slowly than the lead-in allowed for: longer
        // lead-ins from now on (a short one costs a re-run to the meeting point).
        if (seg.first_was_speculation) {
          lead_now_ = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{lead_now_} * 2, lead_frames_));
          counts_.lead_in_frames = std::max(counts_.lead_in_frames, lead_now_);
        }
      } else if (seg.first_was_speculation) {
        ++counts_.accepted;
        hopeless_ = 0;
      } else {
        ++counts_.direct;
      }
      counts_.most_runs = std::max(counts_.most_runs, seg.runs);
      if (seg.futile) ++counts_.silent;
      counts_.input_clipped += seg.tally.clipped;
      counts_.input_not_a_number += seg.tally.not_a_number;
      truth_ = seg.run.end;
      ++frontier_;
      changed_.notify_all();
    }
  }

  // While the chain does not forget (feedback near 1, digital silence), no
  // speculation comes right and the frontier does all the work: then one run
  // at a time probes ahead, so as not to take cores from the frontier.
  unsigned speculation_limit() const { return hopeless_ >= hopeless_limit ? 1 : jobs_; }

  // The most useful work now: the frontier first, then speculation in order,
  // then re-runs from the memories at which the previous segment's run ended.
  // A task without a segment means: wait for the frontier's segment to come free.
  std::optional<Task> pick() {
    advance_frontier();
    if (frontier_ < window_end()) {
      Segment& f = segment(frontier_);
      if (!f.busy && speculate_every_ && frontier_ > 0 && !f.run.exists && !f.futile)
        return Task{&f, false, true, {}, true, lead_now_};
      if (!f.busy) return Task{&f, false, false, truth_, true};
      const bool useful = f.work_start_known && same(f.work_start, truth_);
      // it stops at its next checkpoint
      if (f.work_start_known && !useful && !(speculate_every_ && f.work_is_speculation)) f.abort = true;
      // Unless the run in the way is the right one (whose worker goes on with
      // the frontier), one worker waits for it rather than start a run elsewhere.
      if (!useful && !frontier_waiter_) {
        frontier_waiter_ = true;
        return Task{nullptr, false, false, {}, true};
      }
    }
    // Final output converted for the writer, in order.
    for (uint64_t j = base_; j < frontier_; ++j) {
      Segment& seg = segment(j);
      if (!seg.converting && !seg.converted) return Task{&seg, true, false, {}, false};
    }
    if (speculating_ >= speculation_limit()) return std::nullopt;
    // A probe starts where it can finish before the frontier comes.
    const bool probing = speculation_limit() < jobs_;
    for (uint64_t j = frontier_ + (probing ? 2 : 1); j < window_end(); ++j) {
      Segment& seg = segment(j);
      if (!seg.busy && !seg.run.exists && !seg.futile) return Task{&seg, false, true, {}, false, lead_now_};
    }
    if (probing || speculate_every_) return std::nullopt;
    for (uint64_t j = frontier_ + 1; j < window_end(); ++j) {
      Segment& seg = segment(j);
      const Segment& previous = segment(j - 1);
      if (!previous.run.exists) continue;
      if (seg.busy) {
        if (seg.work_start_known && !seg.work_is_speculation && !same(seg.work_start, previous.run.end))
          seg.abort = true;
        continue;
      }
      if (!seg.futile && !same(previous.run.end, seg.run.start))
        return Task{&seg, false, false, previous.run.end, false};
    }
    return std::nullopt;
  }

  void work() {
    WorkerBuffers buffers;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stop_) return;
      std::optional<Task> task = pick();
      if (task && task->segment == nullptr) {
        changed_.wait(lock);  // then look again: the run may have ended, or shown where it started
        frontier_waiter_ = false;
        continue;
      }
      if (!task) {
        if (reader_done_ && frontier_ == total_segments_) return;
        changed_.wait(lock);
        continue;
      }
      Segment& seg = *task->segment;
      if (task->convert) {
        convert_final(seg, lock);
        changed_.notify_all();
        continue;
      }
      seg.busy = true;
      seg.abort = false;
      seg.work_is_speculation = task->speculative;
      seg.work_start_known = !task->speculative;
      seg.work_start = task->start;
      if (!task->frontier) ++speculating_;
      lock.unlock();
      size_t rejoined_at = 0;
      Memories start = task->start, end{};
      const Outcome outcome = execute(*task, buffers, start, end, rejoined_at);
      if (outcome == Outcome::Rejoined) {
        const size_t values = std::min<size_t>((rejoined_at + 1) * checkpoint_frames_, seg.frames) * channels_;
        std::copy_n(buffers.output.begin(), values, seg.run.output.begin());
        std::copy_n(buffers.checkpoints.begin(), rejoined_at + 1, seg.run.checkpoints.begin());
      } else if (outcome == Outcome::Finished) {
        std::swap(seg.run.output, buffers.output);
        std::swap(seg.run.checkpoints, buffers.checkpoints);
      }
      lock.lock();
      if (buffers.output.capacity() == 0 && !spare_outputs_.empty()) {  // a written segment's, its memory touched
        buffers.output = std::move(spare_outputs_.back());
        spare_outputs_.pop_back();
      }
      if (!task->frontier) --speculating_;
      seg.busy = false;
      seg.work_start_known = false;
      changed_.notify_all();
      if (outcome == Outcome::Aborted) {
        ++counts_.aborted;
        continue;
      }
      if (seg.runs == 0) seg.first_was_speculation = task->speculative;
      ++seg.runs;
      ++counts_.runs;
      if (outcome == Outcome::Rejoined) {
        ++counts_.rejoined;
        seg.rejoined = true;
      }
      seg.run.start = start;
      if (outcome == Outcome::Finished) seg.run.end = end;
      seg.run.exists = true;
    }
  }

  // Runs one segment in checkpoint spans. A run from given memories over an
  // earlier run stops where the two meet: from there on they are identical.
  Outcome execute(const Task& task, WorkerBuffers& buffers, Memories& start, Memories& end, size_t& rejoined_at) {
    Segment& seg = *task.segment;
    if (seg.input_raw && layout_.bytes != 0)
      convert_bytes(seg.raw, layout_, seg.input, seg.tally);
    else if (seg.input_raw)
      convert_raw(seg.input);
    seg.input_raw = false;
    Phaser p;
    if (task.speculative) {
      InputTally counted_with_the_previous_segment;
      if (seg.lead_input_raw && layout_.bytes != 0)
        convert_bytes(seg.lead_raw, layout_, seg.lead_input, counted_with_the_previous_segment);
      else if (seg.lead_input_raw)
        convert_raw(seg.lead_input);
      seg.lead_input_raw = false;
      // The lead-in held is the longest; a shorter one is its last frames, the
      // sweep moved on to the first of them.
      const size_t held = seg.lead_input.size() / channels_;
      const size_t skipped = held - std::min<size_t>(task.lead_frames, held);
      p = seg.at_lead;
      phaser_advance_sweep(p, skipped);
      phaser_clear_memories(p);
      const size_t lead_values = (held - skipped) * channels_;
      buffers.lead_output.resize(lead_values);
      phaser_process(p, seg.lead_input.data() + skipped * channels_, buffers.lead_output.data(),
                     static_cast<int32_t>(lead_values), stereo_);
      start = memories_of(p);
      std::lock_guard lock(mutex_);
      seg.work_start = start;
      seg.work_start_known = true;
      changed_.notify_all();  // a frontier waiting on this run may now tell whether it is of use
    } else {
      p = seg.at_start;
      set_memories(p, task.start);
    }
    const Run& earlier = seg.run;
    const bool compare = !task.speculative && earlier.exists;
    const size_t spans = (seg.frames + checkpoint_frames_ - 1) / checkpoint_frames_;
    buffers.output.resize(seg.input.size());
    buffers.checkpoints.resize(spans);
    for (size_t k = 0; k < spans; ++k) {
      const size_t first = k * checkpoint_frames_ * channels_;
      const size_t values = std::min<size_t>(checkpoint_frames_, seg.frames - k * checkpoint_frames_) * channels_;
      int32_t* out = buffers.output.data() + first;
      std::fill_n(out, values, 0);
      phaser_process(p, seg.input.data() + first, out, static_cast<int32_t>(values), stereo_);
      buffers.checkpoints[k] = memories_of(p);
      if (compare && same(buffers.checkpoints[k], earlier.checkpoints[k])) {
        rejoined_at = k;
        return Outcome::Rejoined;
      }
      if (seg.abort.load(std::memory_order_relaxed)) return Outcome::Aborted;
    }
    end = memories_of(p);
    return Outcome::Finished;
  }

  SampleSource& source_;
  InputFile* raw_input_;    // when set, read here as integers instead of through source_
  RawSampleLayout layout_;  // and when it has bytes, as the file's own bytes
  const Phaser start_;
  FileSink& sink_;
  Progress& progress_;
  ParallelCounts& counts_;
  size_t channels_ = 1;
  bool stereo_ = false;
  unsigned jobs_ = 1;
  uint32_t segment_frames_ = 0, lead_frames_ = 0, checkpoint_frames_ = 0;
  uint32_t lead_now_ = 0;  // the lead-in of speculative runs now: from the first up to lead_frames_
  size_t window_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Segment>> window_segments_;
  std::deque<Cut> cuts_;  // from the sweep thread, for the segments the reader has not yet read
  std::vector<std::unique_ptr<Segment>> spare_segments_;  // written, for the reader to fill again
  std::vector<std::vector<int32_t>> spare_outputs_;       // their outputs, for the workers
  uint64_t base_ = 0;                                     // index of the window's first segment
  uint64_t frontier_ = 0;                                 // the first segment not yet final
  Memories truth_{};                                      // the true memories at the frontier's first frame
  bool frontier_waiter_ = false;                          // a worker waits for the frontier's segment to come free
  unsigned speculating_ = 0;                              // runs going on other than at the frontier
  unsigned hopeless_ = 0;  // segments in a row finalised only by recomputing them in full
  bool speculate_every_ = false;  // for testing: see ParallelSettings
  bool reader_done_ = false;
  uint64_t total_segments_ = 0;
  bool stop_ = false;
  std::exception_ptr failure_;
};

// The segments' buffers (up to 2 MiB each) from the heap, kept there when freed.
// By default each gets a mapping of its own, given back to the system when freed,
// so that every buffer touches fresh pages: one page fault per 4 KiB, taken by
// many threads at once, which then wait on each other in the kernel (measured:
// a third of the render's processor time for a minute of stereo).
void keep_freed_buffers() {
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, 16 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
  });
}

}  // namespace

unsigned available_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

uint64_t render_parallel(SampleSource& source, InputFile* integer_input, const Phaser& start, FileSink& sink,
                         const ParallelSettings& settings, Progress& progress, ParallelCounts& counts) {
  keep_freed_buffers();
  Engine engine(source, integer_input, start, sink, settings, progress, counts);
  return engine.render();
}

ParallelSettings parallel_settings(unsigned jobs) {
  ParallelSettings settings;
  settings.jobs = jobs;
  const auto length = [](const char* name, uint32_t& value, uint32_t least) {
    const char* text = std::getenv(name);
    if (text == nullptr) return;
    const char* end = text + std::strlen(text);
    uint32_t parsed = 0;
    const auto [stop, error] = std::from_chars(text, end, parsed);
    if (error != std::errc() || stop != end || parsed < least)
      throw ToolError(std::string(name) + " must be a whole number of frames, at least " + std::to_string(least) +
                      ", not '" + text + "'");
    value = parsed;
  };
  length("PHASER_RENDER_SEGMENT_FRAMES", settings.segment_frames, 1);
  length("PHASER_RENDER_LEAD_IN_FRAMES", settings.lead_in_frames, 0);
  if (std::getenv("PHASER_RENDER_LEAD_IN_FRAMES") != nullptr) settings.first_lead_in_frames = settings.lead_in_frames;
  length("PHASER_RENDER_CHECKPOINT_FRAMES", settings.checkpoint_frames, 1);
  const char* every = std::getenv("PHASER_RENDER_SPECULATE_EVERY_SEGMENT");
  settings.speculate_every_segment = every != nullptr && std::string_view(every) == "1";
  return settings;
}

PhaserSettings settings_in_force(FilterSession& session) {
  PhaserSettings settings;
  for (const PhaserParamInfo& info : phaser_params)
    settings.values[static_cast<uint32_t>(info.index)] = session.value(info.index);
  return settings;
}

Phaser phaser_at_rate(const PhaserSettings& settings, int rate) {
  Phaser phaser{};
  phaser_init(phaser, rate);
  for (const PhaserParamInfo& info : phaser_params)
    phaser_set_param(phaser, info.index, settings.values[static_cast<uint32_t>(info.index)], rate);
  return phaser;
}

std::string counts_text(const ParallelCounts& c) {
  return std::to_string(c.segments) + " segments of " + std::to_string(c.segment_frames) + " frames (lead-in " +
         std::to_string(c.lead_in_frames) + " of at most " + std::to_string(c.longest_lead_in_frames) +
         ", checkpoints every " + std::to_string(c.checkpoint_frames) + ") on " +
         std::to_string(c.jobs) + " jobs: " + std::to_string(c.accepted) + " accepted at once, " +
         std::to_string(c.recomputed) + " recomputed (" + std::to_string(c.rejoined) +
         " re-runs rejoined at a checkpoint), " + std::to_string(c.direct) + " run first from the true memories; " +
         std::to_string(c.runs) + " runs, " + std::to_string(c.aborted) + " dropped, at most " +
         std::to_string(c.most_runs) + " rounds for one segment; " + std::to_string(c.silent) +
         " of digital silence after sound left to the frontier";
}
