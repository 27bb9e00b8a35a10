#include "frame/module_frame.h"

#include "driver/filter_driver.h"
#include "phaser/phaser_process.h"
#include "phaser/phaser_state.h"

namespace {

intptr_t provider_handle;  // from the broker at attach; kept for the detach

constexpr intptr_t provider_version = 0x100;
constexpr char provider_name[] = "Phaser Filter";

template <typename Routine>
InterfaceEntry function_row(Entry entry, Routine routine) {
  return {static_cast<int32_t>(EntryKind::Function), entry_name(entry), reinterpret_cast<intptr_t>(routine),
          static_cast<int32_t>(ValueKind::None)};
}

InterfaceEntry value_row(EntryKind kind, const char* name, intptr_t token, ValueKind value_kind) {
  return {static_cast<int32_t>(kind), name, token, static_cast<int32_t>(value_kind)};
}

// Filter-wide services. The tables live on the stack: the broker copies rows during
// registration, and the names and routines they point to last as long as the module.
void register_filter_interface() {
  const InterfaceEntry rows[] = {
      value_row(EntryKind::Attribute, "Name", token_provider_name, ValueKind::Text),
      value_row(EntryKind::Attribute, "Version", token_provider_version, ValueKind::Integer),
      function_row(Entry::QueryAttribute, PROVIDER_query_attribute),
      function_row(Entry::Startup, FLT_startup),
      function_row(Entry::Error, FLT_error),
      function_row(Entry::Shutdown, FLT_shutdown),
      function_row(Entry::OpenDriver, FLT_open_driver),
      function_row(Entry::CloseDriver, FLT_close_driver),
      function_row(Entry::PremixProcess, FLT_premix_process),
      function_row(Entry::PostmixProcess, FLT_premix_process),  // one routine: a host may compare them
      function_row(Entry::SetProviderPreference, FLT_set_provider_preference),
  };
  static_assert(sizeof rows / sizeof rows[0] == filter_row_count);
  NUV_register_interface(provider_handle, filter_interface, filter_row_count, rows);
}

// Per-voice services: five entries, then an attribute and a preference row per parameter.
void register_sample_interface() {
  InterfaceEntry rows[sample_row_count] = {
      function_row(Entry::OpenSample, FLTSMP_open_sample),
      function_row(Entry::CloseSample, FLT_close_driver),  // the close driver routine itself
      function_row(Entry::SampleProcess, FLTSMP_sample_process),
      function_row(Entry::SampleAttribute, FLTSMP_sample_attribute),
      function_row(Entry::SetSamplePreference, FLTSMP_set_sample_preference),
  };
  InterfaceEntry* row = rows + 5;
  for (const PhaserParamInfo& param : phaser_params) {
    const auto token = static_cast<intptr_t>(param.index);
    *row++ = value_row(EntryKind::Attribute, param.name, token, ValueKind::Float);
    *row++ = value_row(EntryKind::Preference, param.name, token, ValueKind::Float);
  }
  NUV_register_interface(provider_handle, sample_interface, sample_row_count, rows);
}

}  // namespace

int32_t QRX_CALL module_load(uintptr_t, int32_t reason, uintptr_t) {
  if (reason == reason_process_attach) {
    provider_handle = NUV_provider_library_handle();
    register_filter_interface();
    register_sample_interface();  // whatever the first registration answered
  } else if (reason == reason_process_detach) {
    NUV_unregister_interface(provider_handle, nullptr, 0, nullptr);  // withdraws both tables
  }
  return 1;
}

intptr_t QRX_CALL PROVIDER_query_attribute(int32_t token) {
  if (token == token_provider_version) return provider_version;
  if (token == token_provider_name) return reinterpret_cast<intptr_t>(provider_name);
  return 0;
}
