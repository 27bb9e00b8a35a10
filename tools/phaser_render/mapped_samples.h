// A file's sample bytes mapped read-only into memory, so that every worker of
// the render decodes its segments straight from the page cache, at once, with
// no serial copy into buffers.
//
// A mapped file that is cut short (truncated by another program) no longer
// holds the pages past its new end, and touching one raises SIGBUS. Within a
// mapping made here that signal is caught: the pages from the faulting one to
// the mapping's end are replaced by zeros, the thread goes on, and cut_short()
// says so from then on, for the caller to fail the render before its output is
// kept. A SIGBUS anywhere else goes to the handler in force before the first
// mapping (the temporary outputs' cleanup), or kills as it would have.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

class MappedSamples {
 public:
  // Maps `length` bytes of the regular file open on `fd` from byte `offset` on;
  // nullptr when the system will not (too many mappings at once, no address
  // space, a file system that maps nothing): then the file is read as before.
  static std::unique_ptr<MappedSamples> map(int fd, uint64_t offset, uint64_t length);
  ~MappedSamples();
  MappedSamples(const MappedSamples&) = delete;
  MappedSamples& operator=(const MappedSamples&) = delete;

  const unsigned char* bytes() const { return base_ + lead_; }
  // The bytes before `offset` (from bytes()) leave the process's memory, so
  // that what it holds stays bounded however long the file: they stay in the
  // page cache, and read again they come back as they were. Safe on several
  // threads at once. They go in whole steps of release_step, and all at once
  // when `offset` reaches the end: each release interrupts every core the
  // process runs on to drop their address translations, so a few large ones
  // cost far less than one per segment.
  void release_before(uint64_t offset);
  static constexpr uint64_t release_step = uint64_t{8} << 20;  // a multiple of any page size
  // Whether part of the file was gone when it was read: those bytes read as zeros.
  bool cut_short() const;

 private:
  MappedSamples(unsigned char* base, size_t lead, size_t length, size_t guard);
  unsigned char* base_;  // page-aligned, as mapped
  size_t lead_;          // bytes before the samples in the first page
  size_t length_;        // mapped, from base_
  size_t guard_;         // this mapping's entry among those the signal handler knows
  std::atomic<size_t> released_{0};  // bytes from base_ given back
};
