// The module's whole surface as a host sees it, declared once: the two interface
// tables' names and row counts, the names of the fourteen Function rows, the
// tokens, the stereo bit of the mixing flags, and the twelve routines behind the
// rows. The module's rows, the stand-in host's lookups, the tools, the fuzz target
// and the tests read these; one test keeps its own literal copy as the contract.
#pragma once
#include <cstdint>

#include "host/qrx32.h"
#include "phaser/phaser_core.h"

struct FilterDriverState;  // driver/filter_driver.h
struct PhaserSampleState;  // phaser/phaser_state.h

// ---- The tables -------------------------------------------------------------

inline constexpr char filter_interface[] = "QRX pipeline filter";              // registered first
inline constexpr char sample_interface[] = "Pipeline filter sample services";  // registered second

// The provider's two attributes, then nine Function rows.
inline constexpr int32_t filter_row_count = 11;
// Five Function rows, then an Attribute and a Preference row per parameter.
inline constexpr int32_t sample_row_count = 5 + 2 * static_cast<int32_t>(phaser_param_count);
static_assert(sample_row_count == 15);

// Tokens of the provider attributes "Name" and "Version"; the parameters' rows carry
// their PhaserParam index (phaser_core.h) as token.
inline constexpr int32_t token_provider_name = -100;
inline constexpr int32_t token_provider_version = -101;

// Bit 0 of the mixing flags: the span holds interleaved stereo pairs.
inline constexpr uint32_t mixing_flag_stereo = 1;

// The Function rows in table order: the first nine in filter_interface, the rest
// in sample_interface. Two pairs share a routine (see the routines below).
enum class Entry : uint32_t {
  QueryAttribute, Startup, Error, Shutdown, OpenDriver, CloseDriver, PremixProcess, PostmixProcess,
  SetProviderPreference, OpenSample, CloseSample, SampleProcess, SampleAttribute, SetSamplePreference,
};
inline constexpr uint32_t entry_count = 14;

// A Function row's name: the host knows the routine by this text alone.
constexpr const char* entry_name(Entry entry) {
  constexpr const char* names[entry_count] = {
      "PROVIDER_query_attribute", "FLT_startup", "FLT_error", "FLT_shutdown", "FLT_open_driver",
      "FLT_close_driver", "FLT_premix_process", "FLT_postmix_process", "FLT_set_provider_preference",
      "FLTSMP_open_sample", "FLTSMP_close_sample", "FLTSMP_sample_process", "FLTSMP_sample_attribute",
      "FLTSMP_set_sample_preference",
  };
  return names[static_cast<uint32_t>(entry)];
}

// The table whose row names the entry.
constexpr const char* entry_interface(Entry entry) {
  return entry < Entry::OpenSample ? filter_interface : sample_interface;
}

// ---- The twelve entry routines ----------------------------------------------
// The host calls them one at a time. None tests the records or addresses it is given.

// Host: any time the tables are registered. Returns the address of "Phaser Filter"
// for token_provider_name, 256 for token_provider_version, 0 otherwise; no state.
intptr_t QRX_CALL PROVIDER_query_attribute(int32_t token);

// Host: before any other filter use; nests. Returns 0, or 2 with "Already started"
// when already started (the text is emptied only by a first start); allocates nothing.
int32_t QRX_CALL FLT_startup(void);

// Host: after a failed entry. Returns the last failure's text, or null when there
// is none; reading never clears it.
char* QRX_CALL FLT_error(void);

// Host: once for each FLT_startup. Returns 0, or 8 with "Not initialized" when not
// started; never releases the scratch buffer.
int32_t QRX_CALL FLT_shutdown(void);

// Host: once per output driver. Returns its record, with the rate the driver reports,
// taking the scratch buffer at the first success; null when memory is refused.
FilterDriverState* QRX_CALL FLT_open_driver(uintptr_t host_driver, uintptr_t word_2, uintptr_t word_3);

// Host: "FLT_close_driver" and "FLTSMP_close_sample", when a driver or a voice closes.
// Hands the record back to the host's allocator; returns 0.
int32_t QRX_CALL FLT_close_driver(void* record);

// Host: "FLT_premix_process" and "FLT_postmix_process", around every mixing pass.
// Does nothing.
void QRX_CALL FLT_premix_process(uintptr_t host_word);

// Host: any time. The provider has no preferences: returns -1, changes nothing.
intptr_t QRX_CALL FLT_set_provider_preference(uintptr_t preference, uintptr_t value);

// Host: once per voice routed to the filter. Returns a voice at the defaults with its
// sweep derived from the driver's rate; null, with "Out of memory", on refusal.
PhaserSampleState* QRX_CALL FLTSMP_open_sample(FilterDriverState* driver, uintptr_t host_sample);

// Host: once per voice per mixing pass. Has the host merge the voice into the scratch
// buffer and adds the phased values into the span, cursor advanced; returns 0, never
// fails, never allocates.
int32_t QRX_CALL FLTSMP_sample_process(PhaserSampleState* voice, uintptr_t word2, uintptr_t word3,
                                       uintptr_t word4, int32_t** dest_cursor, const void* dest_end,
                                       uintptr_t word7, uintptr_t word8, uintptr_t word9,
                                       uintptr_t word10, uintptr_t word11, uintptr_t word12,
                                       HostMixerStage* mixer_stage, uint32_t mixing_flags);

// Host: between open and close. Returns the bit pattern of a parameter, or -1 for an
// index beyond the last; changes nothing.
intptr_t QRX_CALL FLTSMP_sample_attribute(PhaserSampleState* voice, uint32_t index);

// Host: between open and close. Stores *value within its bounds and restarts the sweep
// (for any index); returns the previous pattern, or -1 for an index beyond the last.
intptr_t QRX_CALL FLTSMP_set_sample_preference(PhaserSampleState* voice, uint32_t index,
                                               const float* value);
