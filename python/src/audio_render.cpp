#include "audio_render.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "render/exact_render.h"
#include "render/sweep_track.h"

namespace {

// The serial path's unit: small enough to stay in the cache between its steps.
constexpr size_t block_frames = 4096;

// A stream no longer than the parallel render's shortest segment is one
// segment there: it goes no faster on many threads than on one.
bool worth_parallel(size_t frames, unsigned jobs) { return jobs > 1 && frames > SchedulePolicy{}.least_segment_frames; }

template <size_t width>
void gather_as(const AudioIn& in, size_t first, size_t count, unsigned char* into) {
  const size_t channels = static_cast<size_t>(in.channels);
  for (size_t c = 0; c < channels; ++c) {
    const unsigned char* from = in.channel[c] + static_cast<ptrdiff_t>(first) * in.frame_stride;
    unsigned char* to = into + c * width;
    for (size_t f = 0; f < count; ++f, from += in.frame_stride, to += channels * width) std::memcpy(to, from, width);
  }
}

// Frames [first, first + count) of `in`, interleaved as its layout into `into`.
void gather(const AudioIn& in, size_t first, size_t count, unsigned char* into) {
  switch (in.layout.bytes) {
    case 2: return gather_as<2>(in, first, count, into);
    case 8: return gather_as<8>(in, first, count, into);
    default: return gather_as<4>(in, first, count, into);
  }
}

// The frames starting at `first` where they lie, when interleaved; otherwise gathered into `room`.
const unsigned char* frames_at(const AudioIn& in, size_t first, size_t count, std::vector<unsigned char>& room) {
  if (in.interleaved()) return in.channel[0] + static_cast<ptrdiff_t>(first) * in.frame_stride;
  room.resize(count * in.layout.frame_bytes(in.channels));
  gather(in, first, count, room.data());
  return room.data();
}

// `frames` interleaved results as floats into the output channels from frame `first` on.
void write_floats(const int32_t* values, const AudioOut& out, size_t first, size_t frames, int channels) {
  if (channels == 2)
    float_samples_deinterleaved(values, out.channel[0] + first, out.channel[1] + first, frames);
  else
    float_samples(values, out.channel[0] + first, frames);
}

// Float channels whose samples lie one after another (the rows of a C-ordered
// array): mapped straight from where they lie by the shared buffer routines.
bool float_rows(const AudioIn& in) {
  return in.layout == native_float32 && in.frame_stride == static_cast<ptrdiff_t>(sizeof(float));
}

void tally_floats(const float* samples, size_t count, InputTally& tally) {
  for (size_t i = 0; i < count; ++i)
    if (!(samples[i] >= -input_limit && samples[i] <= input_limit)) {
      const SampleFate fate = sample_fate(samples[i]);
      tally.clipped += fate == SampleFate::Saturated;
      tally.not_a_number += fate == SampleFate::NotANumber;
    }
}

// Frames [first, first + frames) of `in` as interleaved 32-bit values.
// With `tally`, the samples that did not map as they were are counted there.
void build_block(const AudioIn& in, size_t first, size_t frames, int32_t* values, std::vector<unsigned char>& room,
                 InputTally* tally) {
  if (!float_rows(in)) {
    InputTally counted;
    decode_samples(in.layout, frames_at(in, first, frames, room), values, frames * in.channels, counted);
    if (tally != nullptr) *tally += counted;
    return;
  }
  const float* left = reinterpret_cast<const float*>(in.channel[0]) + first;
  const float* right = in.channels == 2 ? reinterpret_cast<const float*>(in.channel[1]) + first : nullptr;
  if (tally != nullptr) {
    tally_floats(left, frames, *tally);
    if (right != nullptr) tally_floats(right, frames, *tally);
  }
  if (right == nullptr) return build_values(left, values, frames);
  build_values_interleaved(left, right, values, frames);
}

void render_serial(Phaser& phaser, const AudioIn& in, const AudioOut& out, InputTally* tally) {
  const size_t channels = static_cast<size_t>(in.channels);
  std::vector<unsigned char> room;
  std::vector<int32_t> values(block_frames * channels), results(block_frames * channels);
  for (size_t first = 0; first < in.frames; first += block_frames) {
    const size_t frames = std::min(block_frames, in.frames - first);
    const size_t count = frames * channels;
    build_block(in, first, frames, values.data(), room, tally);
    int32_t* dest = out.values != nullptr ? out.values + first * channels : results.data();
    std::fill_n(dest, count, 0);
    phaser_process(phaser, values.data(), dest, static_cast<int32_t>(count), channels == 2);
    if (out.values == nullptr) write_floats(dest, out, first, frames, in.channels);
  }
}

// The audio for the parallel render: read in place when interleaved, otherwise
// gathered segment by segment by the workers, each through a source of its own.
class AudioSource : public RenderSource {
 public:
  explicit AudioSource(const AudioIn& in, size_t first = 0) : in_(in), next_(first) {}
  int channels() const override { return in_.channels; }
  int64_t frames() const override { return static_cast<int64_t>(in_.frames); }
  PcmLayout layout() const override { return in_.layout; }
  const void* in_memory() const override { return in_.interleaved() ? in_.channel[0] : nullptr; }
  size_t read(void* into, size_t frames) override {
    const size_t count = std::min(frames, in_.frames - next_);
    gather(in_, next_, count, static_cast<unsigned char*>(into));
    next_ += count;
    return count;
  }
  // Called by the engine, on any of its threads; the new source is used on one at a time.
  std::unique_ptr<RenderSource> open_at(uint64_t first) override {
    return std::make_unique<AudioSource>(in_, static_cast<size_t>(std::min<uint64_t>(first, in_.frames)));
  }

 private:
  const AudioIn& in_;
  size_t next_ = 0;
};

// Final segments converted straight into the float channels, on the workers.
class ChannelSink : public RenderSink {
 public:
  explicit ChannelSink(const AudioOut& out) : out_(out) {}
  // Called on a worker (or the writer) once per final segment; touches only the segment's own frames.
  void finish(const SegmentOutput& segment, SinkSlot*) override {
    write_floats(segment.values, out_, static_cast<size_t>(segment.first_frame), segment.frames, segment.channels);
  }
  void write(const SegmentOutput&, SinkSlot*) override {}

 private:
  const AudioOut& out_;
};

void render_parallel(Phaser& phaser, const AudioIn& in, const AudioOut& out, unsigned jobs, InputTally* tally) {
  AudioSource source(in);
  ChannelSink channel_sink(out);
  ValueBufferSink value_sink(out.values);
  RenderSink& sink = out.values != nullptr ? static_cast<RenderSink&>(value_sink) : channel_sink;
  const RenderCounts counts = render_exact(source, sink, phaser, jobs);
  Phaser end = SweepTrack(phaser).at(in.frames);
  std::copy(std::begin(counts.end_memories), std::end(counts.end_memories), std::begin(end.stages));
  phaser = end;
  if (tally != nullptr) *tally += counts.input;
}

}  // namespace

bool AudioIn::interleaved() const {
  const auto frame_bytes = static_cast<ptrdiff_t>(layout.frame_bytes(channels));
  return frame_stride == frame_bytes && (channels == 1 || channel[1] == channel[0] + layout.bytes);
}

void render_audio(Phaser& phaser, const AudioIn& in, const AudioOut& out, unsigned jobs, InputTally* tally) {
  // More threads than cores gain nothing and hold a window of segments each.
  jobs = jobs == 0 ? available_cores() : std::min(jobs, available_cores());
  if (worth_parallel(in.frames, jobs)) return render_parallel(phaser, in, out, jobs, tally);
  render_serial(phaser, in, out, tally);
}
