// The driver record and the module-wide state that the filter-wide entries of
// "QRX pipeline filter" (declared in frame/filter_interface.h) share.
#pragma once
#include <cstdint>

#include "frame/filter_interface.h"

// The filter's record for one digital output driver on which it is open.
// Voices read `output_rate` whenever they derive their sweep.
struct FilterDriverState {
  uintptr_t host_driver;  // the host's driver handle, used for the rate query
  uintptr_t open_word_2;  // second open argument, kept unread
  uintptr_t open_word_3;  // third open argument, kept unread
  float output_rate;      // samples per second, as reported at the open
};
static_assert(sizeof(void*) != 4 || sizeof(FilterDriverState) == 16, "four 32-bit fields");

inline constexpr uint32_t scratch_buffer_bytes = 512000;  // 128,000 values

// Module-wide state: unguarded, the host calls one entry at a time.
extern char error_text[256];      // last failure's text; empty when none
extern uint32_t startup_count;    // FLT_startup calls not yet matched
extern int32_t* scratch_buffer;   // the one build buffer every voice is merged into

// Replaces the last-error text.
void set_error_text(const char* text);
