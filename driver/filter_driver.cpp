/*
 * Holds the module-wide error text, start count and scratch buffer, with the entries that work on
 * them. A driver open first makes sure the shared scratch buffer exists, then allocates a record
 * and asks the host for its output rate. Closing frees just the record, so later opens find the
 * buffer still there.
 */
#include "driver/filter_driver.h"

#include <cstring>

char error_text[256];
uint32_t startup_count;
int32_t* scratch_buffer;

namespace {
enum : int32_t { result_ok = 0, result_already_started = 2, result_not_started = 8 };
}

void set_error_text(const char* text) {
  // strncpy writes no terminator when the text fills all 255 bytes, so the last byte is set by
  // hand.
  std::strncpy(error_text, text, sizeof error_text - 1);
  error_text[sizeof error_text - 1] = '\0';
}

int32_t QRX_CALL FLT_startup(void) {
  // Counts repeated starts too: after two starts, two shutdowns are needed before a start answers
  // 0 again.
  if (startup_count++ != 0) {
    set_error_text("Already started");
    return result_already_started;
  }
  error_text[0] = '\0';
  return result_ok;
}

char* QRX_CALL FLT_error(void) { return error_text[0] != '\0' ? error_text : nullptr; }

int32_t QRX_CALL FLT_shutdown(void) {
  if (startup_count == 0) {
    set_error_text("Not initialized");
    return result_not_started;
  }
  --startup_count;
  return result_ok;
}

FilterDriverState* QRX_CALL FLT_open_driver(uintptr_t host_driver, uintptr_t word_2, uintptr_t word_3) {
  if (scratch_buffer == nullptr) {
    scratch_buffer = static_cast<int32_t*>(ZEK_mem_alloc_lock(scratch_buffer_bytes));
    if (scratch_buffer == nullptr) return nullptr;  // no text: the next open asks again
  }
  auto* driver = static_cast<FilterDriverState*>(ZEK_mem_alloc_lock(sizeof(FilterDriverState)));
  if (driver == nullptr) {
    set_error_text("Out of memory");
    return nullptr;
  }
  *driver = FilterDriverState{host_driver, word_2, word_3, 0.0f};
  int32_t rate = 0;  // stays 0 for a host that reports nothing
  ZEK_digital_configuration(host_driver, &rate, nullptr, nullptr);
  driver->output_rate = static_cast<float>(rate);
  return driver;
}

int32_t QRX_CALL FLT_close_driver(void* record) {
  ZEK_mem_free_lock(record);
  return result_ok;
}

void QRX_CALL FLT_premix_process(uintptr_t) {}

intptr_t QRX_CALL FLT_set_provider_preference(uintptr_t, uintptr_t) { return -1; }
