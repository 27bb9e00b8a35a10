// A plug-in of phaser-render's own: a loadable file beside the program, opened
// only when its work is asked for, so that the libraries it links stay out of
// the start-up of every render that does not need them (FFTW and cairo for the
// pictures, OpenSSL for the MD5 of a FLAC file).
#pragma once
#include <string>

class PluginLibrary {
 public:
  // Opens `file_name` in the program's folder. Failures, thrown as ToolError,
  // begin with `purpose` ("cannot draw pictures") and call the plug-in `title`
  // ("the drawing plug-in").
  PluginLibrary(const char* file_name, const char* purpose, const char* title);
  ~PluginLibrary();
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  // The entry of that name; throws ToolError when the plug-in has none.
  template <typename Entry>
  Entry entry(const char* name) const {
    return reinterpret_cast<Entry>(find(name));
  }

 private:
  void* find(const char* name) const;
  void* library_ = nullptr;
  std::string purpose_, title_;
};
