// The locked-memory allocator, with accounting and refusals on request. Blocks
// come back filled with a pattern, never cleared, so that nothing relies on zeros.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "qrx32/qrx_host.h"

namespace qrx {
namespace {

constexpr unsigned char fresh_block_pattern = 0xA5;

struct Allocator {
  std::unordered_map<const void*, size_t> live;
  std::vector<uint32_t> requests;
  MemoryStats stats{};
  size_t refuse_countdown = 0;
  bool refuse_all = false;
};

Allocator& allocator() {
  // Never destroyed: blocks still live at exit (every loaded module's scratch buffer)
  // stay on its books, and a module that calls in during exit finds it intact.
  static Allocator& instance = *new Allocator;
  return instance;
}

bool refuses_this_request(Allocator& a) {
  if (a.refuse_all) return true;
  return a.refuse_countdown != 0 && --a.refuse_countdown == 0;
}

}  // namespace

MemoryStats memory_stats() { return allocator().stats; }
const std::vector<uint32_t>& memory_requests() { return allocator().requests; }
void clear_memory_requests() { allocator().requests.clear(); }
void refuse_request(size_t nth) { allocator().refuse_countdown = nth; }
void refuse_all_requests(bool refuse) { allocator().refuse_all = refuse; }
bool is_live_block(const void* block) { return allocator().live.count(block) != 0; }

}  // namespace qrx

using namespace qrx;

extern "C" {

QRX_HOST_API void* QRX_CALL ZEK_mem_alloc_lock(uint32_t size) {
  Allocator& a = allocator();
  a.requests.push_back(size);
  ++a.stats.requests;
  void* block = refuses_this_request(a) ? nullptr : std::malloc(size ? size : 1);
  if (block == nullptr) {
    ++a.stats.refusals;
    return nullptr;
  }
  std::memset(block, fresh_block_pattern, size);
  a.live.emplace(block, size);
  ++a.stats.live_blocks;
  a.stats.live_bytes += size;
  return block;
}

QRX_HOST_API int32_t QRX_CALL ZEK_mem_free_lock(void* block) {
  Allocator& a = allocator();
  const auto found = a.live.find(block);
  if (found == a.live.end()) {
    ++a.stats.bad_frees;
    std::fprintf(stderr, "qrx32: ZEK_mem_free_lock of unknown block %p\n", block);
    return -1;
  }
  --a.stats.live_blocks;
  a.stats.live_bytes -= found->second;
  a.live.erase(found);
  std::free(block);
  return 0;
}

}  // extern "C"
