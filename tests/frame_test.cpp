// The module's frame as a host sees it: the stand-in loads the module file and the
// broker records every call the module makes while attaching and detaching. The
// tables are written out here literally, not read from frame/filter_interface.h:
// they are the contract that a change to that declaration must not break.
#include <gtest/gtest.h>

#include <cfenv>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "broker_fixture.h"
#include "qrx32/filter_host.h"

#if defined(_WIN32)
#  define WIN32_LEAN_AND_MEAN
#  include <windows.h>
#else
#  include <dlfcn.h>
#endif
#if (defined(__i386__) || defined(__x86_64__)) && !defined(_WIN32)
// The control-word test at the end reads the x87 register through glibc's fpu_control.h, so it is
// built for x86 targets outside Windows and drops out elsewhere.
#  define CHECK_X87_CONTROL 1
#  include <fpu_control.h>
#endif

namespace {

using Op = qrx::BrokerCall::Op;

// Marks a row whose token is one of the module's routines.
constexpr intptr_t a_routine = INTPTR_MIN;

// Rows are matched by position, so the two tables below fix the order of the module's rows as well
// as their content.
struct ExpectedRow {
  EntryKind kind;
  const char* name;
  // A literal number for attributes and preferences. A routine's address depends on where the
  // module is loaded, so function rows carry the marker instead and expect_rows checks them
  // another way.
  intptr_t token;
  ValueKind value_kind;
};

// Positions matter beyond expect_rows: the shared-routine test reads rows 7, 8 and 9 by index. A
// new row also changes the count 11 in expect_attach_calls and in that test.
const std::vector<ExpectedRow> filter_rows = {
    {EntryKind::Attribute, "Name", -100, ValueKind::Text},
    {EntryKind::Attribute, "Version", -101, ValueKind::Integer},
    {EntryKind::Function, "PROVIDER_query_attribute", a_routine, ValueKind::None},
    {EntryKind::Function, "FLT_startup", a_routine, ValueKind::None},
    {EntryKind::Function, "FLT_error", a_routine, ValueKind::None},
    {EntryKind::Function, "FLT_shutdown", a_routine, ValueKind::None},
    {EntryKind::Function, "FLT_open_driver", a_routine, ValueKind::None},
    {EntryKind::Function, "FLT_close_driver", a_routine, ValueKind::None},
    {EntryKind::Function, "FLT_premix_process", a_routine, ValueKind::None},
    {EntryKind::Function, "FLT_postmix_process", a_routine, ValueKind::None},
    {EntryKind::Function, "FLT_set_provider_preference", a_routine, ValueKind::None},
};

// Five routines, then an attribute row and a preference row under the same token for each of the
// parameters 0 to 4: 5 + 5 * 2 = 15 rows.
const std::vector<ExpectedRow> sample_rows = {
    {EntryKind::Function, "FLTSMP_open_sample", a_routine, ValueKind::None},
    {EntryKind::Function, "FLTSMP_close_sample", a_routine, ValueKind::None},
    {EntryKind::Function, "FLTSMP_sample_process", a_routine, ValueKind::None},
    {EntryKind::Function, "FLTSMP_sample_attribute", a_routine, ValueKind::None},
    {EntryKind::Function, "FLTSMP_set_sample_preference", a_routine, ValueKind::None},
    {EntryKind::Attribute, "Phaser Feedback", 0, ValueKind::Float},
    {EntryKind::Preference, "Phaser Feedback", 0, ValueKind::Float},
    {EntryKind::Attribute, "Phaser Rate", 1, ValueKind::Float},
    {EntryKind::Preference, "Phaser Rate", 1, ValueKind::Float},
    {EntryKind::Attribute, "Phaser Range", 2, ValueKind::Float},
    {EntryKind::Preference, "Phaser Range", 2, ValueKind::Float},
    {EntryKind::Attribute, "Phaser BaseFreq", 3, ValueKind::Float},
    {EntryKind::Preference, "Phaser BaseFreq", 3, ValueKind::Float},
    {EntryKind::Attribute, "Phaser Mix", 4, ValueKind::Float},
    {EntryKind::Preference, "Phaser Mix", 4, ValueKind::Float},
};

// Whether `address` lies in the loaded module file (code or constant data).
bool in_module_file(intptr_t address) {
  if (address == 0) return false;
#if defined(_WIN32)
  HMODULE module = nullptr;
  char file[MAX_PATH];
  // FROM_ADDRESS makes the call take its second argument as an address, not a name.
  // UNCHANGED_REFCOUNT keeps the lookup from adding a reference, which would hold the module in
  // memory after the host unloads it and spoil the unload tests.
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(address), &module) ||
      GetModuleFileNameA(module, file, sizeof file) == 0)
    return false;
  return std::filesystem::equivalent(file, PHASER_FILTER_PATH);
#else
  Dl_info info{};
  // dladdr reports failure with 0, the reverse of dlclose. The file name it fills in belongs to
  // the loader, so nothing is freed here.
  if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_fname == nullptr) return false;
  // Compares the files themselves, not the spelling of their paths, so a relative path or a
  // symbolic link still matches.
  return std::filesystem::equivalent(info.dli_fname, PHASER_FILTER_PATH);
#endif
}

// With the module still loaded, a routine's token must lie in the module file.
void expect_rows(const std::vector<qrx::Row>& rows, const std::vector<ExpectedRow>& expected, bool loaded) {
  // Fatal, because the loop indexes both vectors with one counter. It leaves this helper but not
  // the caller, whose own checks go on.
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i) + " \"" + expected[i].name + "\"");
    EXPECT_EQ(rows[i].kind, expected[i].kind);
    EXPECT_EQ(rows[i].name, expected[i].name);
    EXPECT_EQ(rows[i].value_kind, expected[i].value_kind);
    // A literal token must match exactly, and a routine of a loaded module must resolve to the
    // module file. After an unload the address can no longer be looked up, so the check falls back
    // to non-zero.
    if (expected[i].token != a_routine)
      EXPECT_EQ(rows[i].token, expected[i].token);
    else if (loaded)
      EXPECT_TRUE(in_module_file(rows[i].token)) << "token " << rows[i].token << " is no routine of the module";
    else
      EXPECT_NE(rows[i].token, 0);
  }
}

void expect_registration(const qrx::BrokerCall& call, intptr_t provider, const char* name, int32_t count) {
  EXPECT_EQ(call.op, Op::Register);
  EXPECT_EQ(call.provider, provider);
  EXPECT_EQ(call.name, name);
  // The count the module passed, checked apart from the number of recorded rows, which expect_rows
  // compares.
  EXPECT_EQ(call.row_count, count);
}

// The three calls of an attach, in order, with the handle the broker answered.
void expect_attach_calls(const std::vector<qrx::BrokerCall>& calls, intptr_t provider, bool loaded = true) {
  // At least three, not exactly three: a refused load has a withdrawal behind these calls. The
  // callers assert the exact count themselves.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0].op, Op::ProviderHandle);
  EXPECT_EQ(calls[0].provider, provider);
  expect_registration(calls[1], provider, "QRX pipeline filter", 11);
  expect_registration(calls[2], provider, "Pipeline filter sample services", 15);
  expect_rows(calls[1].rows, filter_rows, loaded);
  expect_rows(calls[2].rows, sample_rows, loaded);
}

class Frame : public BrokerFixture {};

TEST_F(Frame, AttachMakesThreeBrokerCallsWithTheExactRows) {
  qrx::FilterHost host(PHASER_FILTER_PATH);
  ASSERT_EQ(calls().size(), 3u);
  expect_attach_calls(calls(), host.module().provider());
  // The check above would also pass if host and broker agreed on a zero handle, so that case is
  // excluded here.
  EXPECT_NE(host.module().provider(), 0);
  EXPECT_EQ(qrx::interface_count(host.module().provider()), 2u);
}

TEST_F(Frame, TwoPairsOfRowsShareARoutineAndNoOthers) {
  qrx::FilterHost host(PHASER_FILTER_PATH);
  const auto& filter = host.module().table("QRX pipeline filter").rows;
  const auto& sample = host.module().table("Pipeline filter sample services").rows;
  // Fatal, because the fixed indexes below would run past the end of a shorter table.
  ASSERT_EQ(filter.size(), 11u);
  ASSERT_EQ(sample.size(), 15u);
  EXPECT_EQ(filter[9].token, filter[8].token);  // premix and postmix
  EXPECT_EQ(sample[1].token, filter[7].token);  // close sample and close driver

  // The set drops repeated addresses: 9 + 5 = 14 function rows, less one for each of the two
  // shared pairs, leave 12. A third shared pair would give 11.
  std::set<intptr_t> routines;
  size_t function_rows = 0;
  for (const auto* table : {&filter, &sample})
    for (const qrx::Row& row : *table)
      if (row.kind == EntryKind::Function) {
        ++function_rows;
        routines.insert(row.token);
      }
  EXPECT_EQ(function_rows, 14u);
  EXPECT_EQ(routines.size(), 12u);
}

TEST_F(Frame, RefusedRegistrationsStillMakeBothCallsAndTheLoadFailsCleanly) {
  qrx::set_registration_refused(true);
  try {
    qrx::FilterHost host(PHASER_FILTER_PATH);
    // FAIL returns from the test, so the checks below, which count on a refused load, do not run
    // after it.
    FAIL() << "a module whose tables were refused was accepted";
  } catch (const qrx::HostError& error) {
    EXPECT_NE(std::string(error.what()).find(PHASER_FILTER_PATH), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find("registered no interfaces"), std::string::npos) << error.what();
  }
  // The attach went on to the second registration; the loader then unloaded the module.
  ASSERT_EQ(calls().size(), 4u);
  // No host survives the failed constructor, so the handle is taken from the first recorded call.
  // The checks then show that the later calls carry the same one.
  const intptr_t provider = calls()[0].provider;
  expect_attach_calls(calls(), provider, false);
  EXPECT_EQ(calls()[3].op, Op::Unregister);
  EXPECT_EQ(calls()[3].provider, provider);

  // Nothing of the failed load is left: the module loads and attaches afresh.
  qrx::set_registration_refused(false);
  // Drops the four calls of the failed load, so that the new attach is matched from index 0.
  qrx::clear_broker_calls();
  qrx::FilterHost host(PHASER_FILTER_PATH);
  ASSERT_EQ(calls().size(), 3u);
  expect_attach_calls(calls(), host.module().provider());
}

TEST_F(Frame, DetachMakesOneWithdrawalCallWithTheAttachHandle) {
  // Held by pointer so that the test decides when the host is destroyed and the module unloaded.
  auto host = std::make_unique<qrx::FilterHost>(PHASER_FILTER_PATH);
  // Copied out now, since the host cannot be asked after the reset.
  const intptr_t provider = host->module().provider();
  qrx::clear_broker_calls();
  host.reset();
  ASSERT_EQ(calls().size(), 1u);
  const qrx::BrokerCall& call = calls()[0];
  EXPECT_EQ(call.op, Op::Unregister);
  EXPECT_EQ(call.provider, provider);
  // The withdrawal names no table and passes no rows: the handle alone identifies what to
  // withdraw, and one call removes both tables.
  EXPECT_EQ(call.name_address, 0u);
  EXPECT_EQ(call.row_count, 0);
  EXPECT_EQ(call.rows_address, 0u);
  EXPECT_EQ(qrx::interface_count(provider), 0u);
}

TEST_F(Frame, LoadUnloadLoadRegistersWithdrawsAndRegistersAFreshModule) {
  auto first = std::make_unique<qrx::FilterHost>(PHASER_FILTER_PATH);
  const intptr_t first_provider = first->module().provider();
  EXPECT_EQ(first->entries().shutdown(), 8);  // leaves "Not initialized" behind
  // Makes sure there is old state to lose. Without it, the null error of the second module would
  // prove nothing.
  ASSERT_NE(first->entries().error(), nullptr);
  first.reset();
  EXPECT_EQ(qrx::interface_count(first_provider), 0u);

  qrx::clear_broker_calls();
  qrx::FilterHost second(PHASER_FILTER_PATH);
  ASSERT_EQ(calls().size(), 3u);
  expect_attach_calls(calls(), second.module().provider());
  EXPECT_EQ(qrx::interface_count(second.module().provider()), 2u);
  // Really unloaded: the module-wide state starts again from zero.
  EXPECT_EQ(second.entries().error(), nullptr);
  // Called after error(), so the null above comes from the load itself and not from a startup that
  // reset it.
  EXPECT_EQ(second.entries().startup(), 0);
}

TEST_F(Frame, ProviderAttributesAnswerNameAndVersionOnly) {
  qrx::FilterHost host(PHASER_FILTER_PATH);
  const auto query = host.entries().query_attribute;
  // One integer type carries both answers: an address for the name, a plain number for the
  // version.
  const intptr_t name = query(-100);
  ASSERT_NE(name, 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(name), "Phaser Filter");
  EXPECT_TRUE(in_module_file(name)) << "the name is not the module's constant text";
  EXPECT_EQ(query(-101), 256);
  // Tries the neighbours of both valid tokens, the version's own value and the extremes. Zero is
  // the answer for an unknown token.
  for (int32_t token : {0, 1, -99, -102, 256, INT32_MIN, INT32_MAX}) EXPECT_EQ(query(token), 0) << "token " << token;
}

#if defined(CHECK_X87_CONTROL)
// Restores the thread's floating-point environment whatever the test does to it.
struct SavedFloatingPoint {
  std::fenv_t saved;
  SavedFloatingPoint() { std::fegetenv(&saved); }
  // Runs on an early return or an exception too, so the altered rounding and precision do not leak
  // into later tests on this thread.
  ~SavedFloatingPoint() { std::fesetenv(&saved); }
};

TEST_F(Frame, LoadingThreadGetsDoublePrecisionWithItsRoundingAndMasksKept) {
  // Declared before the host and so destroyed after it: the module unloads first, then the
  // environment is restored.
  SavedFloatingPoint restore;
  fpu_control_t control;
  _FPU_GETCW(control);
  // _FPU_EXTENDED and _FPU_RC_ZERO have both bits of their fields set, so they double as field
  // masks. From the usual 0x037F, clearing gives 0x007F and setting gives 0x0B7F. Rounding upward
  // is not the default, so a load that reset the whole word would be noticed.
  control = (control & ~(_FPU_EXTENDED | _FPU_RC_ZERO)) | _FPU_EXTENDED | _FPU_RC_UP;
  _FPU_SETCW(control);
  // These flags stay set until something clears them, so the last check fails unless the load does
  // so.
  std::feraiseexcept(FE_INEXACT | FE_DIVBYZERO);

  qrx::FilterHost host(PHASER_FILTER_PATH);

  fpu_control_t after;
  _FPU_GETCW(after);
  // With 0x0B7F before the load, 0x0A7F is expected: the precision field goes from 3 to 2 and the
  // other bits stay.
  EXPECT_EQ(after & _FPU_EXTENDED, _FPU_DOUBLE);
  EXPECT_EQ(after & ~_FPU_EXTENDED, control & ~_FPU_EXTENDED) << "rounding or masks changed";
  EXPECT_EQ(std::fetestexcept(FE_ALL_EXCEPT), 0);
}
#endif

}  // namespace
