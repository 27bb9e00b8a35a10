/*
 * Opens a plug-in beside the program and resolves its entries by name.
 */
#include "plugin_library.h"

#include <dlfcn.h>

#include "qrx32/program_dir.h"
#include "temp_output.h"

PluginLibrary::PluginLibrary(const char* file_name, const char* purpose, const char* title)
    : purpose_(purpose), title_(title) {
  const std::string path = (qrx::program_directory() / file_name).string();
  // RTLD_NOW makes unresolved functions fail here, not at their first call.
  library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) {
    const char* why = dlerror();
    throw ToolError(purpose_ + ": " + (why ? why : path + " does not load"));
  }
}

// Pointers got from entry() must not be used after this, which may unmap their code.
PluginLibrary::~PluginLibrary() { dlclose(library_); }

void* PluginLibrary::find(const char* name) const {
  void* entry = dlsym(library_, name);
  if (entry == nullptr) throw ToolError(purpose_ + ": " + title_ + " has no " + name);
  return entry;
}
