// The mixing pass through the loaded module: the call of the host's merge, the
// chain's exact sums, the sweep's turns, and the limits the pass keeps to.
#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "tests/phaser_fixture.h"

namespace {

using namespace phaser_testing;

// One call of the merge, as the merge saw it.
struct MergeCall {
  // Pointers are stored as integers too, so that the whole call can be compared with one array.
  // Word 3 is the address of the scratch cursor and word 4 the scratch end.
  uintptr_t words[12];     // its twelve arguments, in order
  int32_t* scratch_start;  // where scratch_cursor pointed on entry
  ptrdiff_t span_bytes;    // scratch end minus scratch start
  bool span_was_clear;     // every byte of that span zero on entry
};

// What the test merge does: writes `values` from the scratch start (never past
// the scratch end), then leaves scratch_cursor `cursor_bytes` past the start, or
// else just past the last value it wrote.
struct MergeScript {
  std::vector<int32_t> values;
  // Counted in bytes and signed, so a script can leave the cursor in the middle of a value, before
  // the start or past the end.
  std::optional<intptr_t> cursor_bytes;
  std::vector<MergeCall> calls;
};

// The merge is a plain function and gets no pointer to the test, so it finds the running test's
// script here. SetUp sets the pointer and TearDown clears it.
MergeScript* script = nullptr;

int32_t QRX_CALL scripted_merge(uintptr_t w1, uintptr_t w2, uintptr_t w3, int32_t** cursor, const void* end,
                                uintptr_t w6, uintptr_t w7, uintptr_t w8, uintptr_t w9, uintptr_t w10,
                                uint32_t flags, int32_t mmx) {
  // Taken before the cursor is overwritten below; the recorded start, the values written and the
  // final offset all count from it.
  int32_t* start = *cursor;
  const auto* first_byte = reinterpret_cast<const unsigned char*>(start);
  const ptrdiff_t span = static_cast<const unsigned char*>(end) - first_byte;
  // The span is tested for zeros here, before any value is written into it. The maximum with 0
  // keeps the scan from running backwards when the end lies before the start.
  MergeCall call{{w1, w2, w3, reinterpret_cast<uintptr_t>(cursor), reinterpret_cast<uintptr_t>(end), w6, w7, w8,
                  w9, w10, flags, static_cast<uintptr_t>(mmx)},
                 start,
                 span,
                 std::all_of(first_byte, first_byte + std::max<ptrdiff_t>(span, 0), [](unsigned char b) { return b == 0; })};
  script->calls.push_back(call);
  // Whole values only, and none for an empty or reversed span, so the script cannot write past the
  // end however many values it holds.
  const size_t room = span > 0 ? static_cast<size_t>(span) / 4 : 0;
  const size_t written = std::min(script->values.size(), room);
  std::copy_n(script->values.begin(), written, start);
  // The new cursor is worked out as an integer, since a script may ask for an address outside the
  // scratch buffer, where pointer arithmetic would be undefined.
  const intptr_t offset = script->cursor_bytes.value_or(static_cast<intptr_t>(written * 4));
  *cursor = reinterpret_cast<int32_t*>(reinterpret_cast<uintptr_t>(start) + offset);
  return 12345;  // the module ignores it
}

// A build buffer with guard values on both sides of its span.
class BuildBuffer {
 public:
  static constexpr size_t guard = 16;
  static constexpr int32_t guard_value = 0x5A5A5A5A;
  // The storage is guard, span, guard. All of it starts as guard values, then just the middle is
  // overwritten with the fill, so an empty span still has 32 guard values around it.
  explicit BuildBuffer(size_t values, int32_t fill = 0) : storage_(values + 2 * guard, guard_value) {
    std::fill_n(span(), values, fill);
  }
  int32_t* span() { return storage_.data() + guard; }
  std::vector<int32_t> values() const { return {storage_.begin() + guard, storage_.end() - guard}; }
  // Notices a changed value up to 16 places before or after the span; writes farther away are out
  // of its reach.
  bool guards_intact() const {
    const auto intact = [](auto first, auto last) {
      return std::all_of(first, last, [](int32_t v) { return v == guard_value; });
    };
    return intact(storage_.begin(), storage_.begin() + guard) && intact(storage_.end() - guard, storage_.end());
  }

 private:
  std::vector<int32_t> storage_;
};

// The host words the pass hands on; word 12 must go nowhere.
constexpr uintptr_t word2 = 0x2222, word3 = 0x3333, word4 = 0x4444, word7 = 0x7777, word8 = 0x8888,
                    word9 = 0x9999, word10 = 0xAAAA, word11 = 0xBBBB, word12 = 0xCCCC;
constexpr uint32_t stereo = 1;

// Sixteen values: sixteen frames in mono, eight in stereo.
const std::vector<int32_t> impulse = {1000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Most tests call the module directly through pass(), with the scripted merge in place of the
// host's. That gives control over the merged values and the final cursor. Tests of whole streams
// go through the host's mix_pass instead.
class PhaserProcess : public PhaserFixture {
 protected:
  void SetUp() override {
    PhaserFixture::SetUp();
    script = &merge_;
  }
  void TearDown() override {
    script = nullptr;
    PhaserFixture::TearDown();
  }

  // One pass with the test merge writing `values` into a span of `span_values`
  // (negative: a span ending before its start); returns how far the cursor moved.
  ptrdiff_t pass(PhaserSampleState* voice, std::vector<int32_t> values, int32_t* dest, ptrdiff_t span_values,
                 uint32_t flags = 0, std::optional<intptr_t> cursor_bytes = {}) {
    // Both parts of the script are replaced on each pass, so a cursor offset from an earlier pass
    // cannot carry over. The recorded calls are kept and add up over the test.
    merge_.values = std::move(values);
    merge_.cursor_bytes = cursor_bytes;
    int32_t* cursor = dest;
    // Computed on integers because a negative span puts the end before dest.
    const auto* end = reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(dest) + span_values * 4);
    // The module must return 0 although the merge returned 12345. It advances the local cursor,
    // and the caller's dest stays put as the point to measure from.
    EXPECT_EQ(flt().sample_process(voice, word2, word3, word4, &cursor, end, word7, word8, word9, word10, word11,
                                   word12, &stage_, flags),
              0);
    return cursor - dest;
  }

  // What one pass of `values` adds to a span of zeros just as long.
  std::vector<int32_t> added(PhaserSampleState* voice, const std::vector<int32_t>& values, uint32_t flags = 0) {
    // Starting from zeros, the sums in the buffer are the added values themselves. This also
    // requires the cursor to move over the whole span.
    BuildBuffer dest(values.size());
    EXPECT_EQ(pass(voice, values, dest.span(), static_cast<ptrdiff_t>(values.size()), flags),
              static_cast<ptrdiff_t>(values.size()));
    EXPECT_TRUE(dest.guards_intact());
    return dest.values();
  }

  // What a quiet chain without feedback, mixed wet only, adds for a value 0 when its
  // fourth stage last put out `previous_out`: the frame's coefficient A times that,
  // rounded to float. With 2^24 it is A's significand.
  int32_t coefficient_times(PhaserSampleState* voice, float previous_out, std::optional<float> sweep_pos = {}) {
    set(voice, PhaserParam::Feedback, 0.0f);
    set(voice, PhaserParam::Mix, 1.0f);
    // Must come after the parameter writes, because each write puts the sweep back at its bottom
    // and would undo the position set here.
    if (sweep_pos) voice->phaser.sweep_pos = *sweep_pos;
    for (AllpassStage& stage : voice->phaser.stages) stage = {0.0f, 0.0f};
    // With input 0 and no feedback the first three stages put out 0, so the fourth, y = A (x + y')
    // - x', gives A * previous_out. For A between 0.5 and 1, A * 2^24 is a whole number, and the
    // rounding to an integer loses nothing.
    voice->phaser.stages[3].prev_out = previous_out;
    return added(voice, {0})[0];
  }

  // A voice whose chain answers any value with exactly `w`: the coefficient is 0
  // (sweep_pos 1.0) and the fourth stage's previous input is -w.
  PhaserSampleState* voice_answering(float w, float mix) {
    PhaserSampleState* voice = open_voice_at(44100);
    set(voice, PhaserParam::Mix, mix);
    // A = (1 - 1) / (1 + 1) = 0 reduces the fourth stage to y = -x', so neither the input nor the
    // feedback reaches its output. This holds for one frame only: after it the stage remembers a
    // new input and the sweep has moved. The position is set after the mix, whose write restarts
    // the sweep.
    voice->phaser.sweep_pos = 1.0f;
    voice->phaser.stages[3].prev_in = -w;
    return voice;
  }

  struct Turn {
    size_t frame;  // the frame whose sweep update turned the sweep, counted from 1
    uint32_t sweep_pos;
    uint32_t sweep_step;
  };
  // Runs one-frame passes until the sweep has turned `count` times.
  std::vector<Turn> turns(PhaserSampleState* voice, size_t count) {
    std::vector<Turn> found;
    int32_t dest = 0;
    uint32_t step = std::bit_cast<uint32_t>(voice->phaser.sweep_step);
    // The limit ends the search if the sweep never turns. It allows 20000 frames a turn, well
    // above the 11025 needed at 44100 Hz with the default settings.
    for (size_t frame = 1; found.size() < count && frame < count * 20000; ++frame) {
      pass(voice, {0}, &dest, 1);
      // Otherwise the record would grow by one call per frame, some 441000 calls for forty turns
      // at 44100 Hz.
      merge_.calls.clear();
      // The step changes only at a turn, so a new bit pattern marks the frame, and the position
      // read next is the one that went beyond the bound.
      if (std::bit_cast<uint32_t>(voice->phaser.sweep_step) == step) continue;
      step = std::bit_cast<uint32_t>(voice->phaser.sweep_step);
      found.push_back({frame, std::bit_cast<uint32_t>(voice->phaser.sweep_pos), step});
    }
    return found;
  }

  MergeScript merge_;
  HostMixerStage stage_{0, scripted_merge};
};

// The fixed seed repeats the same values on each run. By default they span the full 32-bit range.
std::vector<int32_t> random_values(size_t count, uint32_t seed, int32_t low = std::numeric_limits<int32_t>::min(),
                                   int32_t high = std::numeric_limits<int32_t>::max()) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int32_t> pick(low, high);
  std::vector<int32_t> values(count);
  for (int32_t& value : values) value = pick(random);
  return values;
}

// Adds as unsigned, where overflow is defined and keeps the low 32 bits: the highest value plus 1
// gives the lowest. A signed sum would be undefined there.
int32_t wrapping_sum(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

TEST_F(PhaserProcess, MergeGetsTheTwelveArgumentsInOrderAndAClearedScratchSpan) {
  PhaserSampleState* voice = open_voice_at(44100);
  BuildBuffer dest(10);
  // Bit 0, the stereo flag, is clear, so the pass is mono. The other bits are a pattern that must
  // reach the merge unchanged.
  const uint32_t flags = 0xA5A5A5A4;
  pass(voice, random_values(10, 1), dest.span(), 10, flags);
  pass(voice, random_values(10, 2), dest.span(), 10, flags);  // over what the first pass left
  ASSERT_EQ(merge_.calls.size(), 2u);
  for (const MergeCall& call : merge_.calls) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(call.scratch_start);
    // The cursor's address is the module's own choice, so it is taken from the call itself. The
    // end is the start plus 40 bytes, ten values of four bytes.
    const uintptr_t expected[12] = {word2, word3,  word4,  call.words[3], start + 40, word7,
                                    word8, word9, word10, word11,        flags,      static_cast<uintptr_t>(ZEK_MMX_available())};
    EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), std::begin(call.words)));
    EXPECT_EQ(std::count(std::begin(call.words), std::end(call.words), word12), 0);
    EXPECT_TRUE(qrx::is_live_block(call.scratch_start)) << "the module's scratch buffer";
    EXPECT_EQ(call.span_bytes, 40);
  }
  EXPECT_EQ(merge_.calls[1].scratch_start, merge_.calls[0].scratch_start);
  // The first pass left ten random values in the same buffer, so zeros here show that the module
  // cleared the span before calling the merge.
  EXPECT_TRUE(merge_.calls[1].span_was_clear);
}

TEST_F(PhaserProcess, EmptySpanStillCallsTheMergeAndChangesNothing) {
  PhaserSampleState* voice = open_voice_at(44100);
  BuildBuffer earlier(5);
  const std::vector<int32_t> left_behind = {11, 22, 33, 44, 55};
  pass(voice, left_behind, earlier.span(), 5);
  const std::vector<uint32_t> state = arithmetic_state(*voice);

  BuildBuffer dest(4, 9);
  // The script holds three values but finds no room, so it writes none. The earlier pass's values
  // must still be in the scratch buffer, and neither the stages nor the sweep may move.
  EXPECT_EQ(pass(voice, {1, 2, 3}, dest.span(), 0), 0);
  ASSERT_EQ(merge_.calls.size(), 2u);
  EXPECT_EQ(merge_.calls[1].span_bytes, 0) << "scratch_cursor equals the scratch end";
  EXPECT_TRUE(std::equal(left_behind.begin(), left_behind.end(), merge_.calls[1].scratch_start))
      << "nothing of the scratch buffer cleared";
  EXPECT_EQ(dest.values(), std::vector<int32_t>(4, 9));
  EXPECT_EQ(arithmetic_state(*voice), state);
}

TEST_F(PhaserProcess, OnlyTheValuesTheMergeProducedAreAdded) {
  PhaserSampleState* voice = open_voice_at(44100);
  set(voice, PhaserParam::Mix, 0.0f);
  const std::vector<int32_t> values = random_values(60, 3, -100000, 100000);
  BuildBuffer dest(100, 7);
  // With mix 0 a merged value is added unaltered, so the sums show exactly which values were
  // taken: the 60 up to the cursor, not the 100 of the span.
  EXPECT_EQ(pass(voice, values, dest.span(), 100), 60);
  std::vector<int32_t> expected(100, 7);
  for (size_t i = 0; i < values.size(); ++i) expected[i] += values[i];
  EXPECT_EQ(dest.values(), expected);

  BuildBuffer partial(10);
  // The cursor stops at byte 6, one and a half values on. Dividing by 4 leaves one, so the 5 is
  // added and the 6 is not, although the merge wrote both.
  EXPECT_EQ(pass(voice, {5, 6}, partial.span(), 10, 0, 6), 1) << "a partial value is not counted";
  EXPECT_EQ(partial.values(), (std::vector<int32_t>{5, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(dest.guards_intact() && partial.guards_intact());
}

TEST_F(PhaserProcess, WeightsAndCoefficientsAreRoundedWhereStored) {
  // Multiplies the float with the given bits by a power of two, which is exact; the exponent is
  // chosen so that the result is a whole number.
  const auto scaled = [](uint32_t bits, int exponent) { return static_cast<int32_t>(std::ldexp(std::bit_cast<float>(bits), exponent)); };
  const auto times_2_24 = [&](uint32_t bits) { return scaled(bits, 24); };
  PhaserSampleState* first = open_voice_at(44100);
  // At the bottom, A = (1 - 0.0142476) / (1 + 0.0142476) = 0.971905, which is 0x3F78CEC6 once
  // rounded to float.
  EXPECT_EQ(coefficient_times(first, 0x1p24f), times_2_24(0x3F78CEC6));
  PhaserSampleState* at_top = open_voice_at(44100);
  EXPECT_EQ(coefficient_times(at_top, 0x1p24f, at_top->phaser.sweep_max), times_2_24(0x3F20F383));
  PhaserSampleState* rounded = open_voice_at(44100);
  // The stored coefficient is 10548099 / 2^24, so 2^24 + 2 times it is 10548099 + 1.257, which
  // rounds to 10548100.
  EXPECT_EQ(coefficient_times(rounded, 16777218.0f, rounded->phaser.sweep_max), 10548100)
      << "the coefficient unrounded would give 10548101";
  PhaserSampleState* slower = open_voice_at(22050);
  EXPECT_EQ(coefficient_times(slower, 0x1p24f), times_2_24(0x3F71D08F));

  // With a coefficient of 0 and quiet stages, x = 2^26 yields x times the dry weight;
  // a fourth stage put out 2^24 yields 2^24 times the wet weight.
  PhaserSampleState* voice = voice_answering(0.0f, 0.8f);
  // The mix is held as 0.800000012, so 1 - mix is 0x3E4CCCCC and the result is 13421772. A dry
  // weight taken as the float nearest 0.2 would give 13421773.
  EXPECT_EQ(added(voice, {1 << 26}), std::vector<int32_t>{scaled(0x3E4CCCCC, 26)});
  PhaserSampleState* small_mix = voice_answering(0.0f, 0.01f);  // 1 - mix needs rounding here
  EXPECT_EQ(added(small_mix, {1 << 26}), std::vector<int32_t>{scaled(0x3F7D70A4, 26)});
  PhaserSampleState* wet = voice_answering(0x1p24f, 0.8f);
  EXPECT_EQ(added(wet, {0}), std::vector<int32_t>{times_2_24(0x3F4CCCCD)});
}

TEST_F(PhaserProcess, FirstStageTakesItsInputUnroundedAndStoresItRounded) {
  // Coefficient 1 (sweep_pos 0): the first stage puts out s + prev_out - prev_in.
  PhaserSampleState* voice = open_voice_at(44100);
  set(voice, PhaserParam::Mix, 1.0f);
  voice->phaser.sweep_pos = 0.0f;
  voice->phaser.stages[0].prev_out = -0x1p30f;
  // The input is 2^30 + 1, where floats lie 128 apart. Kept unrounded, it gives (2^30 + 1) - 2^30
  // = 1 in the first stage, and the other three, quiet and with coefficient 1, pass the 1 on. The
  // stage then stores its input as a float, 2^30.
  EXPECT_EQ(added(voice, {(1 << 30) + 1}), std::vector<int32_t>{1}) << "a rounded s would give 0";
  EXPECT_EQ(voice->phaser.stages[0].prev_in, 0x1p30f);
}

enum class Direction { Falling, Rising, Unchanged };

struct SweepUpdate {
  const char* name;
  float sweep_pos, sweep_step, sweep_min, sweep_max;
  Direction after;
};

// The first product is 1 + 2^-24 - 2^-47: above the top of 1, yet nearer to 1 than to the next
// float. A comparison after rounding would miss the turn. A product equal to a bound does not turn
// the sweep, and NaN counts as below the bottom.
TEST_F(PhaserProcess, SweepTurnsOnTheUnroundedProductOnlyBeyondABound) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const SweepUpdate cases[] = {
      // (1 - 2^-24)(1 + 2^-23) lies above 1.0 but rounds to it.
      {"JustAboveTheTopRoundingToIt", 1.0f - 0x1p-24f, 1.0f + 0x1p-23f, 0.5f, 1.0f, Direction::Falling},
      // (1 + 2^-23)(1 - 2^-23) lies below 1.0 but rounds to it.
      {"JustBelowTheBottomRoundingToIt", 1.0f + 0x1p-23f, 1.0f - 0x1p-23f, 1.0f, 2.0f, Direction::Rising},
      {"EqualToTheTop", 1.0f, 1.0f, 0.5f, 1.0f, Direction::Unchanged},
      {"EqualToTheBottom", 1.0f, 1.0f, 1.0f, 2.0f, Direction::Unchanged},
      {"NotANumber", nan, 0.5f, 0.5f, 1.0f, Direction::Rising},
  };
  for (const SweepUpdate& c : cases) {
    SCOPED_TRACE(c.name);
    PhaserSampleState* voice = open_voice_at(44100);
    // These fields are written directly, so the voice's own factor still belongs to the default
    // settings. A turn takes its new step from that factor, not from the step set here.
    voice->phaser.sweep_pos = c.sweep_pos;
    voice->phaser.sweep_step = c.sweep_step;
    voice->phaser.sweep_min = c.sweep_min;
    voice->phaser.sweep_max = c.sweep_max;
    added(voice, {0});
    const uint32_t expected = c.after == Direction::Falling  ? 0x3F7FEF85u
                              : c.after == Direction::Rising ? std::bit_cast<uint32_t>(voice->phaser.sweep_factor)
                                                             : std::bit_cast<uint32_t>(c.sweep_step);
    EXPECT_EQ(std::bit_cast<uint32_t>(voice->phaser.sweep_step), expected);
    // The position stored is the product itself, rounded to float and not pulled back to the bound
    // it passed. The product of two floats is exact in a double, so it is rounded just once.
    EXPECT_EQ(std::bit_cast<uint32_t>(voice->phaser.sweep_pos), std::bit_cast<uint32_t>(static_cast<float>(double{c.sweep_step} * c.sweep_pos)));
  }
}

struct SweepCycle {
  int32_t output_rate;
  size_t half;          // frames from the bottom to the top: rate / (2 * 2 Hz), rounded up
  size_t exact_halves;  // how many halves are exactly that long before rounding drifts
  uint32_t falling_step;
  std::optional<uint32_t> first_top, first_bottom;  // sweep_pos at the first two turns, where known
};

// A half cycle is a quarter second at 2 Hz: 44100 / 4 = 11025 frames, and 22050 / 4 = 5512.5,
// which takes 5513. The first turn found is at the top and the second at the bottom.
TEST_F(PhaserProcess, SweepTurnsAtItsBoundsTwiceACycle) {
  const SweepCycle cycles[] = {
      {44100, 11025, 10, 0x3F7FEF85, 0x3E697AAF, 0x3C696C53},
      {22050, 5513, 4, 0x3F7FDF0C, {}, {}},
  };
  for (const SweepCycle& c : cycles) {
    SCOPED_TRACE("rate " + std::to_string(c.output_rate));
    PhaserSampleState* voice = open_voice_at(c.output_rate);
    const std::vector<Turn> found = turns(voice, 40);
    ASSERT_EQ(found.size(), 40u);
    EXPECT_EQ(found[0].sweep_step, c.falling_step) << "falling, the float reciprocal of the factor";
    EXPECT_EQ(found[1].sweep_step, std::bit_cast<uint32_t>(voice->phaser.sweep_factor)) << "rising";
    if (c.first_top) {
      EXPECT_EQ(found[0].sweep_pos, *c.first_top);
      EXPECT_EQ(found[1].sweep_pos, *c.first_bottom);
    }
    size_t previous = 0, longer = 0;
    for (size_t i = 0; i < found.size(); ++i) {
      const size_t half = found[i].frame - previous;
      previous = found[i].frame;
      // Once rounding has drifted, a half may need one more frame to pass its bound, but never one
      // fewer. At least one of the forty must have needed it.
      if (i < c.exact_halves) EXPECT_EQ(half, c.half) << "half " << i + 1;
      else EXPECT_TRUE(half == c.half || half == c.half + 1) << "half " << i + 1 << ": " << half;
      longer += half == c.half + 1;
    }
    EXPECT_GT(longer, 0u) << "the falling step is not the exact inverse";
  }
}

TEST_F(PhaserProcess, MonoImpulse) {
  PhaserSampleState* one = open_voice_at(44100);
  // The chain gives 1000 * A^4 = 892.3 with A = 0.971905. Mixed, that is 0.8 * 892.3 + 0.2 * 1000
  // = 913.8, which rounds to 914.
  EXPECT_EQ(added(one, {1000}), std::vector<int32_t>{914});
  // Starts with the input 1000. Each stage's output is the next one's input, so the values between
  // the first and the last appear in pairs. The last is the chain's output, about 892.27.
  const std::vector<uint32_t> memories = {0x447A0000, 0x4472F9ED, 0x4472F9ED, 0x446C265F,
                                          0x446C265F, 0x446583EA, 0x446583EA, 0x445F112C};
  std::vector<uint32_t> state = arithmetic_state(*one);
  state.resize(8);
  EXPECT_EQ(state, memories);
  EXPECT_EQ(std::bit_cast<uint32_t>(one->phaser.sweep_pos), 0x3C697DBDu);

  PhaserSampleState* voice = open_voice_at(44100);
  EXPECT_EQ(added(voice, impulse),
            (std::vector<int32_t>{914, 347, -13, -296, -461, -500, -429, -284, -108, 58, 183, 250, 258, 217, 144, 60}));
  EXPECT_EQ(std::bit_cast<uint32_t>(voice->phaser.sweep_pos), 0x3C6A5FADu);
  EXPECT_EQ(std::bit_cast<uint32_t>(voice->phaser.sweep_step), 0x3F80083Eu);
}

TEST_F(PhaserProcess, StereoPairsShareOneChainAndOneSweepStep) {
  PhaserSampleState* voice = open_voice_at(44100);
  // Sixteen values are eight frames here, so the coefficient moves half as often as in mono. The
  // sums first differ at the ninth value, -109 against -108.
  EXPECT_EQ(added(voice, impulse, stereo),
            (std::vector<int32_t>{914, 347, -13, -296, -461, -500, -429, -284, -109, 57, 182, 250, 258, 217, 144, 60}));
  PhaserSampleState* eight_frames = open_voice_at(44100);
  // The sweep does not depend on the signal, so eight mono frames of zeros move it exactly as far
  // as eight stereo pairs.
  added(eight_frames, std::vector<int32_t>(8));
  EXPECT_EQ(std::bit_cast<uint32_t>(voice->phaser.sweep_pos), std::bit_cast<uint32_t>(eight_frames->phaser.sweep_pos));

  PhaserSampleState* pair = open_voice_at(44100);
  // The second value passes through the memories the first one left: the impulse's second sum less
  // its first, 347 - 914 = -567. Separate chains for the two channels would give -914.
  EXPECT_EQ(added(pair, {1000, -1000}, stereo), (std::vector<int32_t>{914, -567}));
}

TEST_F(PhaserProcess, OddStereoCountEndsWithAFrameOfItsOwn) {
  PhaserSampleState* odd = open_voice_at(44100);
  const std::vector<int32_t> sums = added(odd, {1000, -1000, 500}, stereo);
  PhaserSampleState* even = open_voice_at(44100);
  // A zero completes the last pair. It comes after the third value, so it cannot affect the three
  // sums compared.
  const std::vector<int32_t> pairs = added(even, {1000, -1000, 500, 0}, stereo);
  EXPECT_EQ(sums, std::vector<int32_t>(pairs.begin(), pairs.begin() + 3));
  EXPECT_NE(sums[2], 0);

  PhaserSampleState* split = open_voice_at(44100);
  added(split, {1000, -1000}, stereo);
  // The same stream as a stereo pass and then a mono pass of one value. The odd value must leave
  // the voice just as a mono frame does.
  added(split, {500});
  EXPECT_EQ(arithmetic_state(*odd), arithmetic_state(*split)) << "one coefficient, one chain pass, one sweep step";
}

TEST_F(PhaserProcess, MixZeroPassesTheMergedValuesExactlyWhileTheChainMoves) {
  PhaserSampleState* voice = open_voice_at(44100);
  set(voice, PhaserParam::Mix, 0.0f);
  std::vector<int32_t> values = random_values(1000, 4);
  values[0] = std::numeric_limits<int32_t>::min();
  values[1] = std::numeric_limits<int32_t>::max();
  const std::vector<int32_t> before = random_values(values.size(), 5);
  BuildBuffer dest(values.size());
  std::copy(before.begin(), before.end(), dest.span());
  EXPECT_EQ(pass(voice, values, dest.span(), static_cast<ptrdiff_t>(values.size())),
            static_cast<ptrdiff_t>(values.size()));
  // The values use all 32 bits, more than a float can hold, so exact sums show that the dry path
  // is not rounded to float on its way.
  for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(dest.values()[i], wrapping_sum(before[i], values[i])) << i;
  for (const AllpassStage& stage : voice->phaser.stages) EXPECT_NE(stage.prev_out, 0.0f);
}

TEST_F(PhaserProcess, MixOneAddsTheChainOutputOnly) {
  PhaserSampleState* voice = open_voice_at(44100);
  set(voice, PhaserParam::Mix, 1.0f);
  EXPECT_EQ(added(voice, {1000, 0, 0}), (std::vector<int32_t>{892, 433, -16}));
  PhaserSampleState* dry_of_feedback = open_voice_at(44100);
  set(dry_of_feedback, PhaserParam::Mix, 1.0f);
  set(dry_of_feedback, PhaserParam::Feedback, 0.0f);
  // The first value is the same with or without feedback, as nothing has come back yet. On the
  // second, feedback returns 0.8 * 892.3 = 713.8, which the chain scales by 0.892 to about 637,
  // the difference between -203 and 433.
  EXPECT_EQ(added(dry_of_feedback, {1000, 0, 0, 0, 0, 0, 0, 0}),
            (std::vector<int32_t>{892, -203, -180, -159, -139, -121, -105, -90}));
}

struct Rounding {
  int mode;
  float r;
  int32_t adds;
};

TEST_F(PhaserProcess, ResultsRoundHalfToEvenInTheThreadsRoundingMode) {
  const Rounding cases[] = {
      {FE_TONEAREST, 2.5f, 2},   {FE_TONEAREST, 3.5f, 4},  {FE_TONEAREST, -2.5f, -2}, {FE_TONEAREST, -3.5f, -4},
      {FE_TONEAREST, 0.5f, 0},   {FE_TONEAREST, -0.5f, 0}, {FE_TONEAREST, 1.5f, 2},   {FE_UPWARD, 2.5f, 3},
      {FE_UPWARD, -2.5f, -2},    {FE_DOWNWARD, 2.5f, 2},   {FE_DOWNWARD, -0.5f, -1},  {FE_TOWARDZERO, -3.5f, -3},
  };
  for (const Rounding& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " r " << c.r);
    PhaserSampleState* voice = voice_answering(c.r, 1.0f);
    // Set after the voice is open, so that its coefficients are derived in the usual mode, and
    // restored before the comparison, so that a failure does not leave the mode changed for later
    // tests.
    ASSERT_EQ(std::fesetround(c.mode), 0);
    const std::vector<int32_t> sums = added(voice, {0});
    std::fesetround(FE_TONEAREST);
    EXPECT_EQ(sums, std::vector<int32_t>{c.adds});
  }
}

TEST_F(PhaserProcess, SumsWrapAroundAndKeepTheLow32Bits) {
  PhaserSampleState* voice = open_voice_at(44100);
  set(voice, PhaserParam::Mix, 0.0f);
  constexpr int32_t lowest = std::numeric_limits<int32_t>::min(), highest = std::numeric_limits<int32_t>::max();
  BuildBuffer dest(3);
  std::copy_n(std::vector<int32_t>{highest, lowest, lowest}.begin(), 3, dest.span());
  // The sums are highest + 1 = lowest, lowest - 1 = highest, and lowest + lowest = -2^32, whose
  // low 32 bits are 0.
  pass(voice, {1, -1, lowest}, dest.span(), 3);
  EXPECT_EQ(dest.values(), (std::vector<int32_t>{lowest, highest, 0}));

  // r = (2^31 - 2048) / 2 + (2^64 - 2^40) / 2 = 2^63 - 2^39 + 2^30 - 1024, exactly.
  PhaserSampleState* near_limit = voice_answering(0x1.fffffep63f, 0.5f);
  // The result still fits a signed 64-bit integer. Both 2^63 and 2^39 are multiples of 2^32 and
  // vanish from the low 32 bits, leaving 2^30 - 1024. A conversion straight to 32 bits could not
  // give this.
  EXPECT_EQ(added(near_limit, {highest - 2047}), std::vector<int32_t>{(1 << 30) - 1024});
}

TEST_F(PhaserProcess, NaNOrHugeResultsAddNothing) {
  const float inf = std::numeric_limits<float>::infinity();
  for (float w : {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 0x1p63f, -0x1p63f, 0x1p64f, -0x1p100f}) {
    SCOPED_TRACE(testing::Message() << "w " << w);
    PhaserSampleState* voice = voice_answering(w, 1.0f);
    BuildBuffer dest(1, 77);
    // The cursor still moves on by one: the frame counts as processed, and the 77 already there
    // stays.
    EXPECT_EQ(pass(voice, {0}, dest.span(), 1), 1);
    EXPECT_EQ(dest.values(), std::vector<int32_t>{77});
  }
  // The low 32 bits of this result are 2^30 - 1024, not 0, so the zero expected shows that a
  // result from 2^63 up is dropped whole rather than cut down to its low bits.
  PhaserSampleState* beyond = voice_answering(0x1p64f, 0.5f);  // r = 2^63 + 2^30 - 1024
  EXPECT_EQ(added(beyond, {std::numeric_limits<int32_t>::max() - 2047}), std::vector<int32_t>{0});
}

TEST_F(PhaserProcess, SpanLongerThanTheScratchBufferIsProcessedUpToItsSize) {
  PhaserSampleState* voice = open_voice_at(44100);
  set(voice, PhaserParam::Mix, 0.0f);
  // The scratch buffer holds 128000 values, 512000 bytes. The module shortens the span it offers
  // the merge to that, and the cursor tells the host how far it came; the last 2000 values of dest
  // stay untouched.
  constexpr size_t span = 130000, scratch_values = 128000;
  const std::vector<int32_t> values = random_values(span, 6, -30000, 30000);
  BuildBuffer dest(span);
  EXPECT_EQ(pass(voice, values, dest.span(), span), static_cast<ptrdiff_t>(scratch_values));
  EXPECT_EQ(merge_.calls.at(0).span_bytes, 512000);
  std::vector<int32_t> expected(values.begin(), values.begin() + scratch_values);
  expected.resize(span, 0);
  EXPECT_EQ(dest.values(), expected);
  EXPECT_TRUE(dest.guards_intact());
}

TEST_F(PhaserProcess, ReversedSpanIsEmpty) {
  PhaserSampleState* voice = open_voice_at(44100);
  const std::vector<uint32_t> state = arithmetic_state(*voice);
  BuildBuffer dest(10, 3);
  // The span starts at the buffer's end and runs back over ten values holding 3. The module must
  // hand the merge an empty scratch span rather than one of -40 bytes.
  EXPECT_EQ(pass(voice, {1, 2, 3}, dest.span() + 10, -10), 0);
  EXPECT_EQ(merge_.calls.at(0).span_bytes, 0);
  EXPECT_EQ(dest.values(), std::vector<int32_t>(10, 3));
  EXPECT_TRUE(dest.guards_intact());
  EXPECT_EQ(arithmetic_state(*voice), state);
}

struct StrayCursor {
  const char* name;
  ptrdiff_t span_values;
  intptr_t cursor_bytes;
  ptrdiff_t moved;
};

TEST_F(PhaserProcess, StrayScratchCursorIsClampedToTheSpan) {
  const StrayCursor cases[] = {
      {"BeforeTheStart", 10, -8, 0},
      {"FarBeforeTheStart", 10, -(1 << 20), 0},
      {"PastTheEnd", 10, 40 + 400, 10},
      {"FarPastTheEnd", 10, 1 << 24, 10},
      {"PastTheEndOfAnEmptySpan", 0, 16, 0},
      {"PastTheEndOfAReversedSpan", -4, 16, 0},
  };
  for (const StrayCursor& c : cases) {
    SCOPED_TRACE(c.name);
    PhaserSampleState* voice = open_voice_at(44100);
    set(voice, PhaserParam::Mix, 0.0f);
    const std::vector<uint32_t> state = arithmetic_state(*voice);
    BuildBuffer dest(10, 1);
    // A reversed span starts at the buffer's end, so the region it runs back over still lies
    // inside the buffer.
    int32_t* start = c.span_values < 0 ? dest.span() + 10 : dest.span();
    // The merge fills whatever room it has, so where the cursor lands before the start, ten values
    // have been written and none may be added. Past the end, 440 bytes are cut to the span's 40,
    // giving ten values.
    EXPECT_EQ(pass(voice, std::vector<int32_t>(10, 5), start, c.span_values, 0, c.cursor_bytes), c.moved);
    std::vector<int32_t> expected(10, 1);
    for (ptrdiff_t i = 0; i < c.moved; ++i) expected[i] = 6;
    EXPECT_EQ(dest.values(), expected);
    EXPECT_TRUE(dest.guards_intact());
    // A pass that adds no values must not move the stages or the sweep either.
    if (c.moved == 0) {
      EXPECT_EQ(arithmetic_state(*voice), state);
    }
  }
}

TEST_F(PhaserProcess, DriverWithoutAPositiveRatePassesTheSignalDry) {
  for (int32_t rate : {0, -44100}) {
    SCOPED_TRACE("rate " + std::to_string(rate));
    PhaserSampleState* voice = open_voice_at(rate);
    const std::vector<uint32_t> state = arithmetic_state(*voice);
    const std::vector<int32_t> values = random_values(500, 7);
    const std::vector<int32_t> before = random_values(values.size(), 8);
    for (uint32_t flags : {0u, stereo}) {
      BuildBuffer dest(values.size());
      std::copy(before.begin(), before.end(), dest.span());
      EXPECT_EQ(pass(voice, values, dest.span(), static_cast<ptrdiff_t>(values.size()), flags),
                static_cast<ptrdiff_t>(values.size()));
      // The mix has not been set, so it is at its default, yet the full-range values come through
      // unaltered in both mono and stereo.
      for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(dest.values()[i], wrapping_sum(before[i], values[i])) << i;
    }
    // Unlike a mix of 0, where the chain keeps moving, a rate that is not positive leaves the
    // stages and the sweep as they were.
    EXPECT_EQ(arithmetic_state(*voice), state);
  }
}

TEST_F(PhaserProcess, TwoVoicesSharingTheScratchBufferStayIndependent) {
  // A mono voice at 44.1 kHz and a stereo one at 22.05 kHz with other settings,
  // their passes interleaved: the stereo pass leaves more values in the one scratch
  // buffer than the mono pass after it is given. Each must give, bit for bit,
  // what the core alone gives for its signal.
  struct Voice {
    int32_t output_rate;
    uint32_t flags;
    size_t pass_values;
    float feedback;
    std::vector<int32_t> signal;
    PhaserSampleState* module = nullptr;
    Phaser core{};
    std::vector<int32_t> module_out{}, core_out{};
  };
  // Twenty passes use up each signal: 20 * 300 = 6000 and 20 * 1400 = 28000 values.
  Voice voices[] = {{44100, 0, 300, 0.8f, random_values(6000, 11, -(1 << 20), 1 << 20)},
                    {22050, stereo, 1400, 0.3f, random_values(28000, 12, -(1 << 20), 1 << 20)}};
  for (Voice& v : voices) {
    v.module = open_voice_at(v.output_rate);
    set(v.module, PhaserParam::Feedback, v.feedback);
    phaser_init(v.core, static_cast<float>(v.output_rate));
    phaser_set_param(v.core, PhaserParam::Feedback, v.feedback, static_cast<float>(v.output_rate));
  }
  // The inner loop takes the voices in turn, so each pass finds the scratch buffer as the other
  // voice left it.
  for (size_t pass = 0; pass < 20; ++pass)
    for (Voice& v : voices) {
      const int32_t* values = v.signal.data() + pass * v.pass_values;
      const uint32_t channels = v.flags ? 2 : 1;
      // The source counts frames, while the core and the results count values, so 1400 stereo
      // values are 700 frames. A new source is made for each pass, starting at the pass's own part
      // of the signal.
      qrx::MixSource source{values, qrx::SampleFormat::Pcm32, channels, v.pass_values / channels, 0};
      std::vector<int32_t> module_out(v.pass_values), core_out(v.pass_values);
      ASSERT_EQ(host_->mix_pass(v.module, source, module_out.data(), v.pass_values, v.flags), v.pass_values);
      phaser_process(v.core, values, core_out.data(), static_cast<int32_t>(v.pass_values), v.flags != 0);
      v.module_out.insert(v.module_out.end(), module_out.begin(), module_out.end());
      v.core_out.insert(v.core_out.end(), core_out.begin(), core_out.end());
    }
  for (const Voice& v : voices) {
    SCOPED_TRACE(v.flags ? "stereo voice" : "mono voice");
    EXPECT_EQ(v.module_out, v.core_out);
    EXPECT_EQ(std::memcmp(&v.module->phaser, &v.core, sizeof v.core), 0) << "memories or sweep differ";
  }
}

TEST_F(PhaserProcess, OutputDoesNotDependOnHowTheStreamIsCutIntoPasses) {
  for (uint32_t flags : {0u, stereo}) {
    SCOPED_TRACE(flags ? "stereo" : "mono");
    const uint32_t channels = flags ? 2 : 1;
    // The slack is also the largest pass requested. The last request can start just short of the
    // total, so the buffers have room for one full pass beyond it.
    constexpr size_t total = 30000, slack = 700;  // two turns of the sweep in mono, one in stereo
    const std::vector<int32_t> signal = random_values(total, 9, -(1 << 20), 1 << 20);

    PhaserSampleState* whole = open_voice_at(44100);
    qrx::MixSource all{signal.data(), qrx::SampleFormat::Pcm32, channels, total / channels, 0};
    std::vector<int32_t> whole_dest(total + slack);
    EXPECT_EQ(host_->mix_pass(whole, all, whole_dest.data(), total, flags), total);

    PhaserSampleState* cut = open_voice_at(44100);
    qrx::MixSource pieces{signal.data(), qrx::SampleFormat::Pcm32, channels, total / channels, 0};
    std::vector<int32_t> cut_dest(total + slack);
    std::mt19937 random(10);
    // A size of 0 is included, so empty passes fall in the middle of the stream and must not
    // disturb it.
    std::uniform_int_distribution<size_t> pass_size(0, slack);
    // Read once both voices are open and the buffers allocated, so that the comparison after the
    // loop covers the passes alone.
    const size_t requests = qrx::memory_stats().requests;
    size_t done = 0, passes = 0;
    while (pieces.position < pieces.frames) {
      done += host_->mix_pass(cut, pieces, cut_dest.data() + done, pass_size(random), flags);
      ++passes;
    }
    EXPECT_EQ(done, total);
    // Passes average about 350 values, so some 86 are expected. The check makes sure that the
    // stream really was cut into many pieces.
    EXPECT_GT(passes, 50u);
    EXPECT_EQ(qrx::memory_stats().requests, requests) << "a pass allocates nothing";
    EXPECT_EQ(cut_dest, whole_dest);
    EXPECT_EQ(arithmetic_state(*cut), arithmetic_state(*whole));
  }
}

}  // namespace
