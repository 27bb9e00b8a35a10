// A file's samples decoded by several decoders at once, each a stretch of the
// stream ahead of the one reader that takes them in order. For types whose
// decoder seeks exactly (FLAC: every frame decodes on its own, and libsndfile
// seeks to the sample), so that a stretch decoded after a seek holds exactly
// what reading straight through gives; the file is opened again by each decoder.
// FLAC is decoded by libFLAC itself where it decodes cleanly (flac_decoder.h),
// through libsndfile otherwise.
//
// Each decoder takes stretch_frames * stretches_per_take consecutive frames at a
// time, so that it seeks once for them (seeking costs a fifth of decoding a
// stretch), and decodes them into a ring of (decoders + 1) * stretches_per_take
// slots, a stretch each; a decoder waits while the reader is that far behind,
// so memory stays bounded (6 MB at 5 decoders for 16-bit stereo) whatever the
// length.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class InputFile;

class ParallelFileReader {
 public:
  // Starts `decoders` threads on the file at `path`, which `file` is open on.
  ParallelFileReader(const std::string& path, const InputFile& file, unsigned decoders);
  ~ParallelFileReader();  // stops the decoders
  ParallelFileReader(const ParallelFileReader&) = delete;
  ParallelFileReader& operator=(const ParallelFileReader&) = delete;

  // The next frames in order, as InputFile::read gives them: 16-bit samples as
  // they are for a 16-bit file, otherwise full-range 32-bit integers. Up to
  // `frames`, 0 at the end. Rethrows a decoder's failure.
  size_t read(void* into, size_t frames);
  size_t sample_bytes() const { return sample_bytes_; }  // 2 or 4, as read() gives them

  static constexpr size_t stretch_frames = 1 << 16;
  static constexpr unsigned stretches_per_take = 4;

 private:
  struct Slot {
    uint64_t stretch = 0;  // which stretch the slot holds
    bool ready = false;
    std::vector<unsigned char> samples;
    size_t frames = 0;  // fewer than stretch_frames: the stream ends there
    std::exception_ptr failure;  // decoding it failed
    std::condition_variable freed;  // the decoder of the stretch that takes it next waits on it
  };
  struct Decoder;
  void decode(const std::string& path);
  bool decode_into_slot(const std::string& path, Decoder& decoder, uint64_t stretch);
  void open_file(const std::string& path, Decoder& decoder) const;
  size_t decode_stretch(const std::string& path, Decoder& decoder, uint64_t stretch,
                        std::vector<unsigned char>& samples) const;
  Slot& slot_of(uint64_t stretch) { return slots_[stretch % slots_.size()]; }

  const size_t channels_;
  const size_t sample_bytes_;
  const int64_t total_frames_;
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable slot_ready_;  // the reader waits on it
  uint64_t next_to_decode_ = 0;  // the next stretch a decoder takes
  uint64_t reading_ = 0;         // the stretch the reader takes from
  size_t read_in_stretch_ = 0;   // frames of it already taken
  bool stop_ = false;
  std::exception_ptr failure_;  // a decoder could not open the file
  std::vector<std::thread> decoders_;
};
