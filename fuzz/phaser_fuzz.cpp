// Drives the loaded module through the stand-in host with random call sequences and
// checks after every step what a host relies on: parameters within bounds, passes
// that stay inside their span and advance the cursor by what they processed, and no
// block kept beyond the one scratch buffer. Out-of-bounds access is AddressSanitizer's.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "qrx32/filter_host.h"

namespace {

// Size of the module's one scratch request. open_driver recognises that request by this exact
// number, so it must change together with the module's own constant.
constexpr uint32_t scratch_bytes = 512000;
constexpr size_t max_steps = 64;
constexpr size_t max_drivers = 4;
constexpr size_t max_voices = 8;

// PHASER_FUZZ_TRACE=1 in the environment prints every step, to follow a crash input.
const bool trace = std::getenv("PHASER_FUZZ_TRACE") != nullptr;

// Aborting makes libFuzzer stop and keep the input that broke the invariant.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "phaser_fuzz: invariant broken: %s\n", what);
  std::abort();
}

// The do/while wrapper turns the check into a single statement, so it can stand unbraced between
// an if and its else, as open_driver uses it.
#define CHECK(condition, what) \
  do {                         \
    if (!(condition)) fail(what); \
  } while (0)

// Loaded on the first call and never deleted, so one module instance serves the whole run and no
// static destructor unloads it at exit.
qrx::FilterHost& host() {
  static qrx::FilterHost* loaded = new qrx::FilterHost(PHASER_FILTER_PATH);
  return *loaded;
}

// The zero length is answered first because an empty vector may hand out a null pointer, which
// memcmp must not receive even for zero bytes.
bool same_bytes(const void* a, const void* b, size_t n) { return n == 0 || std::memcmp(a, b, n) == 0; }

// Session holds these by pointer, so the Driver pointers kept in the voices stay valid when its
// vector grows or erases an element.
struct Driver {
  qrx::DigitalDriver device;
  FilterDriverState* state = nullptr;
  size_t voices = 0;
};

struct Voice {
  PhaserSampleState* state;
  Driver* driver;
};

// What the module-wide entries must answer, followed across inputs: the module
// stays loaded for the whole run.
struct ModuleModel {
  // Mirrors the module's own count: raised by every start, whatever it answers, and lowered by
  // successful shutdowns. It is not reset between inputs, because the module's count is not
  // either.
  uint32_t startup_count = 0;
  bool scratch_obtained = false;
};
ModuleModel model;

// ---- The merge: checks what the module hands it, then produces what the input says.

struct MergePlan {
  bool use_host_merge;           // qrx_merge from a source, or a merge of our own
  uintptr_t words[8];            // host words 2-4 and 7-11 of the pass, as passed in
  uint32_t mixing_flags;
  uint32_t expected_span;        // bytes of scratch the module should offer
  size_t write_values;           // own merge: values it writes
  int64_t cursor_offset;         // where the merge leaves the cursor, in bytes past the start
  uint64_t seed;                 // own merge: the values it writes
  // Null until fuzz_merge runs, which is how pass() knows that the module called the merge.
  // Afterwards check_pass reads the merged values through it.
  int32_t* scratch_start = nullptr;
};
// The merge callback has no argument to carry test data, so pass() fills this before the call.
// fuzz_merge reads it and writes back the scratch start and, for the host's merge, the final
// cursor offset.
MergePlan plan;

// Advances the state by a fixed step and mixes it, so one seed taken from the input yields a long
// reproducible series without using up more input bytes.
uint64_t next_random(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The low three bits pick the kind: three of the eight outcomes give an extreme or zero, the other
// five take the upper 32 bits, which the choice has not touched.
int32_t random_value(uint64_t& state) {
  const uint64_t r = next_random(state);
  switch (r & 7) {
    case 0: return INT32_MIN;
    case 1: return INT32_MAX;
    case 2: return 0;
    default: return static_cast<int32_t>(r >> 32);
  }
}

// The module reaches this through fuzz_stage in the middle of sample_process. It first compares
// every argument with the plan, then either delegates to the host's merge or writes seeded values
// and puts the cursor where the plan says.
int32_t QRX_CALL fuzz_merge(uintptr_t w1, uintptr_t w2, uintptr_t w3, int32_t** cursor, const void* end,
                            uintptr_t w6, uintptr_t w7, uintptr_t w8, uintptr_t w9, uintptr_t w10,
                            uint32_t mixing_flags, int32_t mmx) {
  // Same order as plan.words: the first three words fill slots 0 to 2, and the five after the
  // span's end fill slots 3 to 7.
  const uintptr_t words[8] = {w1, w2, w3, w6, w7, w8, w9, w10};
  CHECK(std::memcmp(words, plan.words, sizeof words) == 0, "merge: host words not passed on unchanged");
  CHECK(mixing_flags == plan.mixing_flags, "merge: mixing flags changed");
  CHECK(mmx == ZEK_MMX_available(), "merge: processor flag is not the host's");
  char* start = reinterpret_cast<char*>(*cursor);
  CHECK(qrx::is_live_block(start), "merge: scratch cursor does not start at a live block");
  CHECK(static_cast<const char*>(end) - start == static_cast<ptrdiff_t>(plan.expected_span),
        "merge: scratch end is not the span's length past the start");
  // Built once at full scratch size, which covers every expected span since pass() clamps it.
  // Clearing matters because a merge may move the cursor past what it wrote: with 10 values
  // written and the cursor 400 bytes on, values 10 to 99 count as merged zeros.
  static const std::vector<char> zeros(scratch_bytes);
  CHECK(std::memcmp(start, zeros.data(), plan.expected_span) == 0, "merge: scratch span not cleared");
  plan.scratch_start = *cursor;

  if (plan.use_host_merge) {
    qrx::qrx_merge(w1, w2, w3, cursor, end, w6, w7, w8, w9, w10, mixing_flags, mmx);
    // The host's merge chooses its own end position; recording it lets check_processed_count use
    // one formula for both kinds of merge.
    plan.cursor_offset = reinterpret_cast<char*>(*cursor) - start;
    return 0;
  }
  // Keeps the writes inside the offered span, as the plan may ask for up to 130000 values while
  // the full scratch buffer holds 128000. The cursor offset is deliberately left unclamped, so the
  // module has to limit the count itself.
  const size_t room = plan.expected_span / 4;
  const size_t count = plan.write_values < room ? plan.write_values : room;
  for (size_t i = 0; i < count; ++i) (*cursor)[i] = random_value(plan.seed);
  *cursor = reinterpret_cast<int32_t*>(start + plan.cursor_offset);  // anywhere, as the input says
  return 0;
}

HostMixerStage fuzz_stage{0, fuzz_merge};

// ---- Invariants -----------------------------------------------------------------

bool stages_finite(const PhaserSampleState& v) {
  for (const AllpassStage& stage : v.phaser.stages)
    if (!std::isfinite(stage.prev_in) || !std::isfinite(stage.prev_out)) return false;
  return true;
}

void check_voice(const PhaserSampleState& v) {
  for (const PhaserParamInfo& param : phaser_params) {
    const float value = v.phaser.*param.field;
    // A NaN would fail the bounds test below as well; testing it first gives the failure its own
    // message.
    CHECK(!std::isnan(value), "a parameter is NaN");
    CHECK(value >= param.lower && value <= param.upper, "a parameter is out of bounds");
  }
  // At the usual output rates the sweep moves slowly and the chain stays finite; at a
  // few samples per second it jumps across the band and may blow up, which the pass
  // survives by adding nothing for a non-finite result.
  if (v.driver->output_rate >= 8000.0f) CHECK(stages_finite(v), "a stage memory is not finite at a usual rate");
  CHECK(std::isfinite(v.phaser.sweep_pos) && std::isfinite(v.phaser.sweep_factor), "the sweep is not finite");
  // Both comparisons are exact. The reciprocal is computed in double and then rounded to float, so
  // a module that rounded it differently would fail here.
  CHECK(v.phaser.sweep_step == v.phaser.sweep_factor || v.phaser.sweep_step == static_cast<float>(1.0 / v.phaser.sweep_factor),
        "sweep step is neither the factor nor its reciprocal");
}

// Each open driver and voice is one block, and the scratch buffer one more: two drivers, three
// voices and the buffer make six. This balances across inputs because close_everything returns the
// records.
void check_blocks(const std::vector<Driver*>& drivers, const std::vector<Voice>& voices) {
  const qrx::MemoryStats stats = qrx::memory_stats();
  const size_t expected = drivers.size() + voices.size() + (model.scratch_obtained ? 1 : 0);
  CHECK(stats.live_blocks == expected, "live blocks are not the open records plus the scratch buffer");
  CHECK(stats.bad_frees == 0, "a block was freed that the allocator did not hand out");
}

// ---- One input --------------------------------------------------------------------

struct Session {
  // All steps draw from this one provider, so the order of the draws defines what an input means;
  // moving or adding a draw makes saved inputs decode differently.
  FuzzedDataProvider& in;
  std::vector<Driver*> drivers;
  std::vector<Voice> voices;

  // Points into the module's own buffer, or is null when there is no text. Callers that compare
  // the text across an entry call must copy it first, since the buffer may be rewritten in place.
  const char* error_text() const { return host().entries().error(); }

  void startup() {
    const int32_t result = host().entries().startup();
    CHECK(result == (model.startup_count == 0 ? 0 : 2), "FLT_startup result");
    if (result == 0) CHECK(error_text() == nullptr, "a first start leaves an error text");
    if (result == 2) CHECK(std::strcmp(error_text(), "Already started") == 0, "FLT_startup text");
    ++model.startup_count;
  }

  void shutdown() {
    const char* before = error_text();
    const std::string kept = before ? before : "";
    const int32_t result = host().entries().shutdown();
    if (model.startup_count == 0) {
      CHECK(result == 8 && std::strcmp(error_text(), "Not initialized") == 0, "FLT_shutdown when not started");
    } else {
      CHECK(result == 0, "FLT_shutdown result");
      // Null and empty count as the same text on both sides, so a shutdown that finds no error
      // text passes as long as none appears.
      CHECK(kept == (error_text() ? error_text() : ""), "FLT_shutdown changed the text");
      --model.startup_count;
    }
  }

  int32_t output_rate() {
    // Mixes ordinary rates with zero, negative and extreme ones. Half the draws come from this
    // list, because a random 32-bit value would rarely hit them. Rates at or below zero matter to
    // check_pass, which then expects a dry pass.
    static constexpr int32_t usual[] = {44100, 22050, 48000, 8000, 192000, 1, 0, -1, -44100, INT32_MIN, INT32_MAX};
    if (in.ConsumeBool()) return usual[in.ConsumeIntegralInRange<size_t>(0, std::size(usual) - 1)];
    return in.ConsumeIntegral<int32_t>();
  }

  void open_driver() {
    if (drivers.size() == max_drivers) return;
    auto driver = std::make_unique<Driver>();
    driver->device.output_rate = output_rate();
    driver->device.reports_rate = in.ConsumeIntegralInRange<int>(0, 7) != 0;
    const uintptr_t word_2 = in.ConsumeIntegral<uintptr_t>(), word_3 = in.ConsumeIntegral<uintptr_t>();
    const std::string text_before = error_text() ? error_text() : "";
    const qrx::MemoryStats before = qrx::memory_stats();
    // Empties the log so that it holds just what this open asks for. The size of the first request
    // and the number of requests then show how far the open got.
    qrx::clear_memory_requests();
    driver->state = host().entries().open_driver(driver->device.handle(), word_2, word_3);
    const auto& requests = qrx::memory_requests();
    const bool asked_scratch = !requests.empty() && requests.front() == scratch_bytes;
    CHECK(asked_scratch == !model.scratch_obtained, "the scratch buffer is asked for exactly until obtained");
    // The refusal counter is a running total, so only the difference belongs to this open.
    const size_t refused = qrx::memory_stats().refusals - before.refusals;
    // The module asks for the record only after it has the scratch buffer, so a second request
    // proves the first succeeded. With 512000 granted and the record refused, the open fails but
    // the buffer stays, and the next open must not ask for it again.
    if (asked_scratch && (refused == 0 || requests.size() == 2)) model.scratch_obtained = true;
    if (driver->state == nullptr) {
      CHECK(refused == 1, "a driver open failed without a refusal");
      // Two failures look alike from outside but differ in their text: a refused scratch buffer
      // leaves the old text alone, while a refused record sets "Out of memory".
      if (requests.size() == 1 && asked_scratch)
        CHECK(text_before == (error_text() ? error_text() : ""), "a refused scratch buffer changed the text");
      else
        CHECK(error_text() && std::strcmp(error_text(), "Out of memory") == 0, "a refused record's text");
      return;
    }
    CHECK(refused == 0, "a driver open succeeded despite a refusal");
    const FilterDriverState& s = *driver->state;
    CHECK(s.host_driver == driver->device.handle() && s.open_word_2 == word_2 && s.open_word_3 == word_3,
          "driver record fields");
    // A device that reports no rate leaves the module's initial 0 in place, so 0 is the expected
    // value. Comparing bit patterns also tells 0 from negative 0.
    const float rate = static_cast<float>(driver->device.reports_rate ? driver->device.output_rate : 0);
    CHECK(std::bit_cast<uint32_t>(s.output_rate) == std::bit_cast<uint32_t>(rate), "driver output rate");
    // Ownership passes to the list here; close_driver and close_everything delete the object. On
    // the failing paths above, the unique_ptr frees it.
    drivers.push_back(driver.release());
  }

  void close_driver() {
    if (drivers.empty()) return;
    const size_t i = in.ConsumeIntegralInRange<size_t>(0, drivers.size() - 1);
    if (drivers[i]->voices != 0) return;  // the host closes a driver after its voices
    CHECK(host().entries().close_driver(drivers[i]->state) == 0, "FLT_close_driver result");
    delete drivers[i];
    drivers.erase(drivers.begin() + static_cast<ptrdiff_t>(i));
  }

  void open_voice() {
    if (drivers.empty() || voices.size() == max_voices) return;
    Driver* driver = drivers[in.ConsumeIntegralInRange<size_t>(0, drivers.size() - 1)];
    const uintptr_t handle = in.ConsumeIntegral<uintptr_t>();
    const qrx::MemoryStats before = qrx::memory_stats();
    PhaserSampleState* voice = host().entries().open_sample(driver->state, handle);
    const size_t refused = qrx::memory_stats().refusals - before.refusals;
    if (voice == nullptr) {
      CHECK(refused == 1, "a voice open failed without a refusal");
      CHECK(error_text() && std::strcmp(error_text(), "Out of memory") == 0, "a refused voice's text");
      return;
    }
    CHECK(refused == 0 && voice->host_sample == handle && voice->driver == driver->state, "voice record");
    for (const PhaserParamInfo& param : phaser_params)
      CHECK(std::bit_cast<uint32_t>(voice->phaser.*param.field) == std::bit_cast<uint32_t>(param.default_value), "voice defaults");
    ++driver->voices;
    voices.push_back({voice, driver});
  }

  void close_voice() {
    if (voices.empty()) return;
    const size_t i = in.ConsumeIntegralInRange<size_t>(0, voices.size() - 1);
    CHECK(host().entries().close_sample(voices[i].state) == 0, "FLTSMP_close_sample result");
    // Must come before the erase, after which index i names another voice or lies past the end.
    --voices[i].driver->voices;
    voices.erase(voices.begin() + static_cast<ptrdiff_t>(i));
  }

  // Half the draws stay within 0 to 5, the five valid indices and the first invalid one; the rest
  // can be any 32-bit value.
  uint32_t parameter_index() {
    return in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 5) : in.ConsumeIntegral<uint32_t>();
  }

  // The pointer goes into the voices vector and is good only until the next voice opens or closes,
  // so callers use it within their own step.
  Voice* some_voice() {
    if (voices.empty()) return nullptr;
    return &voices[in.ConsumeIntegralInRange<size_t>(0, voices.size() - 1)];
  }

  void set_preference() {
    Voice* v = some_voice();
    if (v == nullptr) return;
    const uint32_t index = parameter_index();
    // Raw bits rather than a drawn float, so NaNs, infinities and denormals reach the module too.
    // The check after the step then proves that the stored value was brought within its bounds.
    const uint32_t bits = in.ConsumeIntegral<uint32_t>();
    // Read before the call, which overwrites the field. The pattern is widened as unsigned: where
    // intptr_t has 64 bits, -1.0f is expected as 0xBF800000 without sign extension, which keeps it
    // distinct from the -1 for a bad index.
    const intptr_t expected = index < phaser_param_count ? static_cast<intptr_t>(std::bit_cast<uint32_t>(v->state->phaser.*phaser_params[index].field)) : intptr_t{-1};
    const intptr_t result = host().entries().set_sample_preference(v->state, index, reinterpret_cast<const float*>(&bits));
    CHECK(result == expected, "a preference write returns the previous pattern, or -1");
    // Holds for an invalid index as well: the module restarts the sweep even when it stores
    // nothing.
    CHECK(std::bit_cast<uint32_t>(v->state->phaser.sweep_pos) == std::bit_cast<uint32_t>(v->state->phaser.sweep_min), "a write restarts the sweep");
    CHECK(std::bit_cast<uint32_t>(v->state->phaser.sweep_step) == std::bit_cast<uint32_t>(v->state->phaser.sweep_factor), "a write restarts the sweep rising");
  }

  void read_attribute() {
    Voice* v = some_voice();
    if (v == nullptr) return;
    const uint32_t index = parameter_index();
    const intptr_t expected = index < phaser_param_count ? static_cast<intptr_t>(std::bit_cast<uint32_t>(v->state->phaser.*phaser_params[index].field)) : intptr_t{-1};
    CHECK(host().entries().sample_attribute(v->state, index) == expected, "an attribute read");
  }

  // This step allocates nothing, so what it arms strikes a later open in the same input.
  void refuse() {
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0)
      qrx::refuse_all_requests(in.ConsumeBool());
    else
      qrx::refuse_request(in.ConsumeIntegralInRange<size_t>(0, 3));
  }

  void filter_wide_calls() {
    const qrx::FilterEntries& e = host().entries();
    e.premix_process(in.ConsumeIntegral<uintptr_t>());
    e.postmix_process(in.ConsumeIntegral<uintptr_t>());
    CHECK(e.set_provider_preference(in.ConsumeIntegral<uintptr_t>(), in.ConsumeIntegral<uintptr_t>()) == -1,
          "FLT_set_provider_preference refuses");
    const int32_t token = in.ConsumeIntegral<int32_t>();
    // The two known tokens have nonzero answers, so only the others are held to 0.
    if (token != token_provider_name && token != token_provider_version) CHECK(e.query_attribute(token) == 0, "an unknown provider attribute");
  }

  // The build buffer, allocated exactly as large as the span needs, so that any
  // access past it is reported.
  struct Span {
    std::unique_ptr<char[]> buffer;
    size_t buffer_bytes;
    size_t cursor_offset;
    ptrdiff_t length;  // dest_end minus cursor, in bytes; negative when reversed
  };

  // Shape 0 is empty, shape 1 straddles the scratch size to exercise the clamp, and the rest stay
  // small. Lengths need not be multiples of four, so a tail of one to three bytes may remain that
  // the pass must leave alone.
  Span make_span() {
    Span span;
    const int shape = in.ConsumeIntegralInRange<int>(0, 9);
    size_t length;
    if (shape == 0) length = 0;
    else if (shape == 1) length = in.ConsumeIntegralInRange<size_t>(scratch_bytes - 8, scratch_bytes + 40000);
    else length = in.ConsumeIntegralInRange<size_t>(0, 4096);
    // Up to 64 bytes lie in front of the cursor, where check_pass would notice a stray write.
    // Whole values keep the cursor aligned for int32_t.
    span.cursor_offset = 4 * in.ConsumeIntegralInRange<size_t>(0, 16);
    span.buffer_bytes = span.cursor_offset + length;
    span.length = static_cast<ptrdiff_t>(length);
    // With 16 bytes before the cursor and 8 drawn, the buffer is 16 bytes long, the cursor stands
    // at its end and dest_end 8 bytes earlier. Without lead-in bytes there is no room to reverse,
    // and the span stays as drawn.
    if (shape == 2 && span.cursor_offset > 0) {  // reversed: the end lies before the cursor
      span.buffer_bytes = span.cursor_offset;
      span.length = -static_cast<ptrdiff_t>(in.ConsumeIntegralInRange<size_t>(1, span.cursor_offset));
    }
    span.buffer.reset(new char[span.buffer_bytes ? span.buffer_bytes : 1]);
    uint64_t seed = in.ConsumeIntegral<uint64_t>();
    for (size_t i = 0; i < span.buffer_bytes; i += 8) {
      const uint64_t word = next_random(seed);
      // The last word may be cut short: a 20-byte buffer takes 8, 8 and 4 bytes.
      std::memcpy(&span.buffer[i], &word, span.buffer_bytes - i < 8 ? span.buffer_bytes - i : 8);
    }
    return span;
  }

  // The source for the host's own merge: any format, mono or stereo, any values.
  struct Source {
    std::vector<uint32_t> data;
    qrx::MixSource mix;
  };

  void make_source(Source& source) {
    const auto format = static_cast<qrx::SampleFormat>(in.ConsumeIntegralInRange<uint32_t>(0, 2));
    const uint32_t channels = in.ConsumeBool() ? 2 : 1;
    const size_t frames = in.ConsumeIntegralInRange<size_t>(0, in.ConsumeBool() ? 200000 : 2000);
    // Two 16-bit samples share a 32-bit word, rounded up, so 3 mono frames take 2 words; in the
    // other formats each sample takes a whole word.
    const size_t words = format == qrx::SampleFormat::Pcm16 ? (frames * channels + 1) / 2 : frames * channels;
    source.data.resize(words);
    uint64_t seed = in.ConsumeIntegral<uint64_t>();
    for (uint32_t& word : source.data) word = static_cast<uint32_t>(random_value(seed));
    source.mix = {source.data.data(), format, channels, frames, in.ConsumeIntegralInRange<size_t>(0, frames)};
  }

  // Sets up the plan, copies the buffer and the voice, runs one sample_process, during which
  // fuzz_merge runs, and compares the outcome with the copies.
  void pass() {
    Voice* v = some_voice();
    if (v == nullptr) return;
    Span span = make_span();
    // Declared at function level because plan.words carries the address of its mix into the call,
    // so it must live until the pass returns.
    Source source;
    // Also resets scratch_start to null; a pointer left from an earlier pass would hide a pass
    // that never called the merge.
    plan = MergePlan{};
    plan.use_host_merge = in.ConsumeBool();
    for (uintptr_t& word : plan.words) word = in.ConsumeIntegral<uintptr_t>();
    if (plan.use_host_merge) {
      make_source(source);
      plan.words[0] = reinterpret_cast<uintptr_t>(&source.mix);
      plan.words[1] = in.ConsumeIntegralInRange<uint32_t>(0, 0x20000);  // volumes
      plan.words[2] = in.ConsumeIntegralInRange<uint32_t>(0, 0x20000);
    } else {
      plan.write_values = in.ConsumeIntegralInRange<size_t>(0, 130000);
      const int where = in.ConsumeIntegralInRange<int>(0, 3);
      const int64_t exact = 4 * static_cast<int64_t>(plan.write_values);
      // Choice 0 puts the cursor far off in either direction, choice 1 up to three bytes beside
      // the true end, and the other two exactly on it. With 10 values written, an offset of 37
      // bytes instead of 40 means that only 9 whole values count.
      plan.cursor_offset = where == 0 ? in.ConsumeIntegralInRange<int64_t>(-600000, 600000)
                         : where == 1 ? exact + in.ConsumeIntegralInRange<int64_t>(-3, 3)
                                      : exact;
      plan.seed = in.ConsumeIntegral<uint64_t>();
    }
    plan.mixing_flags = in.ConsumeIntegral<uint32_t>();
    // A reversed span offers nothing and a span of 520000 bytes is cut to 512000. The negative
    // case must be tested first, because on a 32-bit target the comparison with the unsigned size
    // would take a negative length for a huge one.
    const ptrdiff_t clamped = span.length < 0 ? 0 : span.length > scratch_bytes ? scratch_bytes : span.length;
    plan.expected_span = static_cast<uint32_t>(clamped);

    int32_t* dest = reinterpret_cast<int32_t*>(span.buffer.get() + span.cursor_offset);
    const void* dest_end = span.buffer.get() + span.cursor_offset + span.length;
    const std::vector<char> before(span.buffer.get(), span.buffer.get() + span.buffer_bytes);
    const PhaserSampleState voice_before = *v->state;
    int32_t* cursor = dest;
    // The word drawn in the call itself is the one argument the merge does not receive, so it is
    // not part of the plan.
    const int32_t result = host().entries().sample_process(
        v->state, plan.words[0], plan.words[1], plan.words[2], &cursor, dest_end, plan.words[3], plan.words[4],
        plan.words[5], plan.words[6], plan.words[7], in.ConsumeIntegral<uintptr_t>(), &fuzz_stage, plan.mixing_flags);
    CHECK(result == 0, "FLTSMP_sample_process result");
    if (trace) trace_pass(*v->state, span.length, cursor - dest);
    // Applies to empty and reversed spans too: the module has to call the merge even when it
    // offers no room.
    CHECK(plan.scratch_start != nullptr, "the pass did not call the merge");
    check_pass(*v, span, before, voice_before, cursor);
  }

  static void trace_pass(const PhaserSampleState& s, ptrdiff_t length, ptrdiff_t advance) {
    std::fprintf(stderr, "  pass: rate %g, params %g %g %g %g %g, span %td bytes, %s merge, flags %#x, advance %td\n",
                 s.driver->output_rate, s.phaser.feedback, s.phaser.rate, s.phaser.range, s.phaser.base_freq, s.phaser.mix, length,
                 plan.use_host_merge ? "host" : "own", plan.mixing_flags, advance);
    std::fprintf(stderr, "  stages %g %g %g %g %g %g %g %g, sweep %g [%g, %g] step %g\n", s.phaser.stages[0].prev_in,
                 s.phaser.stages[0].prev_out, s.phaser.stages[1].prev_in, s.phaser.stages[1].prev_out, s.phaser.stages[2].prev_in,
                 s.phaser.stages[2].prev_out, s.phaser.stages[3].prev_in, s.phaser.stages[3].prev_out, s.phaser.sweep_pos, s.phaser.sweep_min,
                 s.phaser.sweep_max, s.phaser.sweep_step);
  }

  void check_pass(const Voice& v, const Span& span, const std::vector<char>& before,
                  const PhaserSampleState& voice_before, const int32_t* cursor) {
    int32_t* dest = reinterpret_cast<int32_t*>(span.buffer.get() + span.cursor_offset);
    const ptrdiff_t advance = cursor - dest;
    // The sign is tested before the conversion to size_t, which would turn a negative advance into
    // a huge number.
    CHECK(advance >= 0 && static_cast<size_t>(advance) * 4 <= plan.expected_span, "the cursor left the span");
    CHECK(advance * 4 <= (span.length < 0 ? 0 : span.length), "the cursor went past the span's end");
    const size_t first = span.cursor_offset, last = first + 4 * static_cast<size_t>(advance);
    CHECK(same_bytes(span.buffer.get(), before.data(), first) &&
              same_bytes(span.buffer.get() + last, before.data() + last, span.buffer_bytes - last),
          "a value outside the processed span changed");
    // With nothing processed, the sweep and stage memories must not move either, so the whole
    // record is compared byte for byte.
    if (advance == 0) CHECK(std::memcmp(&voice_before, v.state, sizeof voice_before) == 0, "an empty pass changed the voice");
    check_processed_count(advance);
    // Dry only: each span value gains exactly the merged value; with mix 0 only while the
    // chain stays finite (a memory, once infinite or NaN, stays so and makes every result NaN).
    if (v.state->driver->output_rate <= 0.0f || (voice_before.phaser.mix == 0.0f && stages_finite(*v.state))) {
      for (ptrdiff_t i = 0; i < advance; ++i) {
        int32_t old;
        std::memcpy(&old, before.data() + span.cursor_offset + 4 * i, 4);
        // Adding as unsigned makes overflow wrap without undefined behaviour: INT32_MAX plus 1 is
        // expected to give INT32_MIN, not a saturated value.
        CHECK(dest[i] == static_cast<int32_t>(static_cast<uint32_t>(old) + static_cast<uint32_t>(plan.scratch_start[i])),
              "a dry pass did not add the merged values exactly");
      }
    }
  }

  // The cursor moves on by the whole values the merge produced, none if it left the
  // scratch cursor before the start, and no more than the span holds.
  void check_processed_count(ptrdiff_t advance) {
    const int64_t produced = plan.cursor_offset <= 0 ? 0 : plan.cursor_offset / 4;
    const int64_t limit = plan.expected_span / 4;
    // For example, a cursor offset of 43 bytes yields 10 whole values; a 32-byte span holds 8, so
    // the cursor must advance by 8.
    CHECK(advance == (produced < limit ? produced : limit), "the cursor did not advance by the values processed");
  }

  void step() {
    const int op = in.ConsumeIntegralInRange<int>(0, 10);
    if (trace) std::fprintf(stderr, "step %d: %zu drivers, %zu voices\n", op, drivers.size(), voices.size());
    switch (op) {
      case 0: startup(); break;
      case 1: shutdown(); break;
      case 2: open_driver(); break;
      case 3: close_driver(); break;
      case 4: open_voice(); break;
      case 5: close_voice(); break;
      case 6: set_preference(); break;
      case 7: read_attribute(); break;
      case 8: refuse(); break;
      case 9: filter_wide_calls(); break;
      default: pass(); break;
    }
    // Every voice is checked, not just the one the step used, so damage to a neighbour shows up at
    // once.
    for (const Voice& v : voices) check_voice(*v.state);
    check_blocks(drivers, voices);
  }

  // Everything the input opened goes back; only the scratch buffer may stay.
  void close_everything() {
    // Lifts both kinds of refusal, so that one armed by this input cannot fail an open in the
    // next.
    qrx::refuse_request(0);
    qrx::refuse_all_requests(false);
    // Voices go first, because each one's record refers to its driver's record.
    for (const Voice& v : voices) host().entries().close_sample(v.state);
    for (Driver* d : drivers) {
      host().entries().close_driver(d->state);
      delete d;
    }
    voices.clear();
    drivers.clear();
    const qrx::MemoryStats stats = qrx::memory_stats();
    CHECK(stats.live_blocks == (model.scratch_obtained ? 1u : 0u), "blocks left behind besides the scratch buffer");
    CHECK(stats.live_bytes == (model.scratch_obtained ? scratch_bytes : 0u), "bytes left behind besides the scratch buffer");
  }
};

}  // namespace

// The module is loaded before fuzzing starts, so that its coverage counts from the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  host();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qrx::clear_memory_requests();
  FuzzedDataProvider in(data, size);
  Session session{in, {}, {}};
  // If the bytes run out inside a step, the provider answers each further draw with the lowest
  // value of its range, so the step still completes.
  for (size_t i = 0; i < max_steps && in.remaining_bytes() > 0; ++i) session.step();
  session.close_everything();
  return 0;
}
