// Where the render's values come from and where they go: build-buffer source
// values read from a file or the demo, build-buffer results written to a file.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio_io.h"
#include "render/pcm_codec.h"
#include "spectrogram.h"

class SampleSource {
 public:
  virtual ~SampleSource() = default;
  virtual int channels() const = 0;
  virtual int rate() const = 0;
  virtual int64_t frames() const = 0;  // total, as far as known
  // Fills `values` with up to `frames` frames of source values; 0 at the end.
  virtual size_t read(int32_t* values, size_t frames) = 0;
  // Input samples beyond the input limit, mapped to it.
  virtual uint64_t clipped() const { return 0; }
  // Input samples that were not a number, taken as 0.
  virtual uint64_t not_a_number() const { return 0; }
};

// A source that reads an input file: its shape is the file's.
class FileSource : public SampleSource {
 public:
  explicit FileSource(InputFile& file) : file_(file) {}
  int channels() const override { return file_.channels(); }
  int rate() const override { return file_.rate(); }
  int64_t frames() const override { return file_.frames(); }

 protected:
  InputFile& file_;
};

// A file's samples scaled so that full scale is build_scale.
class ScaledFileSource : public FileSource {
 public:
  using FileSource::FileSource;
  size_t read(int32_t* values, size_t frames) override;
  uint64_t clipped() const override { return tally_.clipped; }
  uint64_t not_a_number() const override { return tally_.not_a_number; }

 private:
  std::vector<double> samples_;
  InputTally tally_;
};

// A 32-bit integer file's values, unscaled.
class VerbatimFileSource : public FileSource {
 public:
  using FileSource::FileSource;
  size_t read(int32_t* values, size_t frames) override { return file_.read(values, frames); }
};

// The built-in test signal, scaled like a file.
class DemoSource : public SampleSource {
 public:
  DemoSource();
  int channels() const override;
  int rate() const override;
  int64_t frames() const override;
  size_t read(int32_t* values, size_t frames) override;

 private:
  std::vector<double> signal_;
  size_t position_ = 0;  // next frame
};

// Build-buffer results converted for the file, with the count of those that
// clipped and the block's peaks before the gain.
struct SinkBlock {
  std::vector<int32_t> ints;         // full-range 32-bit, or the build values themselves in verbatim mode
  std::vector<float> floats;         // full scale 1.0
  std::vector<double> doubles;       // full scale 1.0, for 64-bit float files
  std::vector<unsigned char> bytes;  // or the file's own sample bytes, when converted for a raw write
  // For the monitor, when there is one: the channels' mean (full scale 1.0) of
  // the frames it reads, range after range; the others are not mixed.
  std::vector<float> mono;
  MonoRanges mono_wanted;
  bool raw = false;
  uint64_t clipped = 0;
  int32_t highest = 0, lowest = 0;
};

// A gain in dB as the factor it multiplies by.
double gain_factor(double db);
// The most --gain takes either way. From about +132 dB every value but 0 of the
// build buffer lands beyond full scale, and from about +138 dB its products pass
// what the conversion to integers can hold; -120 dB brings full scale below the
// last bit of 16-bit output.
inline constexpr double gain_limit_db = 120.0;

// Writes build-buffer results to a file: unchanged in verbatim mode, otherwise
// multiplied by the gain (none at 0 dB); a float or double file holds every
// value, beyond full scale too, while integers and the compressed encodings are
// saturated at their full scale, counting what clipped. Keeps a mono copy of what it wrote (full scale
// 1.0) to the monitor, when given one. Converting is apart from writing so that threads
// can convert blocks while one writes.
class FileSink {
 public:
  FileSink(OutputFile& file, int channels, OutputFormat format, bool verbatim, double gain_db, MonoSink* monitor);
  // The file's encoder threads and its MD5 may still read the block write()
  // converted last when a failed write stopped the render: they are waited for
  // before it goes.
  ~FileSink() { settle(); }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  void write(const int32_t* values, size_t frames);
  // Converts `frames` frames, the stream's from `first_frame` on, into `block`;
  // safe to call from several threads at once. With `raw`, and when the file
  // allows (OutputFile::raw_layout), the block holds the file's own sample
  // bytes, integers or floats, written past libsndfile's conversion in one
  // piece. A file its threads encode (FLAC) is encoded here.
  void convert(const int32_t* values, size_t frames, SinkBlock& block, bool raw, uint64_t first_frame) const;
  // Whether the render's threads lay out the samples as the file's own bytes
  // (OutputFile::raw_layout) for it to write as they are; FLAC's are encoded.
  bool writes_file_bytes() const { return file_.raw_layout().bytes != 0 && !file_.encodes_on_threads(); }
  // The frames of the file's encoder blocks, when it encodes in blocks; else 1.
  uint32_t block_frames() const { return file_.encodes_on_threads() ? FlacEncoding::block_frames : 1; }
  // Waits until the file's encoder threads are done with the blocks converted so far.
  void settle() const { file_.settle_encoding(); }
  // Writes a converted block, in stream order.
  void write(const SinkBlock& block, size_t frames);
  // Something to do once, after the first block is written (for testing).
  void after_first_write(std::function<void()> action) { after_first_write_ = std::move(action); }
  uint64_t clipped() const { return clipped_; }
  // When samples clipped: the gain in dB, to a tenth, that would have kept every
  // one of them within full scale.
  std::optional<std::string> gain_avoiding_clipping() const;
  // The gain in dB, to a tenth, that brings the peak nearest full scale without
  // clipping; nothing for silence.
  std::optional<std::string> gain_to_full_scale() const;

 private:
  template <typename Sample>
  void convert_floats(Sample* samples, const int32_t* values, size_t count, uint64_t& clipped) const;
  void convert_samples(const int32_t* values, size_t frames, SinkBlock& block, bool raw, uint64_t first_frame) const;
  template <typename Sample, typename Convert>
  void convert_into(std::vector<Sample>& whole, const int32_t* values, size_t frames, SinkBlock& block,
                    bool as_bytes, double full_scale, const Convert& convert) const;
  template <typename Sample>
  void to_mono(const Sample* values, size_t begin, size_t end, double full_scale, SinkBlock& block) const;
  static constexpr double full_range_scale = 2147483648.0;  // of full-range 32-bit ints
  bool clips_at(double gain_db) const;
  OutputFile& file_;
  int channels_;
  OutputScaling scaling_;  // its factor includes the gain
  double factor_without_gain_;
  double gain_db_;
  bool verbatim_;
  MonoSink* monitor_;
  SinkBlock block_;
  uint64_t frames_written_ = 0;  // by write(values, frames)
  uint64_t clipped_ = 0;
  int32_t highest_ = 0, lowest_ = 0;  // build-buffer peaks, before the gain
  std::function<void()> after_first_write_;
};
