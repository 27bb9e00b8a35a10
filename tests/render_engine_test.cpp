// The exact parallel render in-process, against one serial phaser_process pass
// over the whole stream: the same bits under every schedule, also when runs are
// dropped and re-run, when the sink or the source fails, when there are more
// jobs than segments, and when the source ends before it said it would.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "phaser/phaser_lanes.h"
#include "render/exact_render.h"

namespace {

// Noise, then a sine, then digital silence after sound (where the true memories
// keep cycling through subnormal values), as 32-bit values at `channels`.
std::vector<int32_t> test_signal(size_t frames, int channels) {
  std::vector<int32_t> values(frames * static_cast<size_t>(channels));
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> noise(-0.9, 0.9);
  for (size_t f = 0; f < frames; ++f)
    for (int c = 0; c < channels; ++c) {
      const double sample = f < frames / 2   ? noise(rng)
                            : f < frames * 3 / 4 ? 0.8 * std::sin(0.01 * static_cast<double>(f) + c)
                                                 : 0.0;
      values[f * static_cast<size_t>(channels) + static_cast<size_t>(c)] = build_value(sample);
    }
  return values;
}

Phaser phaser_with(float feedback) {
  Phaser p{};
  phaser_init(p, 44100);
  phaser_set_param(p, PhaserParam::Feedback, feedback, 44100);
  return p;
}

// The output of one serial pass of the core from `start`; `end`, when given,
// gets the phaser after it.
std::vector<int32_t> serial_output(const std::vector<int32_t>& in, int channels, Phaser start,
                                   Phaser* end = nullptr) {
  std::vector<int32_t> out(in.size(), 0);
  phaser_process(start, in.data(), out.data(), static_cast<int32_t>(in.size()), channels == 2);
  if (end != nullptr) *end = start;
  return out;
}

// 32-bit values read in odd pieces, as a decoder gives them; `ends_at` frames
// may fall short of those it says it has, and `fails_at` makes a read throw.
class PieceSource : public RenderSource {
 public:
  PieceSource(const std::vector<int32_t>& values, int channels) : values_(values), channels_(channels) {}
  int channels() const override { return channels_; }
  int64_t frames() const override { return promised_ >= 0 ? promised_ : static_cast<int64_t>(available()); }
  PcmLayout layout() const override { return native_values; }
  size_t read(void* into, size_t frames) override {
    if (fails_at_ != 0 && position_ >= fails_at_) throw std::runtime_error("the source failed");
    const size_t left = position_ < available() ? available() - position_ : 0;  // opened past the end: none
    const size_t n = std::min({frames, left, size_t{777}});
    std::memcpy(into, values_.data() + position_ * channels_, n * channels_ * sizeof(int32_t));
    position_ += n;
    return n;
  }
  PieceSource& promising(int64_t frames) { return promised_ = frames, *this; }
  PieceSource& failing_at(size_t frame) { return fails_at_ = frame, *this; }
  // Openable at any frame, as a file or a seeking decoder is; counts the openings.
  PieceSource& at_positions(std::atomic<int>& openings) { return openings_ = &openings, *this; }
  std::unique_ptr<RenderSource> open_at(uint64_t first) override {
    if (openings_ == nullptr) return nullptr;
    ++*openings_;
    auto other = std::make_unique<PieceSource>(values_, channels_);
    other->promised_ = promised_;
    other->position_ = static_cast<size_t>(first);
    return other;
  }

 private:
  size_t available() const { return values_.size() / static_cast<size_t>(channels_); }
  const std::vector<int32_t>& values_;
  int channels_;
  size_t position_ = 0;
  int64_t promised_ = -1;
  size_t fails_at_ = 0;
  std::atomic<int>* openings_ = nullptr;
};

// A sink that holds the engine to its contract: each segment finished once, on
// any thread, before it is written; written in stream order, back to back, from
// what finish() left in its slot; given no values to write when it says it
// writes none. It may fail at a chosen segment.
class CheckingSink : public RenderSink {
 public:
  struct Slot : SinkSlot {
    std::vector<int32_t> values;
    uint64_t first_frame = UINT64_MAX;
  };
  explicit CheckingSink(uint32_t multiple = 1, bool writes_values = true)
      : multiple_(multiple), writes_values_(writes_values) {}
  uint32_t frame_multiple() const override { return multiple_; }
  bool writes_values() const override { return writes_values_; }
  std::unique_ptr<SinkSlot> make_slot() override { return std::make_unique<Slot>(); }
  void finish(const SegmentOutput& segment, SinkSlot* slot) override {
    if (segment.first_frame / std::max<size_t>(1, segment.frames) == fail_finish_at_ && fail_finish_at_ != 0)
      throw std::runtime_error("finish failed");
    auto& mine = *static_cast<Slot*>(slot);
    mine.values.assign(segment.values, segment.values + segment.frames * static_cast<size_t>(segment.channels));
    mine.first_frame = segment.first_frame;
  }
  void write(const SegmentOutput& segment, SinkSlot* slot) override {
    auto& mine = *static_cast<Slot*>(slot);
    EXPECT_EQ(mine.first_frame, segment.first_frame) << "finished before written, in its own slot";
    EXPECT_EQ(segment.first_frame, written_frames_) << "in order, back to back";
    EXPECT_EQ(segment.first_frame % multiple_, 0u);
    if (!writes_values_) {
      EXPECT_EQ(segment.values, nullptr) << "its results went back to the engine";
    }
    if (writes_ == fail_write_at_) throw std::runtime_error("write failed");
    output.insert(output.end(), mine.values.begin(), mine.values.end());
    mine.first_frame = UINT64_MAX;
    written_frames_ += segment.frames;
    ++writes_;
  }
  CheckingSink& failing_write_at(uint64_t segment) { return fail_write_at_ = segment, *this; }
  CheckingSink& failing_finish_at(uint64_t segment) { return fail_finish_at_ = segment, *this; }

  std::vector<int32_t> output;

 private:
  uint32_t multiple_;
  bool writes_values_;
  uint64_t written_frames_ = 0, writes_ = 0;
  uint64_t fail_write_at_ = UINT64_MAX, fail_finish_at_ = 0;
};

SchedulePolicy short_cuts(uint32_t segment, uint32_t lead_in, uint32_t checkpoint) {
  SchedulePolicy policy;
  policy.segment_frames = segment;
  policy.lead_in_frames = policy.first_lead_in_frames = lead_in;
  policy.checkpoint_frames = checkpoint;
  return policy;
}

struct Schedule {
  const char* name;
  int channels;
  float feedback;
  unsigned jobs;
  size_t frames;
  SchedulePolicy policy;
  uint32_t frame_multiple = 1;
};

TEST(RenderEngine, EveryScheduleGivesTheSerialBits) {
  SchedulePolicy every = short_cuts(1000, 300, 50);
  every.speculate_every_segment = true;
  const Schedule schedules[] = {
      {"own lengths, stereo", 2, 0.8f, 3, 150000, {}},
      {"own lengths, mono, one job", 1, 0.8f, 1, 150000, {}},
      {"short cuts everywhere", 2, 0.8f, 4, 30000, short_cuts(1000, 300, 50)},
      {"no lead-in: every speculation wrong", 2, 0.9f, 6, 30000, short_cuts(1000, 0, 50)},
      {"slow forgetting: the hopeless rule", 2, 0.995f, 4, 30000, short_cuts(1000, 300, 50)},
      {"feedback 1", 1, 1.0f, 3, 20000, short_cuts(1000, 300, 50)},
      {"feedback 1, own lengths: long hopeless segments", 2, 1.0f, 4, 600000, {}},
      {"every segment speculated on", 2, 0.8f, 3, 30000, every},
      {"more jobs than segments", 2, 0.8f, 16, 2500, short_cuts(1000, 300, 50)},
      {"one frame per segment", 1, 0.7f, 3, 300, short_cuts(1, 1, 1)},
      {"cuts at a sink's block length", 2, 0.8f, 4, 30000, short_cuts(1000, 300, 64), 4096},
      {"more runs than the jobs give a few lanes each: fewer workers", 2, 0.8f, 12, 30000, short_cuts(1000, 300, 50)},
      {"fewer workers, hopeless", 1, 1.0f, 12, 30000, short_cuts(1000, 300, 50)},
  };
  // Each also with a sink that writes from its slots alone, whose segments'
  // results the engine takes back for later runs as soon as they are finished.
  for (const Schedule& s : schedules)
    for (const bool writes_values : {true, false}) {
      SCOPED_TRACE(std::string(s.name) + (writes_values ? "" : ", results taken back once finished"));
      const std::vector<int32_t> in = test_signal(s.frames, s.channels);
      const Phaser start = phaser_with(s.feedback);
      PieceSource source(in, s.channels);
      CheckingSink sink(s.frame_multiple, writes_values);
      const RenderCounts counts = render_exact(source, sink, start, s.jobs, s.policy);
      EXPECT_EQ(counts.frames, s.frames);
      Phaser end{};
      EXPECT_TRUE(sink.output == serial_output(in, s.channels, start, &end));
      EXPECT_EQ(std::memcmp(counts.end_memories, end.stages, sizeof end.stages), 0) << "the memories it ends with";
      EXPECT_EQ(counts.segments, counts.accepted + counts.recomputed + counts.direct);
      EXPECT_GE(counts.jobs, 1u);
      EXPECT_LE(counts.jobs, s.jobs);
    }
}

// Workers that would only start and wait are not started: with more runs than
// the jobs give calls of a few lanes, one worker for the frontier and enough to
// carry the rest full; with few runs a job, every job.
TEST(RenderEngine, StartsTheWorkersItsSegmentsKeepBusy) {
  const SchedulePolicy policy = short_cuts(1000, 300, 50);
  const unsigned lanes = policy.lanes(phaser_lane_width());
  const struct {
    size_t segments;
    unsigned jobs, workers;
  } cases[] = {
      {1, 12, 1},    // the frontier's run alone
      {23, 12, 12},  // two runs beside each other still go at about one's pace
      {30, 12, std::min(12u, 1 + (29 + lanes - 1) / lanes)},
      {200, 12, 12},
  };
  const std::vector<int32_t> in = test_signal(200 * 1000, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.segments) + " segments on " + std::to_string(c.jobs) + " jobs");
    const std::vector<int32_t> part(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(c.segments * 1000));
    PieceSource source(part, 1);
    CheckingSink sink;
    EXPECT_EQ(render_exact(source, sink, phaser_with(0.8f), c.jobs, policy).jobs, c.workers);
  }
}

// The policy sets speed only: even settings no one would choose finish, with the serial bits.
TEST(RenderEngine, AnyPolicyFinishesWithTheSerialBits) {
  const auto with = [](auto change) {
    SchedulePolicy policy = short_cuts(1000, 300, 50);
    change(policy);
    return policy;
  };
  const struct {
    const char* name;
    SchedulePolicy policy;
  } cases[] = {
      {"no window", with([](SchedulePolicy& p) { p.window_per_job = p.window_extra = 0; })},
      {"one lane a worker", with([](SchedulePolicy& p) { p.lanes_per_job = 1; })},
      {"no lanes asked for", with([](SchedulePolicy& p) { p.lanes_per_job = 0; })},
      {"more lanes than a vector holds", with([](SchedulePolicy& p) { p.lanes_per_job = 64; })},
      {"no probing window", with([](SchedulePolicy& p) { p.probing_window = p.hopeless_limit = 0; })},
      {"always hopeless, probe at the frontier",
       with([](SchedulePolicy& p) { p.hopeless_limit = p.probe_distance = 0; })},
      {"probe out of reach", with([](SchedulePolicy& p) { p.hopeless_feedback = 0, p.probe_distance = 1000; })},
      {"lead-in longer than a segment",
       with([](SchedulePolicy& p) { p.lead_in_frames = p.first_lead_in_frames = 5000; })},
      {"checkpoints longer than a segment", with([](SchedulePolicy& p) { p.checkpoint_frames = 7000; })},
      {"no counts to derive from", with([](SchedulePolicy& p) {
         p.segment_frames = p.checkpoint_frames = 0;
         p.segments_per_job = p.checkpoints_per_segment = 0;
       })},
  };
  const std::vector<int32_t> in = test_signal(20000, 2);
  const Phaser start = phaser_with(0.9f);
  const std::vector<int32_t> expected = serial_output(in, 2, start);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PieceSource source(in, 2);
    CheckingSink sink;
    render_exact(source, sink, start, 4, c.policy);
    EXPECT_TRUE(sink.output == expected);
  }
}

// Runs dropped when the memories they started from went stale, and segments run
// three times or more, are timing's doing: the render is repeated until both
// have happened, each time with the serial bits.
TEST(RenderEngine, DroppedAndRepeatedRunsGiveTheSerialBits) {
  const std::vector<int32_t> in = test_signal(40000, 2);
  const Phaser start = phaser_with(0.9f);
  const std::vector<int32_t> expected = serial_output(in, 2, start);
  // Whether a run is dropped, or a segment run a third time, depends on how the
  // threads interleave: renders are repeated (for a few seconds at most, on a
  // loaded machine too) until both have been seen, every one of them exact.
  bool dropped = false, thrice = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (!(dropped && thrice) && std::chrono::steady_clock::now() < give_up) {
    std::vector<int32_t> out(in.size());
    MemorySource source(in.data(), 40000, 2, native_values);
    ValueBufferSink sink(out.data());
    const RenderCounts counts = render_exact(source, sink, start, 16, short_cuts(1000, 0, 50));
    ASSERT_TRUE(out == expected) << counts_text(counts);
    dropped = dropped || counts.aborted > 0;
    thrice = thrice || counts.most_runs >= 3;
  }
  EXPECT_TRUE(dropped) << "no run was ever dropped";
  EXPECT_TRUE(thrice) << "no segment was ever run three times";
}

TEST(RenderEngine, AFailureStopsTheRenderAndIsRethrown) {
  const std::vector<int32_t> in = test_signal(30000, 2);
  const Phaser start = phaser_with(0.8f);
  const std::vector<int32_t> expected = serial_output(in, 2, start);
  struct Case {
    const char* name;
    uint64_t write_fails_at, finish_fails_at;
    size_t source_fails_at;
    const char* message;
  };
  const Case cases[] = {
      {"the sink's write halfway", 12, 0, 0, "write failed"},
      {"the sink's write at once", 0, 0, 0, "write failed"},
      {"the sink's finish halfway", UINT64_MAX, 17, 0, "finish failed"},
      {"the source halfway", UINT64_MAX, 0, 14000, "the source failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PieceSource source(in, 2);
    if (c.source_fails_at != 0) source.failing_at(c.source_fails_at);
    CheckingSink sink;
    sink.failing_write_at(c.write_fails_at).failing_finish_at(c.finish_fails_at);
    try {
      render_exact(source, sink, start, 4, short_cuts(1000, 300, 50));
      ADD_FAILURE() << "no failure came back";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
    // What was written before the failure is the serial output's beginning.
    ASSERT_LE(sink.output.size(), expected.size());
    EXPECT_TRUE(std::equal(sink.output.begin(), sink.output.end(), expected.begin()));
  }
}

TEST(RenderEngine, AShapeOrLayoutItCannotRenderIsRefused) {
  const std::vector<int32_t> values(300);
  const Phaser start = phaser_with(0.8f);
  const struct {
    int channels;
    PcmLayout layout;
  } cases[] = {
      {3, native_values},
      {0, native_values},
      {2, {PcmLayout::Kind::Float, 2, false}},
      {1, {PcmLayout::Kind::Integer, 5, false}},
      {1, {PcmLayout::Kind::Value, 2, host_is_big_endian}},
  };
  for (const auto& c : cases) {
    MemorySource source(values.data(), 100, c.channels, c.layout);
    CheckingSink sink;
    EXPECT_THROW(render_exact(source, sink, start, 2), std::invalid_argument) << c.channels << " channels";
    EXPECT_TRUE(sink.output.empty());
  }
}

TEST(RenderEngine, ASourceThatEndsEarlyGivesWhatItHeld) {
  const std::vector<int32_t> in = test_signal(23456, 2);
  const Phaser start = phaser_with(0.8f);
  PieceSource source(in, 2);
  source.promising(100000);
  CheckingSink sink;
  const RenderCounts counts = render_exact(source, sink, start, 4);
  EXPECT_EQ(counts.frames, 23456u);
  EXPECT_TRUE(sink.output == serial_output(in, 2, start));
}

// A source that can be opened at any frame is read by the workers, each through
// its own, at the segments they run; one that then holds less than it said fails.
TEST(RenderEngine, ASourceReadAtSeveralPositionsGivesTheSerialBits) {
  const std::vector<int32_t> in = test_signal(30000, 2);
  const Phaser start = phaser_with(0.8f);
  std::atomic<int> openings{0};
  PieceSource source(in, 2);
  source.at_positions(openings);
  CheckingSink sink;
  const RenderCounts counts = render_exact(source, sink, start, 4, short_cuts(1000, 300, 50));
  EXPECT_EQ(counts.frames, 30000u);
  EXPECT_TRUE(sink.output == serial_output(in, 2, start));
  // The probe at the start and at least one worker's own reader: how many more
  // depends on which thread takes which segment.
  EXPECT_GE(openings.load(), 2) << "read through the workers' own sources";

  PieceSource short_one(in, 2);
  short_one.at_positions(openings).promising(40000);
  CheckingSink unused;
  EXPECT_THROW(
      {
        try {
          render_exact(short_one, unused, start, 4, short_cuts(1000, 300, 50));
        } catch (const std::runtime_error& error) {
          const std::string said = error.what();  // at the first segment of those beyond, whichever failed first
          EXPECT_EQ(said.rfind("the input ends at frame 3", 0), 0u) << said;
          EXPECT_NE(said.find(", before the 40000 frames it said it holds"), std::string::npos) << said;
          throw;
        }
      },
      std::runtime_error);
}

// A render of one segment goes on the calling thread alone, with the serial bits,
// and fails there as the threaded render does.
TEST(RenderEngine, OneSegmentRendersOnTheCallingThreadAlone) {
  struct NotingSink : CheckingSink {
    void finish(const SegmentOutput& segment, SinkSlot* slot) override {
      finished_on = std::this_thread::get_id();
      CheckingSink::finish(segment, slot);
    }
    std::thread::id finished_on;
  };
  const Phaser start = phaser_with(0.8f);
  const struct {
    const char* name;
    size_t frames;
    int64_t promised;  // -1: as many as it holds
    bool write_fails;
    const char* message;  // the failure, or none
  } cases[] = {
      {"shorter than a segment", 900, -1, false, nullptr},
      {"a whole segment", 1000, -1, false, nullptr},
      {"no frames", 0, -1, false, nullptr},
      {"less than it promised", 600, 1000, false, "the input ends at frame 600, before the 1000 frames it said it holds"},
      {"the sink's write fails", 900, -1, true, "write failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int32_t> in = test_signal(c.frames, 2);
    std::atomic<int> openings{0};
    PieceSource source(in, 2);
    source.at_positions(openings).promising(c.promised);
    NotingSink sink;
    if (c.write_fails) sink.failing_write_at(0);
    try {
      const RenderCounts counts = render_exact(source, sink, start, 8, short_cuts(1000, 300, 50));
      EXPECT_EQ(c.message, nullptr) << "no failure came back";
      EXPECT_EQ(counts.frames, c.frames);
      EXPECT_EQ(counts.jobs, 1u);
      EXPECT_TRUE(sink.output == serial_output(in, 2, start));
      if (c.frames > 0) {
        EXPECT_EQ(sink.finished_on, std::this_thread::get_id());
      }
    } catch (const std::runtime_error& error) {
      ASSERT_NE(c.message, nullptr) << error.what();
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

// Floats in memory, beyond the input limit and not a number among them, come out as
// the shared mappings give them (build_value in, float_sample out), counted.
TEST(RenderEngine, FloatBuffersMapAsEveryFrontEndMaps) {
  std::vector<float> samples(2 * 20000);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> wide(-2.0f, 2.0f);
  for (float& s : samples) s = wide(rng);
  samples[10] = std::numeric_limits<float>::quiet_NaN();
  samples[11] = -std::numeric_limits<float>::infinity();
  samples[12] = 1.0f;
  samples[13] = -1.0f;
  std::vector<int32_t> values(samples.size());
  uint64_t beyond = 0, nan = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    values[i] = build_value(samples[i]);
    nan += std::isnan(samples[i]) ? 1 : 0;
    beyond += sample_fate(samples[i]) == SampleFate::Saturated ? 1 : 0;
  }
  const Phaser start = phaser_with(0.8f);
  const std::vector<int32_t> expected = serial_output(values, 2, start);
  std::vector<float> out(samples.size());
  MemorySource source(samples.data(), 20000, 2, native_float32);
  FloatBufferSink sink(out.data());
  const RenderCounts counts = render_exact(source, sink, start, 3, short_cuts(1000, 300, 50));
  EXPECT_EQ(counts.input.not_a_number, nan);
  EXPECT_EQ(counts.input.clipped, beyond);
  for (size_t i = 0; i < out.size(); ++i)
    ASSERT_EQ(std::bit_cast<uint32_t>(out[i]), std::bit_cast<uint32_t>(float_sample(expected[i]))) << "sample " << i;
}

// Bytes written out by hand for each layout decode to what the shared mapping
// makes of the sample's value; integers pack back to the same bytes.
TEST(PcmCodec, EveryLayoutDecodesByTheSharedMappingAndPacksBack) {
  using Kind = PcmLayout::Kind;
  struct Case {
    PcmLayout layout;
    std::vector<unsigned char> bytes;  // one sample
    double sample;                     // what it stands for, full scale 1.0
  };
  const Case cases[] = {
      {{Kind::Integer, 2, false}, {0x01, 0x80}, -32767.0 / 32768},
      {{Kind::Integer, 2, true}, {0x7f, 0xff}, 32767.0 / 32768},
      {{Kind::Integer, 3, false}, {0x56, 0x34, 0x12}, 0x123456 / 8388608.0},
      {{Kind::Integer, 3, true}, {0x80, 0x00, 0x00}, -1.0},
      {{Kind::Integer, 4, false}, {0x00, 0x01, 0x00, 0x00}, 256.0 / 2147483648.0},  // half a step: to even
      {{Kind::Integer, 4, true}, {0xff, 0xff, 0xfe, 0x00}, -512.0 / 2147483648.0},
      {{Kind::Float, 4, false}, {0x00, 0x00, 0xc0, 0x3f}, 1.5},
      {{Kind::Float, 4, true}, {0xbf, 0x00, 0x00, 0x00}, -0.5},
      {{Kind::Float, 8, false}, {0, 0, 0, 0, 0, 0, 0xd0, 0x3f}, 0.25},
      {{Kind::Float, 8, true}, {0xc0, 0x08, 0, 0, 0, 0, 0, 0}, -3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "bytes " << c.layout.bytes << (c.layout.big_endian ? " big" : " little")
                                    << "-endian, sample " << c.sample);
    InputTally tally;
    int32_t value = 0;
    decode_samples(c.layout, c.bytes.data(), &value, 1, tally);
    EXPECT_EQ(value, build_value(c.sample));
    EXPECT_EQ(tally.clipped, sample_fate(c.sample) == SampleFate::Saturated ? 1u : 0u);
    if (c.layout.kind != Kind::Integer) continue;
    const auto full_range = static_cast<int32_t>(std::llround(c.sample * 2147483648.0));
    std::vector<unsigned char> packed(c.bytes.size());
    pack_full_range(c.layout, &full_range, packed.data(), 1);
    EXPECT_EQ(packed, c.bytes);
  }
}

// The output's rounding and saturation against llrint's, value by value: ties
// either way, both bounds and beyond them, every output width, gains far above
// full scale, and a stretch of random values long enough for vector code.
TEST(RenderEngine, ResultsRoundAndSaturateAsLlrint) {
  std::vector<int32_t> values = {0, 1, -1, INT32_MAX, INT32_MIN, 32768, -32768, 98304, -98304, 163840, -163840};
  std::mt19937 random(7);
  for (int i = 0; i < 5000; ++i) values.push_back(static_cast<int32_t>(random()));
  for (const int bits : {16, 24, 32})
    for (const double factor : {std::ldexp(1.0, bits - 32), std::ldexp(1.0, bits - 33), 0.7 * std::ldexp(1.0, bits - 31),
                                1e6 * std::ldexp(1.0, bits - 32), 1e-6}) {
      SCOPED_TRACE(testing::Message() << bits << " bits, factor " << factor);
      const int64_t upper = (int64_t{1} << (bits - 1)) - 1, lower = -(int64_t{1} << (bits - 1));
      uint64_t expected_saturated = 0;
      std::vector<int32_t> expected(values.size()), got(values.size());
      for (size_t i = 0; i < values.size(); ++i) {
        const int64_t rounded = std::llrint(values[i] * factor);
        expected_saturated += rounded < lower || rounded > upper;
        expected[i] = static_cast<int32_t>(std::clamp(rounded, lower, upper) * (int64_t{1} << (32 - bits)));
      }
      EXPECT_EQ(full_range_of_results(values.data(), got.data(), values.size(), factor, bits), expected_saturated);
      EXPECT_EQ(got, expected);
    }
}

}  // namespace
