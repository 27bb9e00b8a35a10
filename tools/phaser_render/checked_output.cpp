#include "checked_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

CheckedOutput::CheckedOutput(int fd) : fd_(fd) {
  const int flags = fcntl(fd, F_GETFL);
  appends_ = flags >= 0 && (flags & O_APPEND) != 0;
  // A file opened to append is written at its end wherever the position is: a stream.
  seekable_ = lseek(fd, 0, SEEK_CUR) >= 0 && !appends_;
  if (seekable_) position_ = end_ = lseek(fd, 0, SEEK_CUR);
}

CheckedOutput::~CheckedOutput() {
  if (fd_ >= 0) ::close(fd_);
}

void CheckedOutput::fail(int error_number) {
  if (error_ == 0) error_ = error_number != 0 ? error_number : EIO;
}

std::string CheckedOutput::reason() const { return std::strerror(error_); }

size_t CheckedOutput::write(const void* bytes, size_t size) {
  const auto* from = static_cast<const unsigned char*>(bytes);
  size_t done = 0;
  while (done < size && !failed()) {
    const ssize_t n = ::write(fd_, from + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {  // a caller's non-blocking pipe: wait for room
      pollfd room{fd_, POLLOUT, 0};
      if (poll(&room, 1, -1) >= 0 || errno == EINTR) continue;
    }
    fail(n == 0 ? ENOSPC : errno);  // a write that takes nothing and says nothing: the device is full
  }
  position_ += static_cast<int64_t>(done);
  end_ = std::max(end_, position_);
  bytes_written_ += done;
  return done;
}

bool CheckedOutput::seek(int64_t offset) {
  if (failed()) return false;
  if (!seekable_) {
    fail(ESPIPE);
    return false;
  }
  if (lseek(fd_, offset, SEEK_SET) < 0) {
    fail(errno);
    return false;
  }
  position_ = offset;
  return true;
}

bool CheckedOutput::truncate(int64_t size) {
  if (failed() || size >= end_) return !failed();
  struct stat status {};
  if (seekable_ && fstat(fd_, &status) == 0 && S_ISREG(status.st_mode) && ftruncate(fd_, size) != 0) {
    fail(errno);
    return false;
  }
  end_ = size;
  return true;
}

void CheckedOutput::reserve(int64_t size) {
#if defined(__linux__)
  struct stat status {};
  struct statvfs room {};
  if (failed() || !seekable_ || size <= end_ || fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_size > end_ || fstatvfs(fd_, &room) != 0 ||
      static_cast<uint64_t>(size - end_) > uint64_t{room.f_bavail} * room.f_frsize / 2)
    return;
  reserved_ = size;  // a failure may still have set some aside
  (void)fallocate(fd_, FALLOC_FL_KEEP_SIZE, end_, size - end_);
#else
  (void)size;
#endif
}

bool CheckedOutput::close() {
  struct stat status {};
  // Truncated to its own length, ext4 frees the blocks set aside past the end.
  if (fd_ >= 0 && reserved_ > end_ && fstat(fd_, &status) == 0) (void)ftruncate(fd_, status.st_size);
  if (fd_ >= 0 && ::close(fd_) != 0 && errno != EINTR) fail(errno);
  fd_ = -1;
  return !failed();
}
