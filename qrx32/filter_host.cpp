/*
 * Drives a filter module through its entry points. The constructor resolves them once into a table
 * of typed function pointers, and the other methods call through it: a driver is opened first,
 * voices are opened on its state, and mix_pass runs a voice over a source. Settings are given by
 * name and turned into the module's tokens through its sample interface table. A refused driver or
 * voice becomes a HostError with the module's reason.
 */
#include "qrx32/filter_host.h"

#include <bit>
#include <cstring>

#include "qrx32/program_dir.h"

namespace qrx {
namespace {

// Routine is deduced from the field passed in, so the field's declared type alone decides the
// signature the address is called with.
template <typename Routine>
void resolve(const ModuleFile& module, Entry entry, Routine& routine) {
  routine = reinterpret_cast<Routine>(module.routine(entry_interface(entry), entry_name(entry)));
}

FilterEntries resolve_entries(const ModuleFile& m) {
  FilterEntries e{};
  resolve(m, Entry::QueryAttribute, e.query_attribute);
  resolve(m, Entry::Startup, e.startup);
  resolve(m, Entry::Error, e.error);
  resolve(m, Entry::Shutdown, e.shutdown);
  resolve(m, Entry::OpenDriver, e.open_driver);
  resolve(m, Entry::CloseDriver, e.close_driver);
  resolve(m, Entry::PremixProcess, e.premix_process);
  resolve(m, Entry::PostmixProcess, e.postmix_process);
  resolve(m, Entry::SetProviderPreference, e.set_provider_preference);
  resolve(m, Entry::OpenSample, e.open_sample);
  resolve(m, Entry::CloseSample, e.close_sample);
  resolve(m, Entry::SampleProcess, e.sample_process);
  resolve(m, Entry::SampleAttribute, e.sample_attribute);
  resolve(m, Entry::SetSamplePreference, e.set_sample_preference);
  return e;
}

}  // namespace

// entries_ is built from module_, so the class must declare module_ first: members are initialised
// in order of declaration, not in the order written here.
FilterHost::FilterHost(const std::string& module_path)
    : module_(std::make_unique<ModuleFile>(module_path)), entries_(resolve_entries(*module_)) {}

FilterDriverState* FilterHost::open_driver(DigitalDriver& driver, uintptr_t word_2, uintptr_t word_3) {
  if (FilterDriverState* state = entries_.open_driver(driver.handle(), word_2, word_3)) return state;
  // The reason may be null, which must not be appended to a std::string.
  const char* why = entries_.error();
  throw HostError(std::string("the filter refused the driver: ") + (why ? why : "no reason given"));
}

PhaserSampleState* FilterHost::open_voice(FilterDriverState* driver, uintptr_t host_sample) {
  if (PhaserSampleState* voice = entries_.open_sample(driver, host_sample)) return voice;
  const char* why = entries_.error();
  throw HostError(std::string("the filter refused the voice: ") + (why ? why : "no reason given"));
}

// Throws for an unknown name, and also for one the table holds only under another kind.
intptr_t FilterHost::token(EntryKind kind, std::string_view name) const {
  if (const Row* row = find_row(module_->table(sample_interface), name, kind)) return row->token;
  throw HostError("the filter has no sample setting \"" + std::string(name) + "\"");
}

intptr_t FilterHost::set_preference(PhaserSampleState* voice, std::string_view name, float value) {
  return entries_.set_sample_preference(voice, static_cast<uint32_t>(token(EntryKind::Preference, name)), &value);
}

float FilterHost::attribute(PhaserSampleState* voice, std::string_view name) {
  // The entry returns the float's bit pattern as an integer, so it is reinterpreted, not
  // converted: 0x3F800000 reads as 1.0.
  return std::bit_cast<float>(static_cast<uint32_t>(
      entries_.sample_attribute(voice, static_cast<uint32_t>(token(EntryKind::Attribute, name)))));
}

size_t FilterHost::mix_pass(PhaserSampleState* voice, MixSource& source, int32_t* dest, size_t dest_values,
                            uint32_t mixing_flags, int32_t left_volume, int32_t right_volume) {
  int32_t* cursor = dest;
  // The cursor goes by address so that the module can move it past what it wrote; its distance
  // from dest is then a count of 32-bit values, not of bytes or frames. dest + dest_values marks
  // the buffer's end.
  entries_.sample_process(voice, reinterpret_cast<uintptr_t>(&source), static_cast<uintptr_t>(left_volume),
                          static_cast<uintptr_t>(right_volume), &cursor, dest + dest_values, 0, 0, 0, 0, 0, 0,
                          mixer_stage(), mixing_flags);
  return static_cast<size_t>(cursor - dest);
}

std::string default_module_path() {
#if defined(_WIN32)
  constexpr char module_name[] = "phaser_filter.dll";
#else
  constexpr char module_name[] = "phaser_filter.so";
#endif
  // Only builds the path, without checking that the module is there.
  return (program_directory() / module_name).string();
}

}  // namespace qrx
