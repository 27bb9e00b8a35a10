// An MD5 digest by OpenSSL, in a plug-in of its own (phaser-render-md5.so)
// loaded the first time a digest is made: libcrypto's thousands of relocations
// then cost only the renders that write FLAC, not the start-up of every other.
#pragma once
#include <cstddef>

// The plug-in's entries.
extern "C" {
void* phaser_render_md5_begin();  // nullptr when there is no memory
void phaser_render_md5_add(void* digest, const void* bytes, size_t size);
int phaser_render_md5_finish(void* digest, unsigned char out[16]);  // 0, or 1 when it failed
void phaser_render_md5_free(void* digest);
}

class Md5Digest {
 public:
  Md5Digest();  // throws ToolError when the plug-in does not load, std::bad_alloc
  ~Md5Digest();
  Md5Digest(const Md5Digest&) = delete;
  Md5Digest& operator=(const Md5Digest&) = delete;

  void add(const void* bytes, size_t size);
  // The digest of all that was added; throws std::logic_error when it fails.
  void finish(unsigned char out[16]);

 private:
  void* digest_;
};
