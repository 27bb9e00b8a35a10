/*
 * Forwards every digest operation to function pointers looked up by name in a plug-in, which the
 * first Md5Digest constructed loads; the context begin returns is held until the destructor frees
 * it.
 */
#include "md5_digest.h"

#include <new>
#include <stdexcept>

#include "plugin_library.h"

namespace {

struct Md5Plugin {
  // Declared first: members are initialised in order, and the entries below are looked up in it.
  PluginLibrary library{"phaser-render-md5.so", "cannot write FLAC", "the MD5 plug-in"};
  decltype(&phaser_render_md5_begin) begin = library.entry<decltype(begin)>("phaser_render_md5_begin");
  decltype(&phaser_render_md5_add) add = library.entry<decltype(add)>("phaser_render_md5_add");
  decltype(&phaser_render_md5_finish) finish = library.entry<decltype(finish)>("phaser_render_md5_finish");
  decltype(&phaser_render_md5_free) free = library.entry<decltype(free)>("phaser_render_md5_free");
};

// Loaded once for the process, by the first digest (a failure is tried again by the next).
const Md5Plugin& plugin() {
  static const Md5Plugin loaded;
  return loaded;
}

}  // namespace

Md5Digest::Md5Digest() : digest_(plugin().begin()) {
  // A throw here skips the destructor, so free is not called for a null digest.
  if (digest_ == nullptr) throw std::bad_alloc();
}

Md5Digest::~Md5Digest() { plugin().free(digest_); }

void Md5Digest::add(const void* bytes, size_t size) { plugin().add(digest_, bytes, size); }

void Md5Digest::finish(unsigned char out[16]) {
  if (plugin().finish(digest_, out) != 0) throw std::logic_error("MD5 failed");
}
