// The engine's surroundings: the counts for people, the processors available
// and the allocator's tuning, pages handed back.
#if defined(__linux__)
#include <malloc.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <thread>

#include "render/exact_render.h"

unsigned available_cores() {
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

// The segments' buffers (up to 2 MiB each) from the heap, kept there when freed.
// By default each gets a mapping of its own, given back to the system when freed,
// so that every buffer touches fresh pages:
// one page fault per 4 KiB, taken by many threads at once, which then wait on
// each other in the kernel (measured: a third of the render's processor time for
// a minute of stereo).
// Elsewhere than glibc's allocator: nothing to tune.
void keep_freed_buffers() {
#if defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD)
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, 16 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
  });
#endif
}

void give_back_pages(void* data, size_t bytes) {
#if defined(__linux__)
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<uintptr_t>(data);
  const uintptr_t begin = (at + page - 1) / page * page, end = (at + bytes) / page * page;
  if (data != nullptr && end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
#else
  (void)data;
  (void)bytes;
#endif
}

std::string counts_text(const RenderCounts& c) {
  return std::to_string(c.segments) + " segments of " + std::to_string(c.segment_frames) + " frames (lead-in " +
         std::to_string(c.lead_in_frames) + " of at most " + std::to_string(c.longest_lead_in_frames) +
         ", checkpoints every " + std::to_string(c.checkpoint_frames) + ") on " + std::to_string(c.jobs) +
         " jobs: " + std::to_string(c.accepted) + " accepted at once, " + std::to_string(c.recomputed) +
         " recomputed (" + std::to_string(c.rejoined) + " re-runs rejoined at a checkpoint), " +
         std::to_string(c.direct) + " run first from the true memories; " + std::to_string(c.runs) + " runs, " +
         std::to_string(c.aborted) + " dropped, at most " + std::to_string(c.most_runs) + " rounds for one segment; " +
         std::to_string(c.silent) + " of digital silence after sound left to the frontier";
}
