// The host side of a filter module, as a host drives it: its entries found
// through the broker's rows, and small helpers for the calls tools and tests make.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "frame/module_frame.h"
#include "phaser/phaser_process.h"
#include "phaser/phaser_state.h"
#include "qrx32/qrx_host.h"

namespace qrx {

// Every routine of the module, resolved by its row's name (frame/filter_interface.h).
struct FilterEntries {
  decltype(&PROVIDER_query_attribute) query_attribute;
  decltype(&FLT_startup) startup;
  decltype(&FLT_error) error;
  decltype(&FLT_shutdown) shutdown;
  decltype(&FLT_open_driver) open_driver;
  decltype(&FLT_close_driver) close_driver;
  decltype(&FLT_premix_process) premix_process;
  decltype(&FLT_premix_process) postmix_process;
  decltype(&FLT_set_provider_preference) set_provider_preference;
  decltype(&FLTSMP_open_sample) open_sample;
  decltype(&FLT_close_driver) close_sample;
  decltype(&FLTSMP_sample_process) sample_process;
  decltype(&FLTSMP_sample_attribute) sample_attribute;
  decltype(&FLTSMP_set_sample_preference) set_sample_preference;
};

// A loaded filter module and its entries. Throws HostError when the file does not
// load or lacks an entry; the module is unloaded when this goes.
class FilterHost {
 public:
  explicit FilterHost(const std::string& module_path);

  const ModuleFile& module() const { return *module_; }
  const FilterEntries& entries() const { return entries_; }

  // Opens the filter on a driver; throws with the module's error text on refusal.
  FilterDriverState* open_driver(DigitalDriver& driver, uintptr_t word_2 = 0, uintptr_t word_3 = 0);
  // Opens a voice on a driver; throws with the module's error text on refusal.
  PhaserSampleState* open_voice(FilterDriverState* driver, uintptr_t host_sample = 0);

  // A sample preference or attribute by its row name; throws for an unknown name.
  intptr_t set_preference(PhaserSampleState* voice, std::string_view name, float value);
  float attribute(PhaserSampleState* voice, std::string_view name);

  // One mixing pass of `voice` from `source` into dest[0 .. dest_values); returns
  // how many values the cursor moved on.
  size_t mix_pass(PhaserSampleState* voice, MixSource& source, int32_t* dest, size_t dest_values,
                  uint32_t mixing_flags, int32_t left_volume = unity_volume,
                  int32_t right_volume = unity_volume);

 private:
  intptr_t token(EntryKind kind, std::string_view name) const;
  std::unique_ptr<ModuleFile> module_;
  FilterEntries entries_;
};

// The default place of the module file: beside the running program.
std::string default_module_path();

}  // namespace qrx
