// The MD5 plug-in: OpenSSL's MD5 behind the plain entries of md5_digest.h.
#include <openssl/evp.h>

#include "md5_digest.h"

// Unmangled and exported even where the build hides symbols by default, so that the lookup by name
// finds it.
#define PLUGIN_ENTRY extern "C" __attribute__((visibility("default")))

PLUGIN_ENTRY void* phaser_render_md5_begin() {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context != nullptr && EVP_DigestInit_ex(context, EVP_md5(), nullptr) == 1) return context;
  // Frees a context whose initialisation failed, as the caller sees only nullptr; after a failed
  // allocation it is null, which EVP_MD_CTX_free ignores.
  EVP_MD_CTX_free(context);
  return nullptr;
}

PLUGIN_ENTRY void phaser_render_md5_add(void* digest, const void* bytes, size_t size) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(digest), bytes, size);
}

PLUGIN_ENTRY int phaser_render_md5_finish(void* digest, unsigned char out[16]) {
  unsigned int length = 0;
  return EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(digest), out, &length) == 1 && length == 16 ? 0 : 1;
}

PLUGIN_ENTRY void phaser_render_md5_free(void* digest) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(digest)); }
