// The stand-in host library's own parts: the locked-memory allocator, the mixer
// and the loader's refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qrx32/filter_host.h"

namespace {

// ---- Locked-memory allocator -------------------------------------------------

class Allocator : public ::testing::Test {
 protected:
  // Empties the request log, so that memory_requests() lists the sizes of this test alone.
  void SetUp() override { qrx::clear_memory_requests(); }
  // Refusals set by a test would otherwise reach the next one. gtest runs this after a failed
  // assertion as well.
  void TearDown() override {
    qrx::refuse_request(0);
    qrx::refuse_all_requests(false);
  }
  // Read as the fixture is constructed, before SetUp and anew for each test. The counters are
  // compared with this baseline, so what earlier tests left in them does not matter.
  qrx::MemoryStats before_ = qrx::memory_stats();
};

TEST_F(Allocator, CountsLiveBlocksAndBytes) {
  void* a = ZEK_mem_alloc_lock(100);
  void* b = ZEK_mem_alloc_lock(28);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(qrx::is_live_block(a));
  EXPECT_EQ(qrx::memory_stats().live_blocks, before_.live_blocks + 2);
  // The sizes as requested, 100 + 28, with no rounding or bookkeeping added.
  EXPECT_EQ(qrx::memory_stats().live_bytes, before_.live_bytes + 128);
  EXPECT_EQ(qrx::memory_requests(), (std::vector<uint32_t>{100, 28}));

  EXPECT_EQ(ZEK_mem_free_lock(a), 0);
  EXPECT_FALSE(qrx::is_live_block(a));
  EXPECT_TRUE(qrx::is_live_block(b));
  EXPECT_EQ(qrx::memory_stats().live_blocks, before_.live_blocks + 1);
  EXPECT_EQ(qrx::memory_stats().live_bytes, before_.live_bytes + 28);
  ZEK_mem_free_lock(b);
  EXPECT_EQ(qrx::memory_stats().live_bytes, before_.live_bytes);
  // A running total: the two frees do not lower it.
  EXPECT_EQ(qrx::memory_stats().requests, before_.requests + 2);
  EXPECT_EQ(qrx::memory_stats().bad_frees, before_.bad_frees);
}

TEST_F(Allocator, RefusesTheNthRequestOnce) {
  // Counting starts here, so the third of the next four requests fails. The fourth succeeds
  // without a reset, which shows that the refusal is used up.
  qrx::refuse_request(3);
  std::vector<void*> blocks;
  for (int i = 0; i < 4; ++i) blocks.push_back(ZEK_mem_alloc_lock(16));
  EXPECT_NE(blocks[0], nullptr);
  EXPECT_NE(blocks[1], nullptr);
  EXPECT_EQ(blocks[2], nullptr);
  EXPECT_NE(blocks[3], nullptr);
  EXPECT_EQ(qrx::memory_stats().refusals, before_.refusals + 1);
  EXPECT_EQ(qrx::memory_stats().live_blocks, before_.live_blocks + 3);
  EXPECT_EQ(qrx::memory_requests().size(), 4u);  // the refused one is logged too
  for (void* block : blocks)
    if (block) ZEK_mem_free_lock(block);
}

TEST_F(Allocator, RefusesEveryRequestWhileSet) {
  qrx::refuse_all_requests(true);
  for (uint32_t size : {1u, 16u, 512000u}) EXPECT_EQ(ZEK_mem_alloc_lock(size), nullptr) << size;
  EXPECT_EQ(qrx::memory_stats().refusals, before_.refusals + 3);
  EXPECT_EQ(qrx::memory_stats().live_blocks, before_.live_blocks);
  qrx::refuse_all_requests(false);
  void* block = ZEK_mem_alloc_lock(16);
  EXPECT_NE(block, nullptr);
  ZEK_mem_free_lock(block);
}

TEST_F(Allocator, ReportsFreesOfBlocksItDidNotHandOut) {
  int not_a_block = 0;
  void* block = ZEK_mem_alloc_lock(8);
  // No allocation may come between this free and the second one: the allocator could hand out the
  // same address again, and the second free would then be valid.
  ZEK_mem_free_lock(block);
  EXPECT_NE(ZEK_mem_free_lock(&not_a_block), 0);
  EXPECT_NE(ZEK_mem_free_lock(block), 0);  // freed twice
  EXPECT_EQ(qrx::memory_stats().bad_frees, before_.bad_frees + 2);
  EXPECT_EQ(qrx::memory_stats().live_blocks, before_.live_blocks);
  EXPECT_EQ(qrx::memory_stats().live_bytes, before_.live_bytes);
}

TEST_F(Allocator, HandsOutBlocksThatAreNotCleared) {
  for (uint32_t size : {4u, 64u, 4096u}) {
    auto* block = static_cast<unsigned char*>(ZEK_mem_alloc_lock(size));
    ASSERT_NE(block, nullptr);
    bool all_zero = true;
    // One non-zero byte is enough to pass; the test asks for no particular fill pattern.
    for (uint32_t i = 0; i < size; ++i) all_zero = all_zero && block[i] == 0;
    EXPECT_FALSE(all_zero) << "a block of " << size << " bytes came back cleared";
    // Zeroed before it goes back, so a later block that reuses this memory passes only if the
    // allocator fills it again.
    std::memset(block, 0, size);
    ZEK_mem_free_lock(block);
  }
}

// ---- Digital output drivers and the processor flag -----------------------------

TEST(Devices, ConfigurationAnswersWhatTheCallerSet) {
  qrx::DigitalDriver driver;
  driver.output_rate = 22050;
  driver.format_flags = 1;
  // -1 is neither of the configured values, so it shows whether an output was written. Outputs
  // that are not wanted are passed as null.
  int32_t rate = -1, flags = -1;
  ZEK_digital_configuration(driver.handle(), &rate, &flags, nullptr);
  EXPECT_EQ(rate, 22050);
  EXPECT_EQ(flags, 1);

  driver.reports_rate = false;
  rate = -1;
  ZEK_digital_configuration(driver.handle(), &rate, nullptr, nullptr);
  EXPECT_EQ(rate, -1) << "a driver that reports no rate wrote one";
}

TEST(Devices, ProcessorFlagSaysWhetherThereIsMmx) {
  const int32_t flag = ZEK_MMX_available();
#if defined(__x86_64__)
  EXPECT_EQ(flag, 1);  // every x86-64 processor has MMX
#elif defined(__i386__)
  EXPECT_TRUE(flag == 0 || flag == 1);
#else
  EXPECT_EQ(flag, 0);
#endif
}

// ---- Mixer -------------------------------------------------------------------

constexpr int32_t unity = qrx::unity_volume;
// Non-zero, so that adding can be told from overwriting: a sample of 1000 must leave 1007.
constexpr int32_t filler = 7;  // what the span holds before the merge

struct MergeCase {
  const char* name;
  qrx::SampleFormat format;
  uint32_t channels;
  std::vector<double> samples;  // interleaved, converted to the format
  // Counted in frames, like end_frame, while span_values counts single integers: a stereo span of
  // 4 values holds 2 frames.
  size_t start_frame;
  uint32_t flags;
  size_t span_values;  // the span handed over; two values beyond it guard the end
  // A mono source into a mono span takes the left volume: VolumeScales has left at half and right
  // at unity, and 1000 adds 500.
  int32_t left, right;
  std::vector<int32_t> expected;  // the span and its two guard values afterwards
  size_t end_frame;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of MergeCase.
// Without it a failure would print the raw bytes of the case.
void PrintTo(const MergeCase& c, std::ostream* out) { *out << c.name; }

std::vector<unsigned char> encode(qrx::SampleFormat format, const std::vector<double>& samples) {
  std::vector<unsigned char> bytes;
  // The argument's type sets the width, so the casts below decide how many bytes a sample takes,
  // in the machine's own byte order.
  auto append = [&](const auto value) {
    const auto* raw = reinterpret_cast<const unsigned char*>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof value);
  };
  for (double s : samples) {
    // Samples must fit the case's format, since converting an out-of-range double to an integer is
    // undefined. A double holds both 32-bit limits exactly.
    if (format == qrx::SampleFormat::Pcm16) append(static_cast<int16_t>(s));
    if (format == qrx::SampleFormat::Pcm32) append(static_cast<int32_t>(s));
    if (format == qrx::SampleFormat::Float32) append(static_cast<float>(s));
  }
  return bytes;
}

using F = qrx::SampleFormat;
// The flag describes the span; the source's layout is given by channels, so the two can differ.
constexpr uint32_t mono = 0, stereo = mixing_flag_stereo;
constexpr int32_t f = filler;

// Each expected value is the filler plus the scaled sample. Sums are not clamped to 16 bits (32767
// + 7 = 32774) and wrap at 32: 2147483647 + 7 gives -2147483642. Floats are multiplied by 32768,
// so 0.5 gives 16384 + 7 = 16391, and ties go to even: 1.5 and 2.5 both become 2, hence 9 twice.
// Stereo into mono takes the mean: (100 + 300) / 2 + 7 = 207.
const MergeCase merge_cases[] = {
    {"Pcm16MonoStopsAtSourceEnd", F::Pcm16, 1, {1000, -2000, 32767, -32768}, 0, mono, 6, unity, unity,
     {1007, -1993, 32774, -32761, f, f, f, f}, 4},
    {"Pcm32WrapsAround", F::Pcm32, 1, {2147483647, -2147483648.0, 5}, 0, mono, 3, unity, unity,
     {-2147483642, -2147483641, 12, f, f}, 3},
    {"FloatScalesBy32768AndRoundsToEven", F::Float32, 1, {0.5, -1.0, 1.5 / 32768, 2.5 / 32768}, 0, mono, 4,
     unity, unity, {16391, -32761, 9, 9, f, f}, 4},
    {"StartsAtTheSourcePosition", F::Pcm16, 1, {1, 2, 3, 4}, 2, mono, 4, unity, unity, {10, 11, f, f, f, f}, 4},
    {"StopsAtSpanEnd", F::Pcm16, 1, {1, 2, 3, 4, 5}, 0, mono, 3, unity, unity, {8, 9, 10, f, f}, 3},
    {"VolumeScales", F::Pcm16, 1, {1000, -1000}, 0, mono, 2, unity / 2, unity, {507, -493, f, f}, 2},
    {"ZeroVolumeAddsNothing", F::Pcm16, 1, {1000}, 0, mono, 1, 0, 0, {f, f, f}, 1},
    {"MonoSourceFeedsBothSides", F::Pcm16, 1, {1000, 400}, 0, stereo, 4, unity, unity / 4,
     {1007, 257, 407, 107, f, f}, 2},
    {"StereoSourceIntoStereoSpan", F::Pcm32, 2, {100, -200, 300, -400}, 0, stereo, 4, unity, unity,
     {107, -193, 307, -393, f, f}, 2},
    {"StereoSourceIntoMonoSpanMixesTheMean", F::Pcm16, 2, {100, 300, -50, -150}, 0, mono, 2, unity, unity,
     {207, -93, f, f}, 2},
    {"StereoSpanTakesWholePairsOnly", F::Pcm16, 2, {1, 2, 3, 4}, 0, stereo, 3, unity, unity, {8, 9, f, f, f}, 1},
    {"SourceAtItsEndMixesNothing", F::Pcm16, 1, {1, 2}, 2, mono, 2, unity, unity, {f, f, f, f}, 2},
};

class Merge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(Merge, AddsTheSourceIntoTheSpan) {
  const MergeCase& c = GetParam();
  // The source keeps a bare pointer into these bytes, so they must outlive the merge.
  const std::vector<unsigned char> data = encode(c.format, c.samples);
  qrx::MixSource source{data.data(), c.format, c.channels, c.samples.size() / c.channels, c.start_frame};
  std::vector<int32_t> dest(c.span_values + 2, filler);
  int32_t* cursor = dest.data();
  const HostMixerStage* stage = qrx::mixer_stage();
  ASSERT_EQ(stage->merge, &qrx::qrx_merge);
  // The source travels as an integer holding its address. The end pointer stops before the two
  // guard values, so a write past the span shows up in the comparison with c.expected.
  stage->merge(reinterpret_cast<uintptr_t>(&source), static_cast<uintptr_t>(c.left), static_cast<uintptr_t>(c.right),
               &cursor, dest.data() + c.span_values, 0, 0, 0, 0, 0, c.flags, 0);
  EXPECT_EQ(dest, c.expected);
  EXPECT_EQ(source.position, c.end_frame);
  const size_t per_frame = (c.flags & mixing_flag_stereo) ? 2 : 1;
  // The cursor moves by values written, not to the end of the span: one stereo frame into a span
  // of 3 moves it by 2 and leaves the odd value alone.
  EXPECT_EQ(cursor - dest.data(), static_cast<ptrdiff_t>((c.end_frame - c.start_frame) * per_frame));
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Formats, Merge, ::testing::ValuesIn(merge_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Loader ------------------------------------------------------------------

// Loading `path` fails with a HostError that names the file and says `why`.
void expect_refused(const std::string& path, const std::string& why) {
  try {
    qrx::FilterHost host(path);
    // Not fatal, so a test with further steps goes on. An exception of another type is not caught
    // here and fails the test through gtest.
    ADD_FAILURE() << path << " was accepted as a filter module";
  } catch (const qrx::HostError& error) {
    const std::string message = error.what();
    EXPECT_NE(message.find("'" + path + "'"), std::string::npos) << message;
    EXPECT_NE(message.find(why), std::string::npos) << message;
  }
}

TEST(Loader, RefusesAMissingFile) {
  expect_refused(std::string(HOST_TEST_DIR) + "/no_such_module.so", "cannot load");
}

// The file exists but the system's loader rejects it, so the reason is the same as for a missing
// file.
TEST(Loader, RefusesAFileOfAnotherArchitecture) { expect_refused(FOREIGN_MODULE_PATH, "cannot load"); }

// This library does load; the refusal comes afterwards, when no interface has been registered,
// hence the other message.
TEST(Loader, RefusesALibraryThatRegistersNoInterface) {
  expect_refused(EMPTY_MODULE_PATH, "registered no interfaces");
}

TEST(Loader, StillLoadsTheFilterAfterRefusals) {
  // The refusal comes first, in the same process, to show that it leaves nothing behind that would
  // hinder a proper load.
  expect_refused(EMPTY_MODULE_PATH, "registered no interfaces");
  qrx::FilterHost host(PHASER_FILTER_PATH);
  EXPECT_EQ(qrx::interface_count(host.module().provider()), 2u);
}

}  // namespace
