// Digital output drivers' configuration and the processor query.
#include "qrx32/qrx_host.h"

#if defined(__i386__) || defined(__x86_64__)
#  include <cpuid.h>
#endif

using namespace qrx;

extern "C" {

// Reports a driver's output rate, and its format flags when asked; the last
// argument is reserved and must be null.
QRX_HOST_API int32_t QRX_CALL ZEK_digital_configuration(uintptr_t driver, int32_t* output_rate,
                                                        int32_t* format_flags, void*) {
  const auto* device = reinterpret_cast<const DigitalDriver*>(driver);
  if (device == nullptr) return -1;
  if (output_rate != nullptr && device->reports_rate) *output_rate = device->output_rate;
  if (format_flags != nullptr) *format_flags = device->format_flags;
  return 0;
}

static int32_t processor_has_mmx() {
#if defined(__i386__) || defined(__x86_64__)
  unsigned eax, ebx, ecx, edx;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return (edx & bit_MMX) ? 1 : 0;
#endif
  return 0;
}

// 1 when the processor has MMX. Asked of the processor once: every mixing pass
// calls this, and CPUID costs microseconds where a hypervisor traps it.
QRX_HOST_API int32_t QRX_CALL ZEK_MMX_available(void) {
  static const int32_t available = processor_has_mmx();
  return available;
}

}  // extern "C"
