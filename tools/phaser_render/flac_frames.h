// FLAC frames of fixed-size blocks, each encoded on its own and numbered by its
// place in the stream, so that any thread may encode any block.
//
// At the level used here libFLAC's frame for a block depends on that block's
// samples alone (no loose mid-side stereo, which would carry a choice from frame
// to frame), so frames encoded apart are the frames one encoder would write for
// the whole stream, but for their numbers: an encoder numbers its frames from 0,
// and each is renumbered here, its header's CRC-8 computed again and its CRC-16
// carried over to the new header.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// The shape of the samples: rate in Hz, channels, bits per sample (8 to 24).
struct FlacFormat {
  uint32_t rate = 0;
  uint32_t channels = 0;
  uint32_t bits = 0;
};

// The fixed block size and compression level: libFLAC's default level, which is
// also what libsndfile writes FLAC at.
struct FlacEncoding {
  static constexpr uint32_t block_frames = 4096;
  static constexpr uint32_t level = 5;
  // Whether the encoder takes this rate: it keeps to FLAC's streamable subset
  // (libFLAC's default, as libsndfile's), whose frames state their rate.
  static bool takes_rate(uint32_t rate);
};

// Encoded frames of consecutive blocks: their bytes one after another, and each
// frame's size.
struct FlacFrames {
  std::vector<unsigned char> bytes;
  std::vector<uint32_t> sizes;
  void clear() {
    bytes.clear();
    sizes.clear();
  }
};

// One libFLAC encoder, for one thread at a time. It computes no MD5 of its
// own where libFLAC lets that be turned off: the stream's MD5 is taken apart,
// in order (flac_output.h), and the frames do not depend on it.
//
// It encodes a run of blocks at once (encode), or keeps libFLAC's encoding open
// from run to run (feed_open) for a thread that encodes many: libFLAC's start
// and end cost about half a block's encoding each time. libFLAC encodes a block
// once a sample past it has come, so an open encoding gives out the frame of
// the last block fed only with the next feed, or at close().
class FlacFrameEncoder {
 public:
  explicit FlacFrameEncoder(const FlacFormat& format);  // throws ToolError
  ~FlacFrameEncoder();
  FlacFrameEncoder(const FlacFrameEncoder&) = delete;
  FlacFrameEncoder& operator=(const FlacFrameEncoder&) = delete;

  // Appends to `out` the frames of `frames` interleaved frames of `bytes`:
  // signed samples of bits / 8 little-endian bytes each (a WAV file's layout
  // but for 8 bits, which are signed here too), the first of which begins block
  // `first_block`. Whole blocks only, but for the stream's last, which may be
  // shorter. Throws ToolError when libFLAC fails.
  void encode(uint64_t first_block, const unsigned char* bytes, size_t frames, FlacFrames& out);

  // Feeds whole blocks to the open encoding, opening it first when it is not.
  // Throws ToolError when libFLAC fails; the encoding is closed then, and what
  // was fed into it is lost.
  void feed_open(const unsigned char* bytes, size_t frames);
  // Ends the open encoding: every block fed has its frame out.
  void close();
  bool is_open() const { return open_; }
  // The frames out and not yet taken, in the order their blocks were fed.
  size_t frames_out() const;
  // Appends the first `count` of them to `out`, numbered from `first_block` on.
  void take(size_t count, uint64_t first_block, FlacFrames& out);

 private:
  struct Capture;
  void start();
  void feed(const unsigned char* bytes, size_t frames);
  [[noreturn]] void failed(const char* what);
  bool close_unchecked();
  void* encoder_;  // FLAC__StreamEncoder
  bool open_ = false;  // between start() and libFLAC's finish
  FlacFormat format_;
  std::unique_ptr<Capture> capture_;  // kept with its memory from run to run
  std::vector<int32_t> block_;        // a block of each channel, unpacked for libFLAC
};

// FLAC's frame-header checksum (CRC-8, polynomial 0x07) and frame checksum
// (CRC-16, polynomial 0x8005), both from 0.
uint8_t flac_crc8(const unsigned char* bytes, size_t size);
uint16_t flac_crc16(const unsigned char* bytes, size_t size);

// Appends `frame`, a whole frame of a fixed-block-size stream, to `out` with its
// number replaced by `number`; throws std::logic_error when it is not a frame.
void append_renumbered_frame(const unsigned char* frame, size_t size, uint64_t number, std::vector<unsigned char>& out);
