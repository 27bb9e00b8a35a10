// The folder of the running program, where the tools and tests find the files
// that are built beside them (the filter module, the drawing plug-in).
#pragma once
#include <filesystem>
#include <string>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <unistd.h>

#include <climits>
#endif

namespace qrx {

// Empty when the program's own path cannot be found: names then resolve in the
// current folder.
inline std::filesystem::path program_directory() {
#if defined(_WIN32)
  char self[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
  if (length == 0 || length >= sizeof self) return {};
  return std::filesystem::path(std::string(self, length)).parent_path();
#else
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return {};
  return std::filesystem::path(std::string(self, static_cast<size_t>(length))).parent_path();
#endif
}

}  // namespace qrx
