// A FLAC stream written from stretches of samples encoded on any threads.
//
// Stretches of the stream (a render's segments, or the serial render's blocks)
// are encoded where they become final, each by a libFLAC encoder of its own
// (flac_frames.h): the blocks wholly inside a stretch at once, a block that
// straddles the cut between two stretches once all of its pieces are in. One
// thread writes the frames in order. Every block is encoded from its own samples
// alone, so the bytes do not depend on how the stream was cut.
//
// The header is the one libFLAC writes as libsndfile uses it (STREAMINFO, then a
// comment block with only libFLAC's vendor string), so that a file is byte for
// byte the one libsndfile's FLAC writer makes of the same samples, and every
// front end that writes FLAC through libsndfile gives the same file. Into a file
// that can seek it is written first as a placeholder and completed at the end:
// frame sizes, total samples, the MD5 of the audio (computed in order on a thread
// of its own as the stretches come, flac_audio_md5.h). Into a pipe it is written once with what is known: the block
// size, and the length when it is given; the frame sizes and the MD5 are left
// unknown (0), as the format allows.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "flac_audio_md5.h"
#include "flac_frames.h"
#include "spare_pool.h"

// Where the stream's bytes go; throws ToolError on the first failed write.
class FlacByteSink {
 public:
  virtual ~FlacByteSink() = default;
  virtual void write(const void* bytes, size_t size) = 0;
  // Writes at `offset` from the start without moving on; only when it can seek.
  virtual void write_at(uint64_t offset, const void* bytes, size_t size) = 0;
  virtual bool can_seek() const = 0;
};

// Holds what is encoded until the writer has passed it (the caller bounds how
// far ahead it encodes), and up to 8 MB of samples written before the MD5 took them.
class FlacOutput {
 public:
  // Writes the stream's header into `sink`. `expected_frames` is the length when
  // known beforehand, 0 otherwise (a length past STREAMINFO's 36 bits is said as 0).
  FlacOutput(FlacByteSink& sink, const FlacFormat& format, uint64_t expected_frames);  // throws ToolError
  ~FlacOutput();
  FlacOutput(const FlacOutput&) = delete;
  FlacOutput& operator=(const FlacOutput&) = delete;

  // Encodes on `threads` threads of the stream's own from now on (before any
  // encode()): encode() then hands its whole blocks over, a few at a time so
  // that the threads share even the last stretch, and returns at once. Each
  // thread keeps its libFLAC encoding open while runs keep coming (libFLAC's
  // start and end once per spell of work, not per run). For callers whose own
  // threads may not be free to encode.
  void use_threads(unsigned threads);
  // Makes the MD5's digest now rather than at the first stretch: see FlacAudioMd5::make_digest.
  void make_md5_now() {
    if (md5_) md5_->make_digest();
  }
  // Waits until the stream's threads are done with what was handed to them: the
  // bytes given to encode() may then go, written or not (a render that stops on
  // a failure frees them unwritten: the MD5 copies what it has not yet taken).
  void settle();
  // Encodes frames [first_frame, first_frame + frames) of the stream, given as
  // interleaved samples of bits / 8 little-endian bytes each (a WAV file's
  // layout). Each stretch once; safe to call from several threads at once, in
  // any order. The bytes must stay as they are until write_before() has passed
  // them: the MD5 reads them in order, from there or from its copy.
  void encode(uint64_t first_frame, const unsigned char* bytes, size_t frames);
  // Writes, in order, every frame whose block ends at or before `end_frame`:
  // all of the stream before it must have been handed to encode(). One thread.
  void write_before(uint64_t end_frame);
  // Ends the stream after `total_frames`, all of them encoded: the last, shorter
  // block, the frames not yet written, and the completed header. Throws ToolError.
  void finish(uint64_t total_frames);

 private:
  struct Partial {  // a block whose pieces come from more than one stretch
    std::vector<unsigned char> bytes;
    size_t filled = 0;  // frames
  };
  struct Run {  // whole blocks to encode
    uint64_t first_block = 0;
    const unsigned char* bytes = nullptr;
    size_t frames = 0;
    std::shared_ptr<const Partial> owner;  // holds the bytes of a block gathered from pieces
  };
  // A run fed to a thread's open encoding whose frames are not all out yet.
  struct OpenRun {
    uint64_t first_block = 0;
    size_t blocks = 0;
    FlacFrames frames;
  };

  void encode_blocks(uint64_t first_block, const unsigned char* bytes, size_t frames);
  void hand_over(Run run);
  void run_handed_over();
  void encode_open(std::optional<FlacFrameEncoder>& encoder, std::deque<OpenRun>& open, const Run& run);
  void take_out(FlacFrameEncoder& encoder, std::deque<OpenRun>& open);
  void encoded(uint64_t first_block, FlacFrames frames);  // a run handed over, its frames all out
  void encoding_failed(size_t runs_lost);
  FlacFrames take_ready(uint64_t block);
  void add_to_partial(uint64_t block, size_t offset, const unsigned char* bytes, size_t frames);
  void write_chunk(const FlacFrames& chunk);
  std::vector<unsigned char> header(uint64_t total_frames, const unsigned char* md5) const;
  std::unique_ptr<FlacFrameEncoder> take_encoder();

  FlacByteSink& sink_;
  const FlacFormat format_;
  const size_t frame_bytes_;
  const bool seekable_;

  std::mutex mutex_;  // for what the encoding threads share
  std::condition_variable work_handed_over_;  // the stream's own threads wait on it
  std::condition_variable progress_;          // a chunk encoded, a failure, or nothing left to do
  std::map<uint64_t, FlacFrames> ready_;      // the frames of consecutive blocks, by the first
  std::deque<Run> handed_over_;  // to the stream's own threads
  size_t unfinished_ = 0;                           // handed over and not yet done
  bool stopping_ = false;
  std::exception_ptr failure_;  // the first of the stream's own threads
  std::vector<std::thread> threads_;
  std::map<uint64_t, Partial> partials_;
  SparePool<FlacFrameEncoder> idle_encoders_;

  // The writing thread's own
  uint64_t next_block_ = 0;
  uint32_t smallest_frame_ = 0, largest_frame_ = 0;
  std::unique_ptr<FlacAudioMd5> md5_;  // none into a pipe
};
