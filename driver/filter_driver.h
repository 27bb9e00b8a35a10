// Filter-wide entries of "QRX pipeline filter" and the module-wide state they share.
#pragma once
#include <cstdint>

#include "host/qrx32.h"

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

// Called by the host before any other filter use; nests.
int32_t QRX_CALL FLT_startup(void);
// Last failure's text, or null when there is none; reading does not clear it.
char* QRX_CALL FLT_error(void);
// Undoes one FLT_startup.
int32_t QRX_CALL FLT_shutdown(void);
// Opens the filter on a host driver; null when memory is refused.
FilterDriverState* QRX_CALL FLT_open_driver(uintptr_t host_driver, uintptr_t word_2, uintptr_t word_3);
// Hands a driver's or a voice's record back to the host's allocator.
int32_t QRX_CALL FLT_close_driver(void* record);
// Before and after each mixing pass; nothing to do.
void QRX_CALL FLT_premix_process(uintptr_t host_word);
// The provider has no preferences: refuses every request.
intptr_t QRX_CALL FLT_set_provider_preference(uintptr_t preference, uintptr_t value);
