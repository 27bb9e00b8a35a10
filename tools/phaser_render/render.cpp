/*
 * Passes samples through three stages joined by queues of recycled blocks. Input blocks circulate
 * between the reader and the processing loop through free_in and full_in, output blocks between
 * that loop and the writer through free_out and full_out. Both pools are filled before the threads
 * start, so a stage that runs ahead waits for a free block and memory stays bounded. A block of
 * zero frames ends the stream; a failure instead aborts all four queues, which wakes the waiting
 * stages so that the joins can return.
 */
#include "render.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "render/first_failure.h"

namespace {

// In frames, rounded down by render() to whole passes but never below one: passes of 1000 frames
// give blocks of 16000, passes of 20000 give blocks of 20000.
constexpr size_t target_block_frames = 16384;
constexpr size_t blocks_per_pool = 4;

struct Block {
  std::vector<int32_t> values;
  size_t frames = 0;  // 0 marks the end of the stream
};

// A queue between threads. Once aborted, every pop answers nothing at once.
class Channel {
 public:
  // Never waits: the queue itself has no limit. One wake-up is enough, as each queue has a single
  // thread popping from it.
  void push(Block block) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(block));
    }
    ready_.notify_one();
  }
  std::optional<Block> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return aborted_ || !items_.empty(); });
    // An abort wins over blocks still queued, so they are dropped.
    if (aborted_) return std::nullopt;
    Block block = std::move(items_.front());
    items_.pop_front();
    return block;
  }
  void abort() {
    {
      std::lock_guard lock(mutex_);
      aborted_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Block> items_;
  bool aborted_ = false;
};

// The four queues of the pipeline and the first failure among its threads.
struct Pipeline {
  Channel free_in, full_in, free_out, full_out;
  FirstFailure failure;

  template <typename Work>
  void guarded(Work&& work) {
    failure.guarded(work, [&] {
      for (Channel* channel : {&free_in, &full_in, &free_out, &full_out}) channel->abort();
    });
  }
};

void read_all(Pipeline& pipe, SampleSource& source, size_t block_frames) {
  while (std::optional<Block> block = pipe.free_in.pop()) {
    block->frames = source.read(block->values.data(), block_frames);
    const bool end = block->frames == 0;
    pipe.full_in.push(std::move(*block));
    if (end) return;
  }
}

void write_all(Pipeline& pipe, FileSink& sink) {
  while (std::optional<Block> block = pipe.full_out.pop()) {
    if (block->frames == 0) return;
    sink.write(block->values.data(), block->frames);
    // The whole block is cleared, not just the frames written, as a later pass may use more of it.
    std::fill(block->values.begin(), block->values.end(), 0);  // the next build buffer starts at zero
    pipe.free_out.push(std::move(*block));
  }
}

// Output blocks come zeroed from the pool, so each pass mixes into a build buffer at zero.
uint64_t process_all(Pipeline& pipe, FilterSession& session, uint32_t pass_frames, Progress& progress) {
  uint64_t done = 0;
  while (std::optional<Block> in = pipe.full_in.pop()) {
    if (in->frames == 0) break;
    std::optional<Block> out = pipe.free_out.pop();
    if (!out) return done;
    session.process(in->values.data(), out->values.data(), in->frames, pass_frames);
    out->frames = in->frames;
    done += in->frames;
    pipe.free_in.push(std::move(*in));
    pipe.full_out.push(std::move(*out));
    progress.update(done);
  }
  // The end marker carries no samples, so it need not wait for a block from the pool.
  pipe.full_out.push(Block{});
  return done;
}

}  // namespace

Progress::Progress(bool enabled, int64_t total_frames, int rate)
    : enabled_(enabled), total_frames_(total_frames), rate_(rate) {}

void Progress::update(uint64_t frames_done) {
  using namespace std::chrono_literals;
  if (!enabled_) return;
  const Clock::time_point now = Clock::now();
  if (now - start_ < 300ms || now - last_draw_ < 100ms) return;
  last_draw_ = now;
  drawn_ = true;
  const double seconds = static_cast<double>(frames_done) / rate_;
  if (total_frames_ <= 0) {
    std::fprintf(stderr, "\rphaser-render: %.1f s rendered", seconds);
    return;
  }
  constexpr int width = 40;
  // Capped at 1 so that a source longer than announced cannot make the padding width negative. A
  // quarter done gives filled = 10 of 40.
  const double share = std::min(1.0, static_cast<double>(frames_done) / static_cast<double>(total_frames_));
  const int filled = static_cast<int>(share * width);
  std::fprintf(stderr, "\rphaser-render: [%.*s%*s] %3d%%  %.1f of %.1f s", filled,
               "########################################", width - filled, "", static_cast<int>(share * 100), seconds,
               static_cast<double>(total_frames_) / rate_);
}

void Progress::finish() {
  if (drawn_) std::fputs("\r\033[K", stderr);
  drawn_ = false;
}

uint64_t render(SampleSource& source, FilterSession& session, FileSink& sink, uint32_t pass_frames,
                Progress& progress) {
  const size_t channels = static_cast<size_t>(source.channels());
  // Whole passes per block, so that passes have their set length up to the last.
  const size_t block_frames = pass_frames * std::max<size_t>(1, target_block_frames / pass_frames);
  Pipeline pipe;
  for (size_t i = 0; i < blocks_per_pool; ++i) {
    pipe.free_in.push(Block{std::vector<int32_t>(block_frames * channels), 0});
    pipe.free_out.push(Block{std::vector<int32_t>(block_frames * channels), 0});
  }
  uint64_t done = 0;
  std::thread reader([&] { pipe.guarded([&] { read_all(pipe, source, block_frames); }); });
  std::thread writer([&] { pipe.guarded([&] { write_all(pipe, sink); }); });
  // Guarded although it runs on the calling thread: an exception leaving here past two unjoined
  // threads would terminate the program.
  pipe.guarded([&] { done = process_all(pipe, session, pass_frames, progress); });
  reader.join();
  writer.join();
  // Only after both joins, since the threads use this function's locals by reference.
  pipe.failure.rethrow();
  return done;
}
