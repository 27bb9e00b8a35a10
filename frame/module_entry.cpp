// Start-up glue: the platform's load and unload notifications reach module_load
// here, after the loading thread's floating point is set to double precision.
#include "frame/module_frame.h"

#include <cfenv>

#if defined(_WIN32)
#  include <float.h>
#  define WIN32_LEAN_AND_MEAN
#  include <windows.h>
#elif defined(__i386__) || defined(__x86_64__)
#  include <fpu_control.h>
#endif

namespace {

// 53-bit x87 significand, rounding and masks as they were, no pending exceptions.
void prepare_floating_point() {
#if defined(_WIN32) && defined(__i386__)
  _controlfp(_PC_53, _MCW_PC);
#elif !defined(_WIN32) && (defined(__i386__) || defined(__x86_64__))
  fpu_control_t control;
  _FPU_GETCW(control);
  control = (control & ~_FPU_EXTENDED) | _FPU_DOUBLE;
  _FPU_SETCW(control);
#endif
  std::feclearexcept(FE_ALL_EXCEPT);
}

}  // namespace

#if defined(_WIN32)

// Reached from the C runtime's DLL start-up, which initialises the runtime before
// the attach and calls here for a detach only after an attach that succeeded.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) prepare_floating_point();
  return module_load(reinterpret_cast<uintptr_t>(instance), static_cast<int32_t>(reason),
                     reinterpret_cast<uintptr_t>(reserved));
}

#else

namespace {

__attribute__((constructor)) void on_module_load() {
  prepare_floating_point();
  module_load(0, reason_process_attach, 0);
}

__attribute__((destructor)) void on_module_unload() { module_load(0, reason_process_detach, 0); }

}  // namespace

#endif
