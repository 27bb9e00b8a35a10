// Where the render's values come from and where they go: build-buffer source
// values read from a file or the demo, build-buffer results written to a file.
#pragma once
#include <cstdint>
#include <vector>

#include "audio_io.h"

class SampleSource {
 public:
  virtual ~SampleSource() = default;
  virtual int channels() const = 0;
  virtual int rate() const = 0;
  virtual int64_t frames() const = 0;  // total, as far as known
  // Fills `values` with up to `frames` frames of source values; 0 at the end.
  virtual size_t read(int32_t* values, size_t frames) = 0;
  // Input samples beyond full scale, mapped to it.
  virtual uint64_t clipped() const { return 0; }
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
  uint64_t clipped() const override { return clipped_; }

 private:
  std::vector<double> samples_;
  uint64_t clipped_ = 0;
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

// Writes build-buffer results to a file: unchanged in verbatim mode, otherwise
// saturated to the output format's full scale, counting what clipped. Keeps a
// mono copy of what it wrote (full scale 1.0) when given a monitor.
class FileSink {
 public:
  FileSink(OutputFile& file, int channels, OutputScaling scaling, bool verbatim, std::vector<float>* monitor);
  void write(const int32_t* values, size_t frames);
  uint64_t clipped() const { return clipped_; }

 private:
  void write_scaled(const int32_t* values, size_t frames);
  template <typename Sample>
  void keep_mono(const Sample* values, size_t frames, double full_scale);
  OutputFile& file_;
  int channels_;
  OutputScaling scaling_;
  bool verbatim_;
  std::vector<float>* monitor_;
  std::vector<int32_t> ints_;
  std::vector<float> floats_;
  uint64_t clipped_ = 0;
};
