#include "flac_output.h"

#include <FLAC/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "temp_output.h"

namespace {

constexpr uint32_t block_frames = FlacEncoding::block_frames;
// The most blocks one hand-over to the stream's own threads encodes: short
// enough for the last segment's to spread over them, long enough that the
// hand-overs' locking and waking stay small (a thread's libFLAC encoding stays
// open from one to the next while more wait).
constexpr uint64_t blocks_per_hand_over = 8;
constexpr size_t streaminfo_bytes = 34;
constexpr unsigned streaminfo_type = 0, comment_type = 4;
// The length STREAMINFO says: its 36 bits, or 0 (not known) for a longer stream.
uint64_t told_length(uint64_t frames) { return frames < (uint64_t{1} << 36) ? frames : 0; }

// Bits packed from the most significant down, as FLAC's header fields are.
class BitWriter {
 public:
  explicit BitWriter(std::vector<unsigned char>& out) : out_(out) {}
  void put(uint64_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      if (used_ == 0) out_.push_back(0);
      out_.back() |= static_cast<unsigned char>(((value >> i) & 1) << (7 - used_));
      used_ = (used_ + 1) % 8;
    }
  }

 private:
  std::vector<unsigned char>& out_;
  int used_ = 0;
};

void put_block_header(std::vector<unsigned char>& out, bool last, unsigned type, size_t length) {
  BitWriter bits(out);
  bits.put(last ? 1 : 0, 1);
  bits.put(type, 7);
  bits.put(length, 24);
}

}  // namespace

FlacOutput::FlacOutput(FlacByteSink& sink, const FlacFormat& format, uint64_t expected_frames)
    : sink_(sink),
      format_(format),
      frame_bytes_(size_t{format.channels} * (format.bits / 8)),
      seekable_(sink.can_seek()) {
  if (seekable_) md5_ = std::make_unique<FlacAudioMd5>(frame_bytes_);
  const std::vector<unsigned char> bytes = header(told_length(expected_frames), nullptr);
  sink_.write(bytes.data(), bytes.size());
}

FlacOutput::~FlacOutput() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    work_handed_over_.notify_all();
  }
  for (std::thread& thread : threads_) thread.join();
}

void FlacOutput::use_threads(unsigned threads) {
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run_handed_over(); });
}

void FlacOutput::settle() {
  {
    std::unique_lock lock(mutex_);
    progress_.wait(lock, [&] { return unfinished_ == 0; });
  }
  if (md5_) md5_->hold_copies();  // the MD5 reads none of the bytes either
}

void FlacOutput::hand_over(Run run) {
  if (threads_.empty()) return encode_blocks(run.first_block, run.bytes, run.frames);
  std::lock_guard lock(mutex_);
  handed_over_.push_back(std::move(run));
  ++unfinished_;
  work_handed_over_.notify_one();
}

// Each of the stream's own threads keeps its encoding open while runs keep
// coming, and closes it (its last frame out) before it waits for more.
void FlacOutput::run_handed_over() {
  std::optional<FlacFrameEncoder> encoder;  // made at the first run
  std::deque<OpenRun> open;                 // fed, their frames not all out: two at most
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!handed_over_.empty() || !encoder || !encoder->is_open())
      work_handed_over_.wait(lock, [&] { return stopping_ || !handed_over_.empty(); });
    if (stopping_) return;
    std::optional<Run> run;
    if (!handed_over_.empty()) {
      run = std::move(handed_over_.front());
      handed_over_.pop_front();
    }
    lock.unlock();
    try {
      if (run) {
        encode_open(encoder, open, *run);
      } else {
        encoder->close();
        take_out(*encoder, open);
      }
    } catch (...) {  // the open runs are lost (the encoding is closed): the writer throws
      encoding_failed(open.size());
      open.clear();
    }
    lock.lock();
  }
}

// A block at a time, so that the run before it, which waits for this run's
// first sample to give out its last frame, is written as soon as it can be.
void FlacOutput::encode_open(std::optional<FlacFrameEncoder>& encoder, std::deque<OpenRun>& open, const Run& run) {
  open.push_back({.first_block = run.first_block, .blocks = run.frames / block_frames, .frames = {}});
  if (!encoder) encoder.emplace(format_);
  for (size_t done = 0; done < run.frames; done += block_frames) {
    encoder->feed_open(run.bytes + done * frame_bytes_, block_frames);
    take_out(*encoder, open);
  }
}

// Hands every open run whose frames are all out to the writer.
void FlacOutput::take_out(FlacFrameEncoder& encoder, std::deque<OpenRun>& open) {
  while (!open.empty() && encoder.frames_out() > 0) {
    OpenRun& run = open.front();
    const size_t taken = run.frames.sizes.size();
    const size_t n = std::min(encoder.frames_out(), run.blocks - taken);
    encoder.take(n, run.first_block + taken, run.frames);
    if (taken + n < run.blocks) return;
    encoded(run.first_block, std::move(run.frames));
    open.pop_front();
  }
}

void FlacOutput::encoded(uint64_t first_block, FlacFrames frames) {
  std::lock_guard lock(mutex_);
  ready_[first_block] = std::move(frames);
  --unfinished_;
  progress_.notify_all();
}

void FlacOutput::encoding_failed(size_t runs_lost) {
  std::lock_guard lock(mutex_);
  if (!failure_) failure_ = std::current_exception();
  unfinished_ -= runs_lost;
  progress_.notify_all();
}

// The header libFLAC writes at the level used, as libsndfile has it write: STREAMINFO,
// then the comment block with libFLAC's vendor string and no comments.
std::vector<unsigned char> FlacOutput::header(uint64_t total_frames, const unsigned char* md5) const {
  std::vector<unsigned char> out = {'f', 'L', 'a', 'C'};
  put_block_header(out, false, streaminfo_type, streaminfo_bytes);
  BitWriter bits(out);
  bits.put(block_frames, 16);  // the smallest block but the last, and the largest
  bits.put(block_frames, 16);
  bits.put(smallest_frame_, 24);  // 0: not known
  bits.put(largest_frame_, 24);
  bits.put(format_.rate, 20);
  bits.put(format_.channels - 1, 3);
  bits.put(format_.bits - 1, 5);
  bits.put(total_frames, 36);
  for (int i = 0; i < 16; ++i) bits.put(md5 != nullptr ? md5[i] : 0, 8);
  const std::string vendor = FLAC__VENDOR_STRING;
  put_block_header(out, true, comment_type, 4 + vendor.size() + 4);
  const auto little_endian_32 = [&](size_t value) {
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<unsigned char>(value >> (8 * b)));
  };
  little_endian_32(vendor.size());
  out.insert(out.end(), vendor.begin(), vendor.end());
  little_endian_32(0);  // comments
  return out;
}

std::unique_ptr<FlacFrameEncoder> FlacOutput::take_encoder() {
  if (std::unique_ptr<FlacFrameEncoder> encoder = idle_encoders_.take_spare()) return encoder;
  return std::make_unique<FlacFrameEncoder>(format_);
}

void FlacOutput::encode(uint64_t first_frame, const unsigned char* bytes, size_t frames) {
  // Read where they lie while threads of the stream's own encode (whose callers
  // keep the bytes until settle()); a caller that encodes itself may free them
  // on a failure before they were written: copied.
  if (md5_) md5_->offer(first_frame, bytes, frames, threads_.empty());
  const uint64_t end = first_frame + frames;
  for (uint64_t at = first_frame; at < end;) {
    const uint64_t block = at / block_frames, block_end = (block + 1) * block_frames;
    const unsigned char* from = bytes + (at - first_frame) * frame_bytes_;
    if (at % block_frames == 0 && block_end <= end) {  // whole blocks, straight from where they lie
      // Handed over in short runs: the writer waits for the last stretch's.
      const uint64_t whole_end = end / block_frames * block_frames;
      const uint64_t run_end =
          threads_.empty() ? whole_end : std::min(whole_end, at + blocks_per_hand_over * block_frames);
      const size_t run_frames = run_end - at;
      hand_over({.first_block = block, .bytes = from, .frames = run_frames, .owner = nullptr});
      at = run_end;
    } else {  // a piece of a block that other stretches share
      const uint64_t piece_end = std::min(end, block_end);
      add_to_partial(block, at % block_frames, from, piece_end - at);
      at = piece_end;
    }
  }
}

void FlacOutput::add_to_partial(uint64_t block, size_t offset, const unsigned char* bytes, size_t frames) {
  auto whole = std::make_shared<Partial>();  // its pieces copied: the bytes need not stay
  {
    std::lock_guard lock(mutex_);
    Partial& partial = partials_[block];
    partial.bytes.resize(block_frames * frame_bytes_);
    std::copy_n(bytes, frames * frame_bytes_, partial.bytes.data() + offset * frame_bytes_);
    partial.filled += frames;
    if (partial.filled < block_frames) return;
    *whole = std::move(partial);
    partials_.erase(block);
  }
  hand_over({.first_block = block, .bytes = whole->bytes.data(), .frames = block_frames, .owner = whole});
}

void FlacOutput::encode_blocks(uint64_t first_block, const unsigned char* bytes, size_t frames) {
  FlacFrames frames_encoded;
  std::unique_ptr<FlacFrameEncoder> encoder = take_encoder();
  encoder->encode(first_block, bytes, frames, frames_encoded);
  idle_encoders_.give_back(std::move(encoder));
  std::lock_guard lock(mutex_);
  ready_[first_block] = std::move(frames_encoded);
  progress_.notify_all();
}

FlacFrames FlacOutput::take_ready(uint64_t block) {
  std::unique_lock lock(mutex_);
  progress_.wait(lock, [&] { return failure_ || ready_.count(block) != 0 || unfinished_ == 0; });
  if (failure_) std::rethrow_exception(failure_);
  const auto found = ready_.find(block);
  if (found == ready_.end()) throw std::logic_error("a FLAC block was written before it was encoded");
  FlacFrames chunk = std::move(found->second);
  ready_.erase(found);
  return chunk;
}

void FlacOutput::write_before(uint64_t end_frame) {
  const uint64_t end_block = end_frame / block_frames;
  while (next_block_ < end_block) write_chunk(take_ready(next_block_));
  if (md5_) md5_->release(end_frame);  // the caller's bytes may go
}

void FlacOutput::write_chunk(const FlacFrames& chunk) {
  sink_.write(chunk.bytes.data(), chunk.bytes.size());
  for (const uint32_t size : chunk.sizes) {
    smallest_frame_ = smallest_frame_ == 0 ? size : std::min(smallest_frame_, size);
    largest_frame_ = std::max(largest_frame_, size);
  }
  next_block_ += chunk.sizes.size();
}

void FlacOutput::finish(uint64_t total_frames) {
  if (const size_t rest = total_frames % block_frames) {  // the last block, shorter than the others
    Partial last;
    {
      std::lock_guard lock(mutex_);
      const auto found = partials_.find(total_frames / block_frames);
      if (found == partials_.end() || found->second.filled != rest)
        throw std::logic_error("the last FLAC block was not encoded");
      last = std::move(found->second);
      partials_.erase(found);
    }
    encode_blocks(total_frames / block_frames, last.bytes.data(), rest);
  }
  write_before((total_frames + block_frames - 1) / block_frames * block_frames);
  std::unique_lock lock(mutex_);
  progress_.wait(lock, [&] { return unfinished_ == 0; });
  if (failure_) std::rethrow_exception(failure_);
  if (!partials_.empty() || !ready_.empty()) throw std::logic_error("FLAC blocks were left unwritten");
  lock.unlock();
  if (!seekable_) return;
  unsigned char md5[16];
  md5_->digest(md5);
  const std::vector<unsigned char> bytes = header(told_length(total_frames), md5);
  sink_.write_at(0, bytes.data(), bytes.size());
}
