// The host library's operations and records, as this module uses them.
// Every word is 32 bits on the module's home platform; on wider builds the words
// that can carry an address, a handle or a routine are pointer-wide.
#pragma once
#include <cstdint>

// Calling convention of every interface routine and host operation: the
// platform's C convention unless a build defines otherwise.
#ifndef QRX_CALL
#  if defined(_WIN32) && !defined(_WIN64)
#    define QRX_CALL __cdecl
#  else
#    define QRX_CALL
#  endif
#endif

// How the module sees the host operations; the host library itself redefines it.
#ifndef QRX_IMPORT
#  if defined(QRX_BUILDING_HOST) && defined(_WIN32)
#    define QRX_IMPORT __declspec(dllexport)
#  elif defined(QRX_BUILDING_HOST)
#    define QRX_IMPORT __attribute__((visibility("default")))
#  elif defined(_WIN32)
#    define QRX_IMPORT __declspec(dllimport)
#  else
#    define QRX_IMPORT
#  endif
#endif

// What a row of an interface table describes.
enum class EntryKind : int32_t { Function = 0, Attribute = 1, Preference = 2 };

// The kind of value an attribute or preference row carries.
enum class ValueKind : int32_t { None = 0, Integer = 3, Float = 4, Text = 7 };

// One row of an interface table as the broker receives it: read during the
// registration call only, so the table itself may be temporary storage.
struct InterfaceEntry {
  int32_t kind;        // EntryKind code
  const char* name;    // NUL-terminated text, constant data of the module
  intptr_t token;      // the routine of a Function row, a signed token otherwise
  int32_t value_kind;  // ValueKind code
};
static_assert(sizeof(void*) != 4 || sizeof(InterfaceEntry) == 16, "a row is four 32-bit words");

// The host's mixer: mixes a voice into the span [*dest_cursor, dest_end) and
// leaves *dest_cursor just past the last value it wrote; its result is ignored.
using MergeRoutine = int32_t(QRX_CALL*)(uintptr_t word1, uintptr_t word2, uintptr_t word3,
                                        int32_t** dest_cursor, const void* dest_end,
                                        uintptr_t word6, uintptr_t word7, uintptr_t word8,
                                        uintptr_t word9, uintptr_t word10, uint32_t mixing_flags,
                                        int32_t mmx_available);

// The host's mixer stage handed to every mixing pass; only the merge slot is used.
struct HostMixerStage {
  uintptr_t first_slot;  // the host's own
  MergeRoutine merge;    // the routine that mixes a voice into a span
};

extern "C" {
QRX_IMPORT intptr_t QRX_CALL NUV_provider_library_handle(void);
QRX_IMPORT int32_t QRX_CALL NUV_register_interface(intptr_t provider, const char* interface_name,
                                                   int32_t row_count, const InterfaceEntry* rows);
QRX_IMPORT int32_t QRX_CALL NUV_unregister_interface(intptr_t provider, const char* interface_name,
                                                     int32_t row_count, const InterfaceEntry* rows);
QRX_IMPORT void* QRX_CALL ZEK_mem_alloc_lock(uint32_t size);
QRX_IMPORT int32_t QRX_CALL ZEK_mem_free_lock(void* block);
QRX_IMPORT int32_t QRX_CALL ZEK_digital_configuration(uintptr_t driver, int32_t* output_rate,
                                                      int32_t* format_flags, void* reserved);
QRX_IMPORT int32_t QRX_CALL ZEK_MMX_available(void);
}
