// The module's contact with the host's interface broker.
#pragma once
#include <cstdint>

#include "frame/filter_interface.h"

inline constexpr int32_t reason_process_detach = 0;
inline constexpr int32_t reason_process_attach = 1;

// The operating system's notification handler: registers both interface tables
// on process attach and withdraws them on detach; always reports success (1).
int32_t QRX_CALL module_load(uintptr_t instance, int32_t reason, uintptr_t reserved);
