// Loads a filter module file into this process. While the module's load-time
// start-up runs, the broker answers it a provider handle of its own.
#include <dlfcn.h>

#include "qrx32/qrx_host.h"

namespace qrx {

ModuleFile::ModuleFile(const std::string& path) : path_(path) {
  provider_ = begin_provider();
  dlerror();
  library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) {
    const char* why = dlerror();
    throw HostError("cannot load filter module '" + path + "': " + (why ? why : "unknown reason"));
  }
  if (interface_count(provider_) == 0) {
    dlclose(library_);
    throw HostError("'" + path + "' registered no interfaces: not a filter module, or already loaded");
  }
}

ModuleFile::~ModuleFile() {
  if (library_ != nullptr) dlclose(library_);
}

const Interface& ModuleFile::table(std::string_view name) const {
  if (const Interface* found = find_interface(provider_, name)) return *found;
  throw HostError("'" + path_ + "' has no interface \"" + std::string(name) + "\"");
}

intptr_t ModuleFile::routine(std::string_view interface_name, std::string_view entry_name) const {
  if (const Row* row = find_row(table(interface_name), entry_name, EntryKind::Function)) return row->token;
  throw HostError("'" + path_ + "' has no entry \"" + std::string(entry_name) + "\"");
}

}  // namespace qrx
