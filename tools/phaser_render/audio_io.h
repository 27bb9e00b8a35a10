// Audio files through libsndfile, and the mapping between their samples and
// build-buffer values.
#pragma once
#include <sndfile.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "checked_output.h"
#include "flac_file.h"
#include "output_formats.h"
#include "piped_input.h"
#include "phaser/sample_domain.h"
#include "sndfile_sink.h"
#include "temp_output.h"

// The name that stands for standard input or output in place of a file.
inline constexpr char standard_stream[] = "-";

// A length in frames from which it stands for "not known": libsndfile gives a
// stream whose header does not say as (2^63 - 1 - header bytes) / frame bytes,
// just under 2^59 for 16-byte frames; no file holds 2^56 frames.
inline constexpr int64_t unknown_length_frames = int64_t{1} << 56;
inline bool length_known(int64_t frames) { return frames < unknown_length_frames; }

// Full-scale range of a build value after saturation, per output format.
struct OutputScaling {
  double factor;  // output value = build value * factor, before clamping
  double lower, upper;
  int shift;  // integer formats: left shift into a full-range 32-bit int
  bool is_float;
  bool is_double;  // float samples written as 64-bit floats
  bool saturates;  // clamped to [lower, upper], and counted; a float or double file holds every value
};
OutputScaling output_scaling(OutputFormat format, bool verbatim);

// How a file's samples lie on disk when they are plain integer PCM or floats
// that can be read or written as they are: bytes per sample (0 when they
// cannot), byte order.
struct RawSampleLayout {
  int bytes = 0;
  bool big_endian = false;
  bool is_float = false;  // IEEE float samples (4 or 8 bytes), full scale 1.0
};

// A readable audio file, or standard input ("-").
class InputFile {
 public:
  explicit InputFile(const std::string& path);  // throws ToolError
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  int channels() const { return info_.channels; }
  int rate() const { return info_.samplerate; }
  // Total frames; for a stream whose header does not say, more than any file holds.
  int64_t frames() const { return info_.frames; }
  bool is_pcm32() const { return (info_.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_32; }
  bool is_pcm16() const { return (info_.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16; }
  // Whether its samples are integers that read(int32_t*) gives exactly (shifted to full range).
  bool is_integer_pcm() const;
  std::string subtype_name() const;
  OutputFormat own_format() const;  // the nearest output format to the file's samples
  // The frames the file's header promises, when it promises more than the file
  // holds (a file cut short); otherwise frames(). For a stream what its header
  // promises, unknown for a placeholder (a stream that ends before it fails).
  int64_t promised_frames() const { return promised_frames_; }
  // For messages: the path in quotes, or "standard input".
  const std::string& path() const { return path_; }

  size_t read(int32_t* values, size_t frames);  // unscaled, full-range 32-bit
  size_t read(int16_t* values, size_t frames);  // unscaled, for 16-bit PCM: each sample as it is
  // Whether stretches of it decode exactly apart, each by the file opened again
  // and sought to (FLAC in a file, not a stream); then the name it was opened by.
  bool decodes_apart() const { return decodes_apart_; }
  const std::string& opened_name() const { return opened_name_; }
  void seek(uint64_t frame);  // to a frame within it; throws ToolError
  // Its samples as they lie in the file, for 16-, 24- and 32-bit PCM and float in a plain container.
  RawSampleLayout raw_layout() const { return raw_layout_; }
  size_t read_raw(void* bytes, size_t frames);  // frames read, laid out as raw_layout() says
  // Where its raw_layout() samples begin in a regular file, found where
  // libsndfile reads the first frame and checked against what it reads at
  // both ends; nullopt for a stream or where they do not agree. Leaves the read
  // position at the first frame.
  std::optional<uint64_t> samples_offset();
  // Of the file as opened; for standard input -1, or a descriptor of its pipe of our own.
  int descriptor() const { return fd_; }
  // Fails when a render has read fewer than frames() of a file whose plain
  // samples libsndfile measured at the open (raw_layout(), a file that can
  // seek): another program cut it short meanwhile, and the output would end
  // early. A header that promised more than the file held from the start is
  // not this: frames() is what it held, and the shortfall is only said.
  void check_whole(uint64_t frames_read) const;
  ToolError cut_short() const;  // the failure check_whole() throws
  // Whether it holds the frames() it says, as far as can be known before it is
  // read: a stream's reads fail short of them, and libsndfile measures plain
  // samples by the file's size; another file's length (FLAC's STREAMINFO, an
  // estimate of an MP3's) is sure where its last frame decodes and no frame
  // follows it. Looked at through a description of the file's own: the reads
  // stay where they are.
  bool holds_its_length() const;
  size_t read(double* values, size_t frames);   // full scale is 1.0

 private:
  void check_read() const;
  size_t frames_to_ask(size_t frames) const;
  size_t checked_frames(sf_count_t got, size_t asked);
  RawSampleLayout layout_in_file() const;
  std::string path_;
  SF_INFO info_{};
  // What libsndfile reads a stream through where it must (PipedInput::reads); outlives file_.
  std::unique_ptr<PipedInput> piped_;
  uint64_t frames_streamed_ = 0;       // read from it so far
  // A stream's length as its header promises it, which reads stop at and must
  // reach; unknown_length_frames for a file, or a stream that promises none.
  int64_t stream_promise_ = unknown_length_frames;
  int64_t stream_least_ = unknown_length_frames;  // the fewest of them that are the whole stream (W64's last 8 bytes)
  SNDFILE* file_ = nullptr;
  int fd_ = -1;  // the file libsndfile reads, ours to close
  int64_t promised_frames_ = 0;
  RawSampleLayout raw_layout_;  // found once, at the open
  std::string opened_name_;
  bool decodes_apart_ = false;
};

// An audio file being written: under a temporary name until committed, or
// straight into a device, a pipe or standard output ("-"). Every byte goes
// through a CheckedOutput, so a failed write anywhere, the encoders' final flush
// included, fails the file with the system's reason.
class OutputFile {
 public:
  // `expected_frames` is how long the output will be, 0 or less when unknown: a
  // WAV file that may outgrow the 4 GiB a WAV header can describe is begun as
  // RF64, which libsndfile turns back into WAV at the end if it stayed small.
  // A header that states the length before the samples and is never completed
  // (FLAC's STREAMINFO in a pipe) states it only where `length_is_sure` says
  // the input holds it (InputFile::holds_its_length), else leaves it unsaid.
  OutputFile(const std::string& path, const FileType& type, int rate, int channels, OutputFormat format,
             int64_t expected_frames, const std::function<bool()>& length_is_sure = nullptr);  // throws ToolError
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(const int32_t* values, size_t frames);  // full-range 32-bit ints
  void write(const float* values, size_t frames);    // full scale is 1.0
  void write(const double* values, size_t frames);   // full scale is 1.0
  // How the file's samples lie on disk, when libsndfile lays them plainly
  // (lays_samples_plainly) and write_raw can take them: bytes per sample,
  // integers or floats, and whether big-endian. 0 bytes otherwise.
  using RawLayout = RawSampleLayout;
  RawLayout raw_layout() const { return raw_layout_; }
  void write_raw(const void* bytes, size_t frames);  // samples already laid out as raw_layout says
  // FLAC is encoded by the render's threads (encode, any thread, of the
  // samples laid out as raw_layout() says), then written in order by
  // write_raw(bytes, frames), which only takes the MD5's copy of the bytes:
  // those given to encode() must stay until written.
  bool encodes_on_threads() const { return flac_ != nullptr; }
  void encode(uint64_t first_frame, const unsigned char* bytes, size_t frames) {
    flac_->encode(first_frame, bytes, frames);
  }
  // Encodes on `threads` threads of its own, so that a writer that converts a
  // segment itself does not also encode it.
  void use_encoder_threads(unsigned threads) {
    if (flac_) flac_->use_threads(threads);
  }
  // Makes the MD5 of FLAC's audio ready now: for a render that starts no
  // threads of its own, whose start its load could hold up.
  void make_md5_now() {
    if (flac_) flac_->make_md5_now();
  }
  // Waits until those threads have read every byte given to encode(), so that
  // the bytes may go: see FlacOutput::settle.
  void settle_encoding() {
    if (flac_) flac_->settle();
  }
  // Completes the file and, where it is a file of its own, reads back its header
  // to see that it holds what was written; throws when it cannot.
  void close();
  void commit();                                     // moves the closed file into place
  const std::string& name() const { return name_; }  // the path in quotes, or "standard output"

 private:
  template <typename Sample>
  void write_samples(const Sample* values, size_t frames);
  template <typename Sample>
  void write_staged(const Sample* values, size_t frames);
  void check_written(sf_count_t written, sf_count_t wanted);
  void pad_last_block();
  [[noreturn]] void fail(int libsndfile_error);
  void verify() const;
  ToolError no_audio() const;  // the failure of a file libsndfile makes of no audio that does not read back
  std::string name_;
  std::string title_;                 // the type and format, for messages
  std::unique_ptr<TempOutput> temp_;  // none for standard output
  std::unique_ptr<CheckedOutput> out_;
  std::unique_ptr<SndfileSink> sink_;
  SNDFILE* file_ = nullptr;
  std::unique_ptr<FlacFile> flac_;  // instead of file_, for FLAC
  int channels_ = 0, rate_ = 0;
  bool lossless_ = true;
  bool headerless_ = false;  // raw samples: nothing to read back
  SF_INFO shape_{};          // the type, format, rate and channels libsndfile is asked to write
  int block_frames_ = 1;     // the file holds whole blocks of these (block_frames)
  uint64_t frames_written_ = 0;  // handed over
  uint64_t frames_taken_ = 0;    // taken by libsndfile
  RawLayout raw_layout_;
  // Encoders whose bytes depend on the size of each write are fed in writes of
  // one size: the same file whatever blocks the render hands over.
  bool staged_ = false;
  std::vector<int32_t> staged_ints_;
  std::vector<float> staged_floats_;
  std::vector<double> staged_doubles_;
};

// A name as a message shows it on one line: control characters as \n, \t or \xNN.
std::string printable(const std::string& name);
// A path in quotes for messages (printable), or the stream's name for "-".
std::string shown_name(const std::string& path, const char* stream_name);

// The output's type: --type when given, otherwise its extension's; throws ToolError.
FileType output_type(const std::string& path, const std::optional<FileType>& type);
