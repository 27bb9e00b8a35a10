// Robustness of the loaded module: refused allocations, repeated load and unload,
// and every class of float written to every parameter.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "phaser_fixture.h"
#include "qrx32/filter_host.h"

namespace {

using qrx::memory_stats;

// ---- Allocation refusal ------------------------------------------------------

// Every place where an open can be refused memory, the one place each is tested.
struct AllocationPoint {
  const char* name;
  bool scratch_present;             // an earlier driver open already obtained the scratch buffer
  bool opens_voice;                 // FLTSMP_open_sample rather than FLT_open_driver
  std::vector<uint32_t> requests;   // what the call asks for, the last of them refused
  const char* text;                 // FLT_error afterwards; null: what it was before the call
  size_t blocks_kept;               // blocks the failed call leaves live
  std::vector<uint32_t> retry_requests;  // what the same call asks for next time
};

constexpr uint32_t scratch_bytes = 512000;
// Taken from the records themselves, so the expected requests follow a change of layout.
constexpr uint32_t driver_bytes = sizeof(FilterDriverState);
constexpr uint32_t voice_bytes = sizeof(PhaserSampleState);

// The rows follow the order in which a driver open asks for memory: scratch first, then its
// record. When the record is refused after a fresh scratch, the scratch stays as the one kept
// block and the retry asks for the record alone. A refused scratch leaves the error text as it
// was, hence the null.
const AllocationPoint allocation_points[] = {
    {"DriverScratch", false, false, {scratch_bytes}, nullptr, 0, {scratch_bytes, driver_bytes}},
    {"DriverRecordAfterFreshScratch", false, false, {scratch_bytes, driver_bytes}, "Out of memory", 1, {driver_bytes}},
    {"DriverRecord", true, false, {driver_bytes}, "Out of memory", 0, {driver_bytes}},
    {"VoiceRecord", true, true, {voice_bytes}, "Out of memory", 0, {voice_bytes}},
};

void PrintTo(const AllocationPoint& point, std::ostream* out) { *out << point.name; }

class AllocationRefusal : public testing::TestWithParam<AllocationPoint> {};

// Makes the same call twice, first with the last listed request refused and then with memory
// granted, and compares the request log, error text and live blocks after each.
TEST_P(AllocationRefusal, FailsCleanlyWithTheRightTextAndLeaksNothing) {
  const AllocationPoint& point = GetParam();
  // Later counts are measured against this reading rather than zero, so blocks left by earlier
  // tests in the process don't matter.
  const qrx::MemoryStats start = memory_stats();
  qrx::FilterHost host(PHASER_FILTER_PATH);
  const qrx::FilterEntries& e = host.entries();
  ASSERT_EQ(e.error(), nullptr) << "a freshly loaded module has no error text";
  e.shutdown();  // leaves "Not initialized", so that an unchanged text shows
  qrx::DigitalDriver device;
  // This open obtains the scratch buffer beforehand, and for the voice case it is also the driver
  // that the voice is opened on.
  FilterDriverState* first_driver = point.scratch_present ? host.open_driver(device) : nullptr;

  // Returns void pointers so that driver and voice opens can share the checks below.
  const auto attempt = [&]() -> void* {
    if (point.opens_voice) return e.open_sample(first_driver, 7);
    return e.open_driver(device.handle(), 0, 0);
  };
  // Taken after the first driver is open, so that its blocks don't count as kept by the failed
  // call.
  const qrx::MemoryStats before = memory_stats();
  qrx::clear_memory_requests();
  // The refusal is placed by position: a list of two lets the first request through and refuses
  // the second. The log is cleared first so that it holds this call's requests and no others.
  qrx::refuse_request(point.requests.size());
  EXPECT_EQ(attempt(), nullptr);
  // Zero turns the refusal off; it has to come before the retry below, which must get its memory.
  qrx::refuse_request(0);

  EXPECT_EQ(qrx::memory_requests(), point.requests) << "the call asks for nothing after a refusal";
  EXPECT_EQ(memory_stats().refusals, before.refusals + 1);
  EXPECT_EQ(memory_stats().live_blocks, before.live_blocks + point.blocks_kept);
  const char* const text = point.text ? point.text : "Not initialized";
  EXPECT_STREQ(e.error(), text);

  qrx::clear_memory_requests();
  void* record = attempt();
  ASSERT_NE(record, nullptr) << "the same call succeeds once memory is granted";
  EXPECT_EQ(qrx::memory_requests(), point.retry_requests);
  EXPECT_STREQ(e.error(), text) << "a success never clears the text";
  // The record is a driver or a voice depending on the case, and both are closed through this
  // call. The block count at the end would show either one left behind.
  EXPECT_EQ(e.close_driver(record), 0);
  if (first_driver != nullptr) {
    EXPECT_EQ(e.close_driver(first_driver), 0);
  }

  const qrx::MemoryStats end = memory_stats();
  // Read while the module is still loaded. Every case has obtained the scratch buffer by now, in
  // the first open, the refused call or the retry, so exactly one block of its size remains.
  EXPECT_EQ(end.live_blocks, start.live_blocks + 1) << "only the scratch buffer stays";
  EXPECT_EQ(end.live_bytes, start.live_bytes + scratch_bytes);
  EXPECT_EQ(end.bad_frees, start.bad_frees);
}

INSTANTIATE_TEST_SUITE_P(EveryPoint, AllocationRefusal, testing::ValuesIn(allocation_points),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Load and unload ---------------------------------------------------------

// What one load and unload should show in the broker's log; empty when it did.
std::string check_cycle(const std::vector<qrx::BrokerCall>& calls, intptr_t provider) {
  using Op = qrx::BrokerCall::Op;
  // The count is checked first because the lines below index four entries. Each message is a
  // fragment that the caller completes with "the module" in front.
  if (calls.size() != 4) return "made " + std::to_string(calls.size()) + " broker calls, not 4";
  if (calls[0].op != Op::ProviderHandle || calls[0].provider != provider) return "did not fetch its handle first";
  if (calls[1].op != Op::Register || calls[1].name != filter_interface || calls[1].rows.size() != size_t{filter_row_count} ||
      calls[1].provider != provider)
    return "did not register the filter table second";
  if (calls[2].op != Op::Register || calls[2].name != sample_interface || calls[2].rows.size() != size_t{sample_row_count} ||
      calls[2].provider != provider)
    return "did not register the sample table third";
  if (calls[3].op != Op::Unregister || calls[3].provider != provider) return "did not withdraw with its handle";
  // The log shows that a withdrawal was asked for; this asks the broker whether any table of the
  // provider is still there.
  if (qrx::interface_count(provider) != 0) return "left tables registered";
  return {};
}

TEST(LoadCycles, TenThousandLoadsRegisterAndWithdrawEveryTimeAndLeakNothing) {
  const qrx::MemoryStats start = memory_stats();
  for (int cycle = 0; cycle < 10000; ++cycle) {
    // Clearing the log in each cycle leaves it with the calls of one load and one unload, which
    // check_cycle counts exactly.
    qrx::clear_broker_calls();
    // Declared outside the inner block because the handle is needed after the host is gone. The
    // block's end destroys the host and unloads the module, and only then can the withdrawal be
    // checked.
    intptr_t provider = 0;
    {
      qrx::FilterHost host(PHASER_FILTER_PATH);
      provider = host.module().provider();
      ASSERT_EQ(qrx::interface_count(provider), 2u) << "cycle " << cycle;
      // A stale text would show that the previous load's state survived its unload.
      ASSERT_EQ(host.entries().error(), nullptr) << "cycle " << cycle;
      // Sets an error text on purpose, so that the null check in the next cycle can tell a fresh
      // module from one that kept its old state.
      host.entries().shutdown();
    }
    const std::string fault = check_cycle(qrx::broker_calls(), provider);
    ASSERT_TRUE(fault.empty()) << "cycle " << cycle << ": the module " << fault;
  }
  const qrx::MemoryStats end = memory_stats();
  // Counts requests as well as live blocks, so memory that was obtained and freed again within a
  // cycle would show too.
  EXPECT_EQ(end.requests, start.requests) << "loading allocates nothing";
  EXPECT_EQ(end.live_blocks, start.live_blocks);
  EXPECT_EQ(end.live_bytes, start.live_bytes);
}

// A host that exits without unloading: the module withdraws its tables during the
// exit, after the host's static destructors (the sanitize run reports a fault here).
TEST(LoadCycles, ExitWithTheModuleStillLoadedIsClean) {
  // This style runs the test program anew for the child process instead of continuing from a plain
  // fork, so the child doesn't inherit a parent that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // std::exit doesn't unwind the stack, so the host's destructor never runs and the module is
  // still loaded, with a driver open, when the exit handlers and static destructors run.
  EXPECT_EXIT(
      {
        qrx::FilterHost host(PHASER_FILTER_PATH);
        qrx::DigitalDriver device;
        host.open_driver(device);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// ---- Every float class for every parameter -----------------------------------

struct FloatCase {
  uint32_t param;
  std::string what;
  // Both values are bit patterns, not floats, since a float comparison can't tell the zeros or the
  // NaNs apart.
  uint32_t written;
  uint32_t held;
};

// The IEEE patterns of 0.8, 2, 4, 200 and 0.8, in parameter index order. They are written out by
// hand, so a changed default in the module shows here.
constexpr uint32_t default_bits[phaser_param_count] = {0x3F4CCCCD, 0x40000000, 0x40800000, 0x43480000,
                                                      0x3F4CCCCD};

// The classes that behave alike for every parameter, then the bounds and their
// neighbours: `lower` and `upper` are the bounds' patterns, both positive.
std::vector<FloatCase> float_cases(uint32_t param, uint32_t lower, uint32_t upper) {
  // With a zero lower bound, tiny positive values are inside the range and must be kept bit for
  // bit; with a bound such as 0.01 the same values are raised to it.
  const bool lower_is_zero = lower == 0;
  // Neighbouring positive floats have neighbouring patterns, so adding or subtracting 1 gives the
  // next float up or down, and adding 0x00800000 raises the exponent by one and doubles the value:
  // 0x40800000 (4) becomes 0x41000000 (8). NaN of either sign or kind is expected to end at the
  // lower bound.
  std::vector<FloatCase> cases = {
      {param, "PlusZero", 0x00000000, lower_is_zero ? 0x00000000 : lower},
      {param, "MinusZero", 0x80000000, lower_is_zero ? 0x80000000 : lower},  // -0 equals a zero bound
      {param, "SmallestSubnormal", 0x00000001, lower_is_zero ? 0x00000001 : lower},
      {param, "SmallestNegativeSubnormal", 0x80000001, lower},
      {param, "LargestSubnormal", 0x007FFFFF, lower_is_zero ? 0x007FFFFF : lower},
      {param, "PlusInfinity", 0x7F800000, upper},
      {param, "MinusInfinity", 0xFF800000, lower},
      {param, "QuietNaN", 0x7FC00000, lower},
      {param, "NegativeQuietNaN", 0xFFC00000, lower},
      {param, "SignallingNaN", 0x7F800001, lower},
      {param, "SignallingNaNFullPayload", 0x7FBFFFFF, lower},
      {param, "NegativeSignallingNaN", 0xFF800001, lower},
      {param, "UpperBound", upper, upper},
      {param, "BelowUpperBound", upper - 1, upper - 1},
      {param, "AboveUpperBound", upper + 1, upper},
      {param, "LowestNormal", 0x00800000, lower_is_zero ? 0x00800000 : lower},
      {param, "LargestFinite", 0x7F7FFFFF, upper},
      {param, "LowestFinite", 0xFF7FFFFF, lower},
      {param, "TwiceTheUpperBound", upper + 0x00800000, upper},
      {param, "MinusAHalf", 0xBF000000, lower},
  };
  // Skipped for a zero bound, where LowerBound would repeat PlusZero and lower - 1 would wrap to
  // 0xFFFFFFFF, a NaN. For a bound of 20, taking off one exponent step writes 10, which must come
  // back as 20.
  if (!lower_is_zero) {
    cases.push_back({param, "LowerBound", lower, lower});
    cases.push_back({param, "BelowLowerBound", lower - 1, lower});
    cases.push_back({param, "AboveLowerBound", lower + 1, lower + 1});
    cases.push_back({param, "HalfTheLowerBound", lower - 0x00800000, lower});
  }
  return cases;
}

std::vector<FloatCase> all_float_cases() {
  std::vector<FloatCase> all;
  // Rows are in parameter index order, because the row number becomes the parameter number. Two
  // parameters with a zero lower bound give 20 cases each and the other three give 24, so 112 in
  // all.
  const uint32_t bounds[phaser_param_count][2] = {
      {0x00000000, 0x3F800000},  // Feedback 0 .. 1
      {0x3C23D70A, 0x40800000},  // Rate 0.01 .. 4
      {0x3C23D70A, 0x40800000},  // Range 0.01 .. 4
      {0x41A00000, 0x469C4000},  // BaseFreq 20 .. 20000
      {0x00000000, 0x3F800000},  // Mix 0 .. 1
  };
  for (uint32_t p = 0; p < phaser_param_count; ++p)
    for (FloatCase& c : float_cases(p, bounds[p][0], bounds[p][1])) all.push_back(std::move(c));
  return all;
}

// Reads the state as raw words and turns each back into a float, so one infinity or NaN anywhere
// in it fails the record.
bool record_is_finite(const PhaserSampleState& v) {
  for (uint32_t word : phaser_testing::arithmetic_state(v))
    if (!std::isfinite(std::bit_cast<float>(word))) return false;
  return true;
}

void PrintTo(const FloatCase& c, std::ostream* out) { *out << phaser_params[c.param].symbol << " " << c.what; }

class FloatClasses : public testing::TestWithParam<FloatCase> {
 protected:
  // One loaded module serves all the cases. Each case opens its own driver and voice, which is why
  // the defaults can be expected again at every start.
  static void SetUpTestSuite() { host_ = new qrx::FilterHost(PHASER_FILTER_PATH); }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  static qrx::FilterHost* host_;
};
qrx::FilterHost* FloatClasses::host_ = nullptr;

TEST_P(FloatClasses, ClampedIntoBoundsTheSweepRestartedAndThePassFinite) {
  const FloatCase& c = GetParam();
  const qrx::FilterEntries& e = host_->entries();
  qrx::DigitalDriver device;
  FilterDriverState* driver = host_->open_driver(device);
  PhaserSampleState* voice = host_->open_voice(driver);
  const PhaserParamInfo& info = phaser_params[c.param];

  // The pattern travels in memory, so a signalling NaN reaches the module as written.
  uint32_t written = c.written;
  const auto* value = reinterpret_cast<const float*>(&written);
  // A write returns the pattern held before it, which for a fresh voice is the default. The cast
  // to unsigned allows comparison with patterns whose top bit is set.
  EXPECT_EQ(static_cast<uint32_t>(e.set_sample_preference(voice, c.param, value)), default_bits[c.param]);
  const auto held = static_cast<uint32_t>(e.sample_attribute(voice, c.param));
  EXPECT_EQ(held, c.held) << std::hex << "held 0x" << held;
  const float held_value = std::bit_cast<float>(held);
  EXPECT_FALSE(std::isnan(held_value));
  // Checks against the bounds in the parameter table, independently of the patterns written out
  // above, so a mistake shared by the expected value and the module would still show.
  EXPECT_TRUE(held_value >= info.lower && held_value <= info.upper);
  for (uint32_t other = 0; other < phaser_param_count; ++other)
    if (other != c.param) {
      // Clamping one parameter must not disturb the others, so each of them must still hold its
      // default pattern.
      EXPECT_EQ(static_cast<uint32_t>(e.sample_attribute(voice, other)), default_bits[other]);
    }
  // A write restarts the sweep even when the value was clamped: the position is back at the bottom
  // and the step is the rising factor.
  EXPECT_EQ(std::bit_cast<uint32_t>(voice->phaser.sweep_pos), std::bit_cast<uint32_t>(voice->phaser.sweep_min));
  EXPECT_EQ(std::bit_cast<uint32_t>(voice->phaser.sweep_step), std::bit_cast<uint32_t>(voice->phaser.sweep_factor));

  std::vector<int32_t> loud(256);
  // Values sit just inside full scale in a plus, minus, minus pattern: 2147483647, -2147483646,
  // -2147483645. The magnitude never exceeds 0x7FFFFFFF, so changing the sign can't overflow.
  for (size_t i = 0; i < loud.size(); ++i) loud[i] = (i % 3 == 0 ? 1 : -1) * (0x7FFFFFFF - static_cast<int32_t>(i));
  qrx::MixSource source{loud.data(), qrx::SampleFormat::Pcm32, 1, loud.size(), 0};
  std::vector<int32_t> dest(loud.size());
  EXPECT_EQ(host_->mix_pass(voice, source, dest.data(), dest.size(), 0), loud.size());
  // The pass has run with the clamped value by now, so a parameter that made the chain blow up
  // would leave infinities or NaNs in the memories.
  EXPECT_TRUE(record_is_finite(*voice));

  // Writing the default back shows that the return value follows what is held and not what was
  // asked for: after an infinity it must be the upper bound.
  const float restore = info.default_value;
  EXPECT_EQ(static_cast<uint32_t>(e.set_sample_preference(voice, c.param, &restore)), c.held)
      << "the next write returns the pattern held";
  e.close_sample(voice);
  e.close_driver(driver);
}

INSTANTIATE_TEST_SUITE_P(EveryParameter, FloatClasses, testing::ValuesIn(all_float_cases()), [](const auto& info) {
  // Drops the first seven characters of the parameter's name, so every name must be at least that
  // long. What remains must be letters, digits or underscores and differ between parameters, or
  // GoogleTest refuses the test names.
  return std::string(phaser_params[info.param.param].name + 7) + "_" + info.param.what;
});

}  // namespace
