// The filter-wide entries, reached through the loaded module's rows: start-up
// nesting, the last-error text, driver records and the scratch buffer.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "qrx32/filter_host.h"

namespace {

constexpr uint32_t scratch_bytes = 512000;
constexpr uint32_t record_bytes = sizeof(FilterDriverState);

// Every test gets a freshly loaded module: its module-wide state starts at zero.
class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.emplace(PHASER_FILTER_PATH);
    qrx::clear_memory_requests();
    qrx::clear_broker_calls();
    before_ = qrx::memory_stats();
  }
  void TearDown() override {
    qrx::refuse_request(0);
    qrx::refuse_all_requests(false);
  }
  const qrx::FilterEntries& flt() const { return host_->entries(); }
  FilterDriverState* open(qrx::DigitalDriver& driver, uintptr_t word_2 = 0, uintptr_t word_3 = 0) {
    return flt().open_driver(driver.handle(), word_2, word_3);
  }
  static const std::vector<uint32_t>& requests() { return qrx::memory_requests(); }
  size_t live_blocks_added() const { return qrx::memory_stats().live_blocks - before_.live_blocks; }
  size_t live_bytes_added() const { return qrx::memory_stats().live_bytes - before_.live_bytes; }

  std::optional<qrx::FilterHost> host_;
  qrx::MemoryStats before_{};
};

TEST_F(Driver, StartupAndShutdownNestAndLeaveTheirTexts) {
  enum class Call { Error, Startup, Shutdown };
  struct Step {
    Call call;
    intptr_t result;
    const char* text;  // what FLT_error returns afterwards
  };
  const Step steps[] = {
      {Call::Error, 0, nullptr},
      {Call::Shutdown, 8, "Not initialized"},
      {Call::Startup, 0, nullptr},
      {Call::Startup, 2, "Already started"},
      {Call::Shutdown, 0, "Already started"},
      {Call::Shutdown, 0, "Already started"},
      {Call::Shutdown, 8, "Not initialized"},
      {Call::Startup, 0, nullptr},
  };
  const char* text_buffer = nullptr;
  int number = 1;
  for (const Step& step : steps) {
    SCOPED_TRACE("step " + std::to_string(number++));
    intptr_t result = 0;
    if (step.call == Call::Error) result = reinterpret_cast<intptr_t>(flt().error());
    if (step.call == Call::Startup) result = flt().startup();
    if (step.call == Call::Shutdown) result = flt().shutdown();
    EXPECT_EQ(result, step.result);
    const char* text = flt().error();
    EXPECT_STREQ(text, step.text);
    if (text != nullptr && text_buffer == nullptr) text_buffer = text;
    if (text != nullptr) {
      EXPECT_EQ(text, text_buffer) << "the text moved: one module-wide buffer";
    }
  }
  EXPECT_TRUE(requests().empty()) << "start-up and shut-down allocate nothing";
  EXPECT_TRUE(qrx::broker_calls().empty());
}

// What a driver record holds after the open: the host's handle, the two other
// open words untouched, and the rate as the driver reported it, rounded to a float
// (0 when it reports nothing), read once: a later change does not reach it.
TEST_F(Driver, RecordHoldsTheOpenWordsAndTheRateReportedAtTheOpen) {
  const uintptr_t all_bits = ~uintptr_t{0};
  const struct {
    int32_t reported;
    bool reports_rate;
    uintptr_t word_2, word_3;
    float stored;
  } cases[] = {
      {44100, true, 0, 0, 44100.0f},
      {22050, true, 1, 2, 22050.0f},
      {16777217, true, all_bits, 0x80000000u, 16777216.0f},
      {-8000, true, 0xDEADBEEFu, all_bits - 1, -8000.0f},
      {44100, false, 0, 0, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "reported " << c.reported << (c.reports_rate ? "" : ", not answered"));
    qrx::DigitalDriver driver;
    driver.output_rate = c.reported;
    driver.reports_rate = c.reports_rate;
    FilterDriverState* state = open(driver, c.word_2, c.word_3);
    ASSERT_NE(state, nullptr);
    driver.output_rate = 8000;
    EXPECT_EQ(state->host_driver, driver.handle());
    EXPECT_EQ(state->open_word_2, c.word_2);
    EXPECT_EQ(state->open_word_3, c.word_3);
    EXPECT_EQ(state->output_rate, c.stored);
    flt().close_driver(state);
  }
}

TEST_F(Driver, FirstOpenTakesTheScratchBufferThenARecordLaterOpensOnlyARecord) {
  qrx::DigitalDriver first, second;
  ASSERT_NE(open(first), nullptr);
  EXPECT_EQ(requests(), (std::vector<uint32_t>{scratch_bytes, record_bytes}));
  ASSERT_NE(open(second), nullptr);
  EXPECT_EQ(requests(), (std::vector<uint32_t>{scratch_bytes, record_bytes, record_bytes}));
  EXPECT_EQ(live_bytes_added(), scratch_bytes + 2 * record_bytes);
}

// Refused allocations: reliability_test covers every point where an open can fail.

TEST_F(Driver, CloseHandsBackExactlyItsRecordAndTheScratchBufferStays) {
  qrx::DigitalDriver driver_a, driver_b;
  FilterDriverState* a = open(driver_a);
  FilterDriverState* b = open(driver_b);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);

  EXPECT_EQ(flt().close_driver(a), 0);
  EXPECT_FALSE(qrx::is_live_block(a));
  EXPECT_TRUE(qrx::is_live_block(b));
  EXPECT_EQ(live_bytes_added(), scratch_bytes + record_bytes);

  EXPECT_EQ(flt().close_driver(b), 0);
  EXPECT_EQ(live_blocks_added(), 1u);
  EXPECT_EQ(live_bytes_added(), scratch_bytes);
  EXPECT_EQ(qrx::memory_stats().bad_frees, before_.bad_frees);

  EXPECT_EQ(flt().startup(), 0);
  EXPECT_EQ(flt().shutdown(), 0);
  EXPECT_EQ(live_bytes_added(), scratch_bytes) << "the shut-down released the scratch buffer";
  host_.reset();
  EXPECT_EQ(live_bytes_added(), scratch_bytes) << "the unload released the scratch buffer";
  EXPECT_EQ(qrx::memory_stats().bad_frees, before_.bad_frees);
}

// The three entries that do nothing but answer: around a pass the hooks, and the
// provider preference with its refusal. None may touch the start-up count, the
// text, the allocator, the broker or a driver record.
TEST_F(Driver, HooksAndProviderPreferenceLeaveEverythingAsItWas) {
  qrx::DigitalDriver device;
  device.output_rate = 22050;
  FilterDriverState* state = open(device, 11, 12);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(flt().startup(), 0);
  EXPECT_EQ(flt().startup(), 2);  // count 2, text "Already started"
  const qrx::MemoryStats memory_before = qrx::memory_stats();
  qrx::clear_memory_requests();

  const uintptr_t all_bits = ~uintptr_t{0}, record = reinterpret_cast<uintptr_t>(state);
  for (uintptr_t word : {uintptr_t{0}, uintptr_t{1}, all_bits, record}) {
    flt().premix_process(word);
    flt().postmix_process(word);
    EXPECT_EQ(flt().set_provider_preference(word, record), -1);
    EXPECT_EQ(flt().set_provider_preference(0xFFFFFF9Cu, word), -1);  // even the token of "Name"
  }

  EXPECT_TRUE(qrx::broker_calls().empty());
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(qrx::memory_stats().live_blocks, memory_before.live_blocks);
  EXPECT_EQ(qrx::memory_stats().bad_frees, memory_before.bad_frees);
  EXPECT_EQ(state->host_driver, device.handle());
  EXPECT_EQ(state->open_word_2, 11u);
  EXPECT_EQ(state->open_word_3, 12u);
  EXPECT_EQ(state->output_rate, 22050.0f);
  EXPECT_STREQ(flt().error(), "Already started");
  EXPECT_EQ(flt().shutdown(), 0);
  EXPECT_EQ(flt().shutdown(), 0);
  EXPECT_EQ(flt().shutdown(), 8) << "the start-up count changed";
}

}  // namespace
