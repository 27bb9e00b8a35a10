// Loads a filter module file into this process. While the module's load-time
// start-up runs, the broker answers it a provider handle of its own.
#include "qrx32/qrx_host.h"

#if defined(_WIN32)
#  define WIN32_LEAN_AND_MEAN
#  include <windows.h>
#else
#  include <dlfcn.h>
#endif

namespace qrx {
namespace {

#if defined(_WIN32)
std::string last_error_text() {
  char text[512] = "";
  const DWORD code = GetLastError();
  // Inserts are ignored because no arguments are passed, so a "%1" in the system's text survives
  // and is replaced below. A length of 0 means no text was found, and the bare code is reported
  // instead, as in "error 126".
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                      code, 0, text, sizeof text, nullptr);
  std::string why = length ? std::string(text, length) : "error " + std::to_string(code);
  while (!why.empty() && (why.back() == '\n' || why.back() == '\r' || why.back() == ' ')) why.pop_back();
  if (const size_t insert = why.find("%1"); insert != std::string::npos) why.replace(insert, 2, "the file");
  return why;
}

void* open_library(const std::string& path, std::string& why) {
  void* library = reinterpret_cast<void*>(LoadLibraryA(path.c_str()));
  if (library == nullptr) why = last_error_text();
  return library;
}

void close_library(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }
#else
void* open_library(const std::string& path, std::string& why) {
  // Clears any error left pending, so that the text read below belongs to this dlopen.
  dlerror();
  // RTLD_NOW makes an unresolved symbol fail here, with a reason, rather than at a later call into
  // the module.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* text = dlerror();
    why = text ? text : "unknown reason";
  }
  return library;
}

void close_library(void* library) { dlclose(library); }
#endif

}  // namespace

ModuleFile::ModuleFile(const std::string& path) : path_(path) {
  // Must come before open_library: the module's start-up runs inside that call and registers under
  // the handle the broker answers at that time.
  provider_ = begin_provider();
  std::string why;
  library_ = open_library(path, why);
  if (library_ == nullptr) throw HostError("cannot load filter module '" + path + "': " + why);
  // A library already loaded only gains a reference; its start-up does not run again, so nothing
  // is registered under the new handle.
  if (interface_count(provider_) == 0) {
    // The destructor does not run when a constructor throws, so the library is closed by hand.
    close_library(library_);
    throw HostError("'" + path + "' registered no interfaces: not a filter module, or already loaded");
  }
}

ModuleFile::~ModuleFile() {
  if (library_ != nullptr) close_library(library_);
}

const Interface& ModuleFile::table(std::string_view name) const {
  if (const Interface* found = find_interface(provider_, name)) return *found;
  throw HostError("'" + path_ + "' has no interface \"" + std::string(name) + "\"");
}

intptr_t ModuleFile::routine(std::string_view interface_name, std::string_view entry_name) const {
  // Matching on the Function kind keeps a preference or attribute token from being returned as a
  // routine.
  if (const Row* row = find_row(table(interface_name), entry_name, EntryKind::Function)) return row->token;
  throw HostError("'" + path_ + "' has no entry \"" + std::string(entry_name) + "\"");
}

}  // namespace qrx
