#include "sample_streams.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <type_traits>
#include <utility>

#include "args.h"
#include "demo_signal.h"

size_t ScaledFileSource::read(int32_t* values, size_t frames) {
  samples_.resize(frames * static_cast<size_t>(channels()));
  const size_t got = file_.read(samples_.data(), frames);
  for (size_t i = 0; i < got * static_cast<size_t>(channels()); ++i)
    values[i] = counted_build_value(samples_[i], tally_);
  return got;
}

DemoSource::DemoSource() : signal_(demo_signal()) {}
int DemoSource::channels() const { return demo_channels; }
int DemoSource::rate() const { return demo_rate; }
int64_t DemoSource::frames() const { return static_cast<int64_t>(signal_.size() / demo_channels); }

size_t DemoSource::read(int32_t* values, size_t frames) {
  const size_t got = std::min(frames, static_cast<size_t>(this->frames()) - position_);
  const double* from = signal_.data() + position_ * demo_channels;
  for (size_t i = 0; i < got * demo_channels; ++i) values[i] = build_value(from[i]);
  position_ += got;
  return got;
}

double gain_factor(double db) { return std::pow(10.0, db / 20.0); }

FileSink::FileSink(OutputFile& file, int channels, OutputFormat format, bool verbatim, double gain_db,
                   MonoSink* monitor)
    : file_(file),
      channels_(channels),
      scaling_(output_scaling(format, verbatim)),
      factor_without_gain_(scaling_.factor),
      gain_db_(gain_db),
      verbatim_(verbatim),
      monitor_(monitor) {
  if (gain_db != 0.0) scaling_.factor *= gain_factor(gain_db);
}

void FileSink::write(const int32_t* values, size_t frames) {
  convert(values, frames, block_, false, frames_written_);
  write(block_, frames);
  frames_written_ += frames;
}

// Float samples: at 0 dB exactly the shared mapping of build values to samples,
// which keeps what lies beyond full scale; saturated and counted only for the
// compressed encodings.
template <typename Sample>
void FileSink::convert_floats(Sample* samples, const int32_t* values, size_t count, uint64_t& clipped) const {
  const bool saturates = scaling_.saturates;
  if (gain_db_ == 0.0) {
    for (size_t i = 0; i < count; ++i) {
      if (saturates && (values[i] > build_scale || values[i] < -build_scale)) {
        ++clipped;
        samples[i] = values[i] > 0 ? Sample{1} : Sample{-1};
      } else if constexpr (std::is_same_v<Sample, float>) {
        samples[i] = float_sample(values[i]);
      } else {
        samples[i] = double_sample(values[i]);
      }
    }
    return;
  }
  const double factor = scaling_.factor;
  for (size_t i = 0; i < count; ++i) {
    const double value = values[i] * factor;
    const bool over = value < -1.0 || value > 1.0;
    if (saturates && over) ++clipped;
    samples[i] = static_cast<Sample>(saturates ? std::clamp(value, -1.0, 1.0) : value);
  }
}

// Rounds to the output's resolution and, for integers and the compressed
// encodings, saturates at its full scale. Integers
// go to libsndfile shifted to the full 32-bit range it takes.
void FileSink::convert(const int32_t* values, size_t frames, SinkBlock& block, bool raw, uint64_t first_frame) const {
  if (monitor_ != nullptr) block.mono_wanted = monitor_->wanted(first_frame, frames);
  convert_samples(values, frames, block, raw, first_frame);
  if (monitor_ != nullptr) monitor_->add_at(first_frame, frames, block.mono.data(), block.mono_wanted);
}

void FileSink::convert_samples(const int32_t* values, size_t frames, SinkBlock& block, bool raw,
                               uint64_t first_frame) const {
  const size_t count = frames * static_cast<size_t>(channels_);
  const OutputScaling& scaling = scaling_;
  block.clipped = 0;
  block.raw = false;
  block.highest = block.lowest = 0;
  block.mono.resize(monitor_ != nullptr ? block.mono_wanted.frames() : 0);
  // A file its threads encode (FLAC) always takes its samples' bytes.
  const bool encoded = file_.encodes_on_threads();
  const bool as_bytes = (raw || encoded) && file_.raw_layout().bytes != 0;
  if (verbatim_) {  // the values themselves, as 32-bit integers
    const auto as_they_are = [](const int32_t* from, int32_t* into, size_t n) { std::copy(from, from + n, into); };
    return convert_into(block.ints, values, frames, block, as_bytes, full_range_scale, as_they_are);
  }
  int32_t highest = 0, lowest = 0;  // apart from the block's, which the values might alias
  for (size_t i = 0; i < count; ++i) {
    highest = std::max(highest, values[i]);
    lowest = std::min(lowest, values[i]);
  }
  block.highest = highest;
  block.lowest = lowest;
  const auto to_floats = [&](const int32_t* from, auto* into, size_t n) { convert_floats(into, from, n, block.clipped); };
  if (scaling.is_double) return convert_into(block.doubles, values, frames, block, as_bytes, 1.0, to_floats);
  if (scaling.is_float) return convert_into(block.floats, values, frames, block, as_bytes, 1.0, to_floats);
  const auto to_ints = [&](const int32_t* from, int32_t* into, size_t n) {
    block.clipped += full_range_of_results(from, into, n, scaling.factor, 32 - scaling.shift);
  };
  convert_into(block.ints, values, frames, block, as_bytes, full_range_scale, to_ints);
  if (encoded) file_.encode(first_frame, block.bytes.data(), frames);
}

// The samples `convert` makes of the values, into `whole` or, `as_bytes`, laid
// out as the file's bytes a piece at a time: then no full-size block of samples
// stands between.
template <typename Sample, typename Convert>
void FileSink::convert_into(std::vector<Sample>& whole, const int32_t* values, size_t frames, SinkBlock& block,
                            bool as_bytes, double full_scale, const Convert& convert) const {
  const size_t count = frames * static_cast<size_t>(channels_);
  if (!as_bytes) {
    whole.resize(count);
    convert(values, whole.data(), count);
    return to_mono(whole.data(), 0, frames, full_scale, block);
  }
  const RawSampleLayout on_disk = file_.raw_layout();
  const PcmLayout layout{.kind = on_disk.is_float ? PcmLayout::Kind::Float : PcmLayout::Kind::Integer,
                         .bytes = on_disk.bytes,
                         .big_endian = on_disk.big_endian};
  const size_t width = static_cast<size_t>(on_disk.bytes);
  block.bytes.resize(count * width);
  Sample piece[4096];  // whole frames of mono or stereo
  for (size_t done = 0; done < count; done += std::size(piece)) {
    const size_t n = std::min(std::size(piece), count - done);
    convert(values + done, piece, n);
    if constexpr (std::is_same_v<Sample, int32_t>)
      pack_full_range(layout, piece, block.bytes.data() + done * width, n);
    else
      pack_floats(layout, piece, block.bytes.data() + done * width, n);
    const size_t piece_frame = done / static_cast<size_t>(channels_);
    to_mono(piece, piece_frame, piece_frame + n / static_cast<size_t>(channels_), full_scale, block);
  }
  block.raw = true;
}

void FileSink::write(const SinkBlock& block, size_t frames) {
  clipped_ += block.clipped;
  highest_ = std::max(highest_, block.highest);
  lowest_ = std::min(lowest_, block.lowest);
  if (block.raw)
    file_.write_raw(block.bytes.data(), frames);
  else if (!verbatim_ && scaling_.is_double)
    file_.write(block.doubles.data(), frames);
  else if (!verbatim_ && scaling_.is_float)
    file_.write(block.floats.data(), frames);
  else
    file_.write(block.ints.data(), frames);
  if (monitor_ != nullptr) monitor_->add(frames, block.mono.data(), block.mono_wanted);
  if (after_first_write_) std::exchange(after_first_write_, nullptr)();
}

// Whether the peaks would clip at this gain, as the writer computes it.
bool FileSink::clips_at(double gain_db) const {
  const double factor = gain_db == 0.0 ? factor_without_gain_ : factor_without_gain_ * gain_factor(gain_db);
  for (const int32_t peak : {highest_, lowest_}) {
    const double value = peak * factor;
    if (scaling_.is_float ? value < scaling_.lower || value > scaling_.upper
                          : std::llrint(value) < scaling_.lower || std::llrint(value) > scaling_.upper)
      return true;
  }
  return false;
}

std::optional<std::string> FileSink::gain_avoiding_clipping() const {
  if (clipped_ == 0) return std::nullopt;
  return gain_to_full_scale();
}

std::optional<std::string> FileSink::gain_to_full_scale() const {
  if (verbatim_ || (highest_ == 0 && lowest_ == 0)) return std::nullopt;
  const double peak =
      std::max(highest_ * factor_without_gain_ / scaling_.upper, lowest_ * factor_without_gain_ / scaling_.lower);
  double tenths = std::floor(-200.0 * std::log10(peak));
  for (int attempt = 0; attempt < 100; ++attempt, tenths -= 1.0) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", tenths / 10.0);
    std::string problem;
    const double gain_db = parse_number(text, problem);  // as the user will type it
    if (!clips_at(gain_db)) return std::string(text);
  }
  return std::nullopt;
}

// The mean of the channels at full scale 1.0, for the monitor, of the frames it
// reads among the block's [begin, end), whose samples start at `values`: into
// the block's mono samples, range after range.
template <typename Sample>
void FileSink::to_mono(const Sample* values, size_t begin, size_t end, double full_scale, SinkBlock& block) const {
  if (monitor_ == nullptr) return;
  const double weight = 1.0 / (full_scale * channels_);
  const MonoRanges& wanted = block.mono_wanted;
  float* mono = block.mono.data();  // at the start of range r
  for (size_t r = 0; r < wanted.count; mono += wanted.bounds[2 * r + 1] - wanted.bounds[2 * r], ++r) {
    const size_t from = std::max(begin, wanted.bounds[2 * r]), to = std::min(end, wanted.bounds[2 * r + 1]);
    for (size_t f = from; f < to; ++f) {
      double sum = 0.0;
      for (int c = 0; c < channels_; ++c) sum += values[(f - begin) * channels_ + c];
      mono[f - wanted.bounds[2 * r]] = static_cast<float>(sum * weight);
    }
  }
}
