// A byte sink on a file descriptor that sees the result of every write, for any
// encoder that writes an output file (libsndfile through its virtual I/O, or an
// encoder of our own). The first failure is kept with the system's reason, and
// nothing that failed is counted as written, so that a short write anywhere (in
// the audio, or in an encoder's final flush) fails the render instead of leaving
// a cut-off file reported as written.
//
// Limits: one writer at a time (no locking); a stream (pipe, socket, terminal)
// cannot seek, so only write() applies to it; the descriptor is the caller's
// until close().
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

class CheckedOutput {
 public:
  explicit CheckedOutput(int fd);
  ~CheckedOutput();  // closes the descriptor if close() was not called
  CheckedOutput(const CheckedOutput&) = delete;
  CheckedOutput& operator=(const CheckedOutput&) = delete;

  // Writes all of `bytes` at the current position, going on after partial writes,
  // interruptions and a full non-blocking pipe. Returns the bytes written: all of
  // them, or fewer after a failure (then failed() is true). Once failed, writes
  // nothing more.
  size_t write(const void* bytes, size_t size);
  // Moves the position (seekable outputs only); false and a kept failure otherwise.
  bool seek(int64_t offset);
  // Cuts what was written back to `size` bytes from the descriptor's start: a
  // regular file is truncated there, elsewhere only the end moves. False and a
  // kept failure when the truncation fails.
  bool truncate(int64_t size);
  // Sets aside room on a regular file for what it will hold up to `size` bytes
  // from the descriptor's start, so that writing there finds its blocks
  // allocated (ext4 then skips its allocation block by block: writes into the
  // page cache take about a quarter less time). The file's length and bytes do
  // not change; what close() finds set aside past the end is given back. Only
  // where the room is at most half the free space; elsewhere, and where the file
  // system cannot, the writes allocate as before.
  void reserve(int64_t size);
  int64_t position() const { return position_; }
  int64_t end() const { return end_; }  // one past the furthest byte written
  // Whether the descriptor can seek: a regular file or a seekable device, not a
  // pipe, a terminal or a file opened to append.
  bool seekable() const { return seekable_; }
  bool appends() const { return appends_; }  // opened to append (O_APPEND)
  uint64_t bytes_written() const { return bytes_written_; }
  // Closes the descriptor, keeping a failure of the close itself (a network file
  // system may report a failed write only here). Returns !failed().
  bool close();

  bool failed() const { return error_ != 0; }
  int error() const { return error_; }  // the first failure's errno, 0 for none
  std::string reason() const;           // strerror of it
  // Keeps a failure found by the caller (for instance in the bytes once written).
  void fail(int error_number);

 private:
  int fd_;
  bool seekable_ = false, appends_ = false;
  int error_ = 0;
  int64_t position_ = 0, end_ = 0;
  int64_t reserved_ = 0;  // set aside up to here, for close() to give back what is left
  uint64_t bytes_written_ = 0;
};
