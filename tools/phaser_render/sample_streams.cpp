#include "sample_streams.h"

#include <algorithm>
#include <cmath>

#include "demo_signal.h"

namespace {

// A sample (full scale 1.0) as a build-buffer source value; one beyond full
// scale, or not a number, is counted.
int32_t build_value(double sample, uint64_t& clipped) {
  if (sample_fate(sample) != SampleFate::Kept) ++clipped;
  return ::build_value(sample);
}

}  // namespace

size_t ScaledFileSource::read(int32_t* values, size_t frames) {
  samples_.resize(frames * static_cast<size_t>(channels()));
  const size_t got = file_.read(samples_.data(), frames);
  for (size_t i = 0; i < got * static_cast<size_t>(channels()); ++i) values[i] = build_value(samples_[i], clipped_);
  return got;
}

DemoSource::DemoSource() : signal_(demo_signal()) {}
int DemoSource::channels() const { return demo_channels; }
int DemoSource::rate() const { return demo_rate; }
int64_t DemoSource::frames() const { return static_cast<int64_t>(signal_.size() / demo_channels); }

size_t DemoSource::read(int32_t* values, size_t frames) {
  const size_t got = std::min(frames, static_cast<size_t>(this->frames()) - position_);
  uint64_t never_clipped = 0;
  const double* from = signal_.data() + position_ * demo_channels;
  for (size_t i = 0; i < got * demo_channels; ++i) values[i] = build_value(from[i], never_clipped);
  position_ += got;
  return got;
}

FileSink::FileSink(OutputFile& file, int channels, OutputScaling scaling, bool verbatim, std::vector<float>* monitor)
    : file_(file), channels_(channels), scaling_(scaling), verbatim_(verbatim), monitor_(monitor) {}

void FileSink::write(const int32_t* values, size_t frames) {
  convert(values, frames, block_);
  write(block_, frames);
}

// Rounds to the output's resolution and saturates at its full scale. Integers
// go to libsndfile shifted to the full 32-bit range it takes.
void FileSink::convert(const int32_t* values, size_t frames, SinkBlock& block, bool raw) const {
  const size_t count = frames * static_cast<size_t>(channels_);
  const OutputScaling& scaling = scaling_;
  block.clipped = 0;
  block.raw = false;
  if (verbatim_) {
    block.ints.assign(values, values + count);
    return;
  }
  if (scaling.is_float) {
    block.floats.resize(count);
    for (size_t i = 0; i < count; ++i) {
      const double value = values[i] * scaling.factor;
      if (value < scaling.lower || value > scaling.upper) ++block.clipped;
      block.floats[i] = static_cast<float>(std::clamp(value, scaling.lower, scaling.upper));
    }
    return;
  }
  const auto lower = static_cast<int64_t>(scaling.lower), upper = static_cast<int64_t>(scaling.upper);
  block.ints.resize(count);
  for (size_t i = 0; i < count; ++i) {
    int64_t value = std::llrint(values[i] * scaling.factor);
    if (value < lower || value > upper) {
      ++block.clipped;
      value = std::clamp(value, lower, upper);
    }
    block.ints[i] = static_cast<int32_t>(value * (int64_t{1} << scaling.shift));
  }
  if (raw && monitor_ == nullptr && file_.raw_layout().bytes != 0) lay_out(block, count);
}

// The samples as the file holds them: the top bytes of each full-range value,
// in the file's byte order.
void FileSink::lay_out(SinkBlock& block, size_t count) const {
  const OutputFile::RawLayout layout = file_.raw_layout();
  const int width = layout.bytes;
  block.bytes.resize(count * static_cast<size_t>(width));
  unsigned char* out = block.bytes.data();
  for (size_t i = 0; i < count; ++i, out += width) {
    const uint32_t top = static_cast<uint32_t>(block.ints[i]) >> (32 - 8 * width);
    for (int b = 0; b < width; ++b) out[layout.big_endian ? width - 1 - b : b] = static_cast<unsigned char>(top >> (8 * b));
  }
  block.raw = true;
}

void FileSink::write(const SinkBlock& block, size_t frames) {
  clipped_ += block.clipped;
  if (block.raw) return file_.write_raw(block.bytes.data(), frames);
  if (!verbatim_ && scaling_.is_float) {
    file_.write(block.floats.data(), frames);
    if (monitor_ != nullptr) keep_mono(block.floats.data(), frames, 1.0);
    return;
  }
  file_.write(block.ints.data(), frames);
  if (monitor_ != nullptr) keep_mono(block.ints.data(), frames, 2147483648.0);
}

template <typename Sample>
void FileSink::keep_mono(const Sample* values, size_t frames, double full_scale) {
  const double weight = 1.0 / (full_scale * channels_);
  for (size_t f = 0; f < frames; ++f) {
    double sum = 0.0;
    for (int c = 0; c < channels_; ++c) sum += values[f * channels_ + c];
    monitor_->push_back(static_cast<float>(sum * weight));
  }
}
