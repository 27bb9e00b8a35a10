// Stretches of a FLAC file decoded by libFLAC straight into interleaved samples
// laid out as InputFile::read gives them, for the decoders that read a file
// apart (parallel_input.h): libsndfile's copying and conversion skipped, the
// samples the same.
//
// Only a clean stretch is given: a stretch that libFLAC reports anything
// about, or that comes out other than the file's STREAMINFO promised, is not,
// and the caller decodes it through libsndfile instead, whose reading (and
// whose message on a broken file) is the serial render's. Handles 8, 16 and
// 24 bits, as libsndfile reads FLAC.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// The shape a decoder expects of the file, as libsndfile found it.
struct FlacStretchShape {
  size_t channels = 0;
  uint64_t frames = 0;      // all of the stream's
  size_t sample_bytes = 2;  // 2: 16-bit samples as they are; 4: shifted to full range
};

class FlacStretchDecoder {
 public:
  // Opens `path`; nullptr when libFLAC cannot, or the file is not `shape`.
  static std::unique_ptr<FlacStretchDecoder> open(const std::string& path, const FlacStretchShape& shape);
  ~FlacStretchDecoder();
  FlacStretchDecoder(const FlacStretchDecoder&) = delete;
  FlacStretchDecoder& operator=(const FlacStretchDecoder&) = delete;

  // Frames [first, first + count) of the stream, within it, into `into`
  // (count * channels * sample_bytes bytes). False when they did not decode
  // cleanly; the decoder is then of no further use.
  bool decode(uint64_t first, size_t count, unsigned char* into);

 private:
  struct State;
  explicit FlacStretchDecoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};
