#include "mapped_samples.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <csignal>
#include <mutex>

namespace {

// The mappings the SIGBUS handler knows: a fixed table, so that the handler
// finds them without a lock or an allocation. An entry is free while its end is 0.
struct Guard {
  std::atomic<uintptr_t> begin{0}, end{0};
  std::atomic<bool> cut{false};
};
constexpr size_t most_mappings = 64;  // files mapped at once: one per render of a batch
Guard guards[most_mappings];
std::mutex guards_books;              // taking and giving back entries, installing the handler
// Found before main, so before any thread can map or fault.
const uintptr_t page_bytes = [] {
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<uintptr_t>(page) : uintptr_t{4096};
}();
struct sigaction bus_before {};       // what SIGBUS did before the handler was installed

// Calls what SIGBUS did before for a fault outside every mapping, or a SIGBUS
// sent by a program; with no handler before, it kills by default once this
// returns (raised again while it is blocked here).
void bus_as_before(int signal_number, siginfo_t* info, void* context) {
  if ((bus_before.sa_flags & SA_SIGINFO) != 0 && bus_before.sa_sigaction != nullptr)
    return bus_before.sa_sigaction(signal_number, info, context);
  if (bus_before.sa_handler != SIG_DFL && bus_before.sa_handler != SIG_IGN) return bus_before.sa_handler(signal_number);
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

// Zero pages over [page, page + length), from a signal handler: the system call
// itself where it takes its arguments plainly (no library state but errno; and
// a thread checker, which cannot tell it from a write, does not see it).
bool map_zeros(uintptr_t page, size_t length) {
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED;
#if defined(__linux__) && defined(__LP64__)
  return syscall(SYS_mmap, static_cast<long>(page), static_cast<long>(length), long{PROT_READ}, long{flags}, -1L, 0L) !=
         -1;
#else
  return mmap(reinterpret_cast<void*>(page), length, PROT_READ, flags, -1, 0) != MAP_FAILED;
#endif
}

extern "C" void on_bus(int signal_number, siginfo_t* info, void* context) {
  // Only a fault (a positive code, not one sent by kill or sigqueue) has an address.
  const auto at = info->si_code > 0 ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
  for (Guard& guard : guards) {
    const uintptr_t begin = guard.begin.load(), end = guard.end.load();
    if (at < begin || at >= end) continue;
    // The pages it replaces are gone from the file anyway.
    const int saved_errno = errno;  // the interrupted code's
    const uintptr_t page = at & ~(page_bytes - 1);
    const bool replaced = map_zeros(page, end - page);
    errno = saved_errno;
    if (!replaced) break;
    guard.cut.store(true);
    return;  // the faulting read runs again, on zeros
  }
  bus_as_before(signal_number, info, context);
}

// Installs on_bus unless it is in force, keeping what was (the temporary
// outputs' cleanup may have been installed again since). Under guards_books.
void install_bus_handler() {
  struct sigaction now {};
  if (sigaction(SIGBUS, nullptr, &now) != 0) return;
  if ((now.sa_flags & SA_SIGINFO) != 0 && now.sa_sigaction == on_bus) return;
  bus_before = now;
  struct sigaction handler {};
  handler.sa_sigaction = on_bus;
  handler.sa_flags = SA_SIGINFO;
  sigfillset(&handler.sa_mask);
  sigaction(SIGBUS, &handler, nullptr);
}

}  // namespace

std::unique_ptr<MappedSamples> MappedSamples::map(int fd, uint64_t offset, uint64_t length) {
  if (length == 0) return nullptr;
  const uint64_t lead = offset % page_bytes;
  const uint64_t mapped = lead + length;
  if (mapped < length || mapped > SIZE_MAX || offset - lead > uint64_t{std::numeric_limits<off_t>::max()})
    return nullptr;
  std::lock_guard lock(guards_books);
  Guard* guard = nullptr;
  for (Guard& g : guards)
    if (g.end.load() == 0) {
      guard = &g;
      break;
    }
  if (guard == nullptr) return nullptr;
  void* base = mmap(nullptr, static_cast<size_t>(mapped), PROT_READ, MAP_PRIVATE, fd,
                    static_cast<off_t>(offset - lead));
  if (base == MAP_FAILED) return nullptr;
  // Read ahead of the workers, and only once: the render reads it from start to end.
  madvise(base, static_cast<size_t>(mapped), MADV_SEQUENTIAL);
  install_bus_handler();
  guard->cut.store(false);
  guard->begin.store(reinterpret_cast<uintptr_t>(base));
  guard->end.store(reinterpret_cast<uintptr_t>(base) + static_cast<uintptr_t>(mapped));
  return std::unique_ptr<MappedSamples>(new MappedSamples(static_cast<unsigned char*>(base), static_cast<size_t>(lead),
                                                          static_cast<size_t>(mapped),
                                                          static_cast<size_t>(guard - guards)));
}

MappedSamples::MappedSamples(unsigned char* base, size_t lead, size_t length, size_t guard)
    : base_(base), lead_(lead), length_(length), guard_(guard) {}

MappedSamples::~MappedSamples() {
  std::lock_guard lock(guards_books);
  guards[guard_].end.store(0);
  guards[guard_].begin.store(0);
  munmap(base_, length_);
}

void MappedSamples::release_before(uint64_t offset) {
  const uint64_t end = lead_ + offset >= length_ ? length_ : (lead_ + offset) / release_step * release_step;
  size_t from = released_.load();
  while (from < end && !released_.compare_exchange_weak(from, static_cast<size_t>(end))) {
  }
  if (from < end) madvise(base_ + from, static_cast<size_t>(end) - from, MADV_DONTNEED);
}

bool MappedSamples::cut_short() const { return guards[guard_].cut.load(); }
