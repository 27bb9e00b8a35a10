#include "parallel_input.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "audio_io.h"
#include "flac_decoder.h"
#include "temp_output.h"

ParallelFileReader::ParallelFileReader(const std::string& path, const InputFile& file, unsigned decoders)
    : channels_(static_cast<size_t>(file.channels())),
      sample_bytes_(file.is_pcm16() ? 2 : 4),
      total_frames_(file.frames()),
      slots_((std::max(1u, decoders) + 1) * stretches_per_take) {
  for (unsigned i = 0; i < std::max(1u, decoders); ++i) decoders_.emplace_back([this, path] { decode(path); });
}

ParallelFileReader::~ParallelFileReader() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    for (Slot& slot : slots_) slot.freed.notify_all();
  }
  for (std::thread& decoder : decoders_) decoder.join();
}

// Each stretch straight through libFLAC while the file decodes cleanly there;
// otherwise through libsndfile from then on, which reads (or fails, with its
// message) as the serial render does.
struct ParallelFileReader::Decoder {
  std::unique_ptr<FlacStretchDecoder> flac;
  std::unique_ptr<InputFile> file;  // opened at the first stretch libFLAC does not give
};

void ParallelFileReader::open_file(const std::string& path, Decoder& decoder) const {
  decoder.file = std::make_unique<InputFile>(path);
  if (decoder.file->frames() != total_frames_ || static_cast<size_t>(decoder.file->channels()) != channels_)
    throw ToolError("cannot read '" + path + "': it changed while being read");
}

void ParallelFileReader::decode(const std::string& path) {
  Decoder decoder;
  try {
    decoder.flac = FlacStretchDecoder::open(
        path, {.channels = channels_, .frames = static_cast<uint64_t>(total_frames_), .sample_bytes = sample_bytes_});
    if (!decoder.flac) open_file(path, decoder);
  } catch (...) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::current_exception();
    slot_ready_.notify_one();
    return;
  }
  for (;;) {
    uint64_t first = 0;
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
      first = next_to_decode_;
      next_to_decode_ += stretches_per_take;
    }
    for (uint64_t stretch = first; stretch < first + stretches_per_take; ++stretch)
      if (!decode_into_slot(path, decoder, stretch)) return;
  }
}

// False at the end of the stream (later stretches are empty), at a failure, or
// when the reader stops.
bool ParallelFileReader::decode_into_slot(const std::string& path, Decoder& decoder, uint64_t stretch) {
  {
    std::unique_lock lock(mutex_);
    // A slot comes free once the reader has taken what it held.
    slot_of(stretch).freed.wait(lock, [&] { return stop_ || stretch < reading_ + slots_.size(); });
    if (stop_) return false;
  }
  Slot& slot = slot_of(stretch);  // this decoder's alone until marked ready
  std::exception_ptr failed;
  size_t got = 0;
  try {
    got = decode_stretch(path, decoder, stretch, slot.samples);
  } catch (...) {  // said when the reader comes to it, as reading straight through would
    failed = std::current_exception();
  }
  std::lock_guard lock(mutex_);
  slot.stretch = stretch;
  slot.frames = got;
  slot.failure = failed;
  slot.ready = true;
  slot_ready_.notify_one();  // the reader is the only one waiting
  return !failed && got == stretch_frames;
}

size_t ParallelFileReader::decode_stretch(const std::string& path, Decoder& decoder, uint64_t stretch,
                                          std::vector<unsigned char>& samples) const {
  samples.resize(stretch_frames * channels_ * sample_bytes_);
  const uint64_t first = stretch * stretch_frames;
  if (first >= static_cast<uint64_t>(total_frames_)) return 0;
  const size_t count = static_cast<size_t>(std::min<uint64_t>(stretch_frames, total_frames_ - first));
  if (decoder.flac && decoder.flac->decode(first, count, samples.data())) return count;
  decoder.flac.reset();
  if (!decoder.file) open_file(path, decoder);
  InputFile& file = *decoder.file;
  file.seek(first);
  size_t got = 0;
  for (size_t n = 1; got < stretch_frames && n != 0; got += n) {
    unsigned char* into = samples.data() + got * channels_ * sample_bytes_;
    n = sample_bytes_ == 2 ? file.read(reinterpret_cast<int16_t*>(into), stretch_frames - got)
                           : file.read(reinterpret_cast<int32_t*>(into), stretch_frames - got);
  }
  return got;
}

size_t ParallelFileReader::read(void* into, size_t frames) {
  std::unique_lock lock(mutex_);
  Slot* slot = nullptr;
  slot_ready_.wait(lock, [&] {
    slot = &slot_of(reading_);
    return failure_ || (slot->ready && slot->stretch == reading_);
  });
  if (failure_) std::rethrow_exception(failure_);
  if (slot->failure) std::rethrow_exception(slot->failure);
  const size_t n = std::min(frames, slot->frames - read_in_stretch_);
  lock.unlock();
  const size_t frame_bytes = channels_ * sample_bytes_;
  std::memcpy(into, slot->samples.data() + read_in_stretch_ * frame_bytes, n * frame_bytes);
  lock.lock();
  read_in_stretch_ += n;
  if (read_in_stretch_ == stretch_frames) {  // taken whole: the slot is free for a later stretch
    slot->ready = false;
    read_in_stretch_ = 0;
    ++reading_;
    slot->freed.notify_one();
  }
  return n;
}
