#include <dlfcn.h>
#include <unistd.h>

#include <climits>

#include "spectrogram.h"

namespace {

constexpr char plugin_name[] = "phaser-render-spectrogram.so";

std::string plugin_path() {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return plugin_name;
  const std::string program(self, static_cast<size_t>(length));
  return program.substr(0, program.rfind('/') + 1) + plugin_name;
}

}  // namespace

SpectrogramPlugin::SpectrogramPlugin() {
  const std::string path = plugin_path();
  library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library_ != nullptr) entry_ = reinterpret_cast<decltype(entry_)>(dlsym(library_, "phaser_render_spectrogram"));
  if (entry_ == nullptr) {
    const char* why = dlerror();
    throw ToolError("cannot draw spectrograms: " + std::string(why ? why : path + " has no drawing entry"));
  }
}

SpectrogramPlugin::~SpectrogramPlugin() {
  if (library_ != nullptr) dlclose(library_);
}

void SpectrogramPlugin::draw(const std::vector<float>& mono, int rate, const SpectrogramLabels& labels,
                             const TempOutput& out) {
  char error[256] = "";
  if (entry_(mono.data(), mono.size(), rate, labels.title.c_str(), labels.subtitle.c_str(), out.path().c_str(), error,
             sizeof error) != 0)
    throw ToolError("cannot write '" + out.target() + "': " + error);
}
