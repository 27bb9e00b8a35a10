// The exact parallel render: a stream through the phaser core on many threads,
// with output identical, bit for bit, to one serial pass of phaser_process over
// the whole stream from the same starting phaser.
//
// Give it a source of samples, a sink for the results, the phaser in force and a
// job count. The source's samples become the core's 32-bit values by the one
// mapping of phaser/sample_domain.h (pcm_codec.h); the sink receives the core's
// 32-bit results per segment, first on a worker thread as soon as the segment is
// final (for work that may run in parallel: converting, encoding, transforms),
// then on the writer thread in stream order. Memory stays bounded whatever the
// stream's length: a window of about 3 * jobs + 3 segments is held at once.
//
// How it stays exact, and how to change its schedule safely: schedule_policy.h.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "phaser/phaser_core.h"
#include "render/pcm_codec.h"
#include "render/schedule_policy.h"

// Where the samples come from: mono or interleaved stereo, laid out as layout() says.
class RenderSource {
 public:
  virtual ~RenderSource() = default;
  virtual int channels() const = 0;  // 1 or 2
  // The frames in the whole stream when known (it may still end sooner), else -1.
  virtual int64_t frames() const = 0;
  virtual PcmLayout layout() const = 0;

  // Called on the engine's reader thread only, in stream order: up to `frames`
  // frames into `into` (room for frames * channels samples); returns the frames
  // read, 0 at the end. May throw: the render stops and rethrows it.
  virtual size_t read(void* into, size_t frames) = 0;

  // A source held whole in memory returns it here: frames() samples of every
  // channel, laid out as layout() says, unchanged until the render returns.
  // Then read() is never called and segments point into it: nothing is copied.
  virtual const void* in_memory() const { return nullptr; }

  // A source that can be read at several positions at once (a file opened
  // again, a decoder that seeks) returns an independent source over the same
  // stream, positioned at frame `first`, for use on one thread at a time; it
  // must give exactly the samples read() would. nullptr (the default): the
  // source is read once, in order, by the reader thread. When it can, and
  // frames() is known, each worker reads the segments it runs through a source
  // of its own (opened again only where it does not read on), and read() of
  // this one is never called; frames() must then be exact: a stream that holds
  // fewer fails the render. Called once at the start with 0 to ask.
  virtual std::unique_ptr<RenderSource> open_at(uint64_t first) {
    (void)first;
    return nullptr;
  }
};

// One final segment's results.
struct SegmentOutput {
  uint64_t first_frame;  // of the stream
  size_t frames;
  int channels;
  const int32_t* values;  // frames * channels 32-bit results, interleaved (see RenderSink::writes_values)
};

// What a sink prepares for one segment on a worker and writes later: the engine
// keeps one slot per segment buffer, made by RenderSink::make_slot, and reuses it
// (with its memory) for later segments.
struct SinkSlot {
  virtual ~SinkSlot() = default;
};

// Where the results go.
class RenderSink {
 public:
  virtual ~RenderSink() = default;

  // Segments are cut at multiples of this many frames of the stream (a block
  // encoder's block length), so that no block straddles two segments. Read once,
  // before the render starts. Speed only: the results do not depend on it.
  virtual uint32_t frame_multiple() const { return 1; }

  // A fresh slot for finish() to fill, or nullptr when the sink keeps none.
  // Called on the reader thread.
  virtual std::unique_ptr<SinkSlot> make_slot() { return nullptr; }

  // Whether write() reads the segment's values. A sink whose finish() keeps all
  // it writes in its slot says no: each segment's results then go back to the
  // engine once finished, for later runs, instead of waiting for the writer
  // (fewer buffers touched), and write() is given no values (nullptr). Read
  // once, before the render starts.
  virtual bool writes_values() const { return true; }

  // Called once per segment, as soon as its output is final and before its
  // write(): on a worker thread, or on the writer thread when every worker is
  // busy. Calls for different segments run at once, and beside write() of
  // earlier ones: touch only `slot` and what is safe to share. May throw: the
  // render stops and rethrows it.
  virtual void finish(const SegmentOutput& segment, SinkSlot* slot) {
    (void)segment;
    (void)slot;
  }

  // Called once per segment on the writer thread (the thread that called
  // render_exact), in stream order, after its finish(). May throw.
  virtual void write(const SegmentOutput& segment, SinkSlot* slot) = 0;
};

// What the schedule did, for --verbose and the tests; and what the input held.
struct RenderCounts {
  uint64_t frames = 0;  // rendered
  uint64_t segments = 0;
  uint64_t accepted = 0;    // the speculative run was right at once
  uint64_t direct = 0;      // first run from the true memories (the first segment, or the frontier came first)
  uint64_t recomputed = 0;  // needed one run or more after the speculative one
  uint64_t rejoined = 0;    // re-runs that met the previous run at a checkpoint and stopped there
  uint64_t runs = 0;        // runs completed, speculative ones included
  uint64_t aborted = 0;     // runs dropped because the memories they started from went stale
  uint64_t silent = 0;      // digital silence after sound, left to the frontier: speculation cannot come right
  InputTally input;         // input samples beyond full scale or not a number
  uint32_t most_runs = 0;   // the most runs one segment needed: the rounds
  uint32_t segment_frames = 0, lead_in_frames = 0, checkpoint_frames = 0;
  uint32_t longest_lead_in_frames = 0;  // what the lead-in may grow to
  unsigned jobs = 0;  // worker threads started: at most those asked for, fewer where they would only wait
  // The chain's memories after the last frame, for a stream that goes on in a later render.
  AllpassStage end_memories[4] = {};
};

// Renders all of `source` through a phaser that starts as `start` (parameters
// set, sweep derived; its memories are used as they are, zero for a fresh one)
// into `sink` on up to `jobs` worker threads (at least 1; the segments are cut
// for `jobs`) and the calling thread, which writes. The output is that of one serial phaser_process pass. The first
// failure of any thread stops them all and is rethrown here; a source of other
// than 1 or 2 channels, or of a layout that is none of those above, is refused
// with std::invalid_argument before anything is read.
RenderCounts render_exact(RenderSource& source, RenderSink& sink, const Phaser& start, unsigned jobs,
                          const SchedulePolicy& policy = {});

// The processors this process may run on: a natural job count.
unsigned available_cores();

// ---- sources and sinks over buffers in memory

// Samples in memory, `frames` of `channels` laid out as `layout` (for example
// native_float32: floats at full scale 1.0, mapped as every front end maps
// them). Held, not copied: the buffer must outlive the render.
class MemorySource : public RenderSource {
 public:
  MemorySource(const void* samples, size_t frames, int channels, PcmLayout layout)
      : samples_(samples), frames_(frames), channels_(channels), layout_(layout) {}
  int channels() const override { return channels_; }
  int64_t frames() const override { return static_cast<int64_t>(frames_); }
  PcmLayout layout() const override { return layout_; }
  size_t read(void*, size_t) override { return 0; }
  const void* in_memory() const override { return samples_; }

 private:
  const void* samples_;
  size_t frames_;
  int channels_;
  PcmLayout layout_;
};

// Results into a buffer of at least frames * channels samples, each segment
// converted on a worker straight into its place: floats (by the shared
// float_samples mapping) or the 32-bit results themselves. The buffer must not
// overlap a MemorySource's: a segment is written while later ones still read
// the input before them for their lead-ins.
template <typename Sample>
class BufferSink : public RenderSink {
 public:
  explicit BufferSink(Sample* samples) : samples_(samples) {}
  void finish(const SegmentOutput& segment, SinkSlot*) override {
    const size_t count = segment.frames * static_cast<size_t>(segment.channels);
    Sample* into = samples_ + static_cast<size_t>(segment.first_frame) * static_cast<size_t>(segment.channels);
    if constexpr (std::is_same_v<Sample, float>)
      float_samples(segment.values, into, count);
    else
      std::copy_n(segment.values, count, into);
  }
  void write(const SegmentOutput&, SinkSlot*) override {}

 private:
  Sample* samples_;
};
using FloatBufferSink = BufferSink<float>;
using ValueBufferSink = BufferSink<int32_t>;

// The counts in one line, for people.
std::string counts_text(const RenderCounts& counts);

// Process-wide, optional, for speed only: keeps the segments' large buffers in
// the heap when freed instead of handing them back to the system, so that
// reusing them takes no page faults (which many threads at once queue on in the
// kernel). Call once before rendering; it changes how malloc serves the whole process.
void keep_freed_buffers();

// The pages wholly within `bytes` bytes from `data`, a heap buffer about to be
// freed, go back to the system now, on the calling thread, instead of staying
// in the heap until the process's exit frees them all on its one thread (the
// buffer then reads as zeros and is freed as usual). Speed only: elsewhere
// than Linux it does nothing.
void give_back_pages(void* data, size_t bytes);
