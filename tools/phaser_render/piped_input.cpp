#include "piped_input.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

namespace {

// The first bytes of the types whose readers seek back into their header (RF64's
// looks for chunks after a data chunk whose size is in ds64), and
// of an ID3v2 tag, which libsndfile skips before it tells the type behind it
// (a tagger's FLAC). What follows a tag is not looked at here: a tag can be
// larger than the pipe holds, or than it holds in the pieces its writer wrote,
// and waiting for the bytes behind it would wait for ever on a writer that
// waits for room. A tagged stream of another type reads through the kept head
// as libsndfile reads it from the pipe itself.
constexpr const char* kept_head_markers[] = {"fLaC", "caff", "RF64", "ID3"};
constexpr size_t marker_bytes = 4;

// Waits until the pipe has something to read or its writer has ended.
void wait_for(int fd) {
  pollfd readable{fd, POLLIN, 0};
  while (poll(&readable, 1, -1) < 0 && errno == EINTR) {
  }
}

// A pipe's first bytes, copied out of it by tee(2), which leaves them in it;
// fewer when the pipe ends before them, none when they cannot be copied. Waits
// for them as a read would: tee does not wait where either pipe does not block
// (the copy's, here), but says EAGAIN while the pipe is empty.
std::optional<std::string> peek_pipe(int fd, size_t bytes) {
  int copy[2];
  if (pipe2(copy, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
  std::string head;
  for (;;) {
    const ssize_t teed = tee(fd, copy[1], bytes, 0);
    if (teed < 0 && errno == EINTR) continue;
    if (teed < 0 && errno == EAGAIN) {  // nothing written yet: until something is, or the writer ends
      wait_for(fd);
      continue;
    }
    head.assign(static_cast<size_t>(std::max<ssize_t>(teed, 0)), '\0');
    if (teed > 0 && read(copy[0], head.data(), head.size()) != teed) head.clear();
    if (teed <= 0 || head.size() >= bytes || writers_gone(fd)) break;
    usleep(1000);  // fewer bytes than asked: its writer is slow
  }
  close(copy[0]);
  close(copy[1]);
  return head;
}

// A socket's first bytes, looked at with MSG_PEEK, which leaves them in it;
// fewer when the stream ends before them, none when they cannot be looked at
// (a non-blocking socket that holds nothing yet). Waits for them as a read
// would: a peek waits for the first bytes, not for all of them.
std::optional<std::string> peek_socket(int fd, size_t bytes) {
  std::string head(bytes, '\0');
  for (;;) {
    const ssize_t got = recv(fd, head.data(), bytes, MSG_PEEK);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0 || static_cast<size_t>(got) >= bytes || writers_gone(fd)) {
      head.resize(static_cast<size_t>(got));
      return head;
    }
    usleep(1000);  // fewer bytes than asked: its writer is slow
  }
}

// A stream's first bytes, left in it; none when they cannot be looked at.
std::optional<std::string> peek(int fd, size_t bytes) {
  struct stat status {};
  return fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode) ? peek_socket(fd, bytes) : peek_pipe(fd, bytes);
}

// An ID3v2 tag's length in bytes, its header and any footer counted, from its
// first ten ("ID3", the version, the flags, a 28-bit size in the low 7 bits of
// four bytes); 0 when they are not a tag's.
sf_count_t id3v2_length(const unsigned char* header) {
  if (header[0] != 'I' || header[1] != 'D' || header[2] != '3') return 0;
  sf_count_t size = 0;
  for (int i = 6; i < 10; ++i) {
    if ((header[i] & 0x80) != 0) return 0;
    size = size << 7 | header[i];
  }
  return 10 + size + ((header[5] & 0x10) != 0 ? 10 : 0);
}

}  // namespace

bool is_stream(int fd) {
  struct stat status {};
  return fstat(fd, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
}

bool ends_before_first_byte(int fd) {
  if (!is_stream(fd)) return false;
  const std::optional<std::string> head = peek(fd, 1);
  return head && head->empty() && writers_gone(fd);
}

bool writers_gone(int fd) {
  pollfd ended{fd, POLLIN | POLLRDHUP, 0};
  return poll(&ended, 1, 0) == 1 && (ended.revents & (POLLHUP | POLLRDHUP)) != 0;
}

bool PipedInput::reads(int fd) {
  if (!is_stream(fd)) return false;
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) return true;
  const std::string head = peek(fd, marker_bytes).value_or("");
  return std::any_of(std::begin(kept_head_markers), std::end(kept_head_markers),
                     [&](const char* marker) { return head.rfind(marker, 0) == 0; });
}

SNDFILE* PipedInput::open(SF_INFO& info) {
  SF_VIRTUAL_IO io{length, seek, read, nullptr, tell};
  SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, this);
  keeping_ = false;
  let_go_of_head();
  return file;
}

// Once the open is over and its reading has passed them, the kept bytes are
// not read again.
void PipedInput::let_go_of_head() {
  if (keeping_ || head_.empty() || position_ < static_cast<sf_count_t>(head_.size())) return;
  head_.clear();
  head_.shrink_to_fit();
}

// No end is known: the readers read on until the pipe ends.
sf_count_t PipedInput::length(void*) { return std::numeric_limits<sf_count_t>::max(); }

// Within the bytes kept, until they are let go, and past an ID3v2 tag during
// the open, reading and keeping the bytes passed; nowhere else. (Other readers'
// seeks forward, as CAF's past its samples to the chunks after them, fail as on
// any stream: read on, they would keep the whole stream and wait for its end.)
sf_count_t PipedInput::seek(sf_count_t offset, int whence, void* self) {
  PipedInput& pipe = *static_cast<PipedInput*>(self);
  sf_count_t to = whence == SEEK_SET ? offset : -1;
  // A size read from the stream may take a seek past any position (RF64's unsaid one): that one fails.
  if (whence == SEEK_CUR && __builtin_add_overflow(pipe.position_, offset, &to)) to = -1;
  const auto kept = static_cast<sf_count_t>(pipe.head_.size());
  if (to > kept && pipe.skips_tag(to)) return pipe.keep_up_to(to) ? to : -1;
  if (to != pipe.position_ && (to < 0 || to > kept || pipe.position_ > kept)) return -1;
  if (to < pipe.position_ && pipe.keeping_ && pipe.holds_at(to, "fLaC")) pipe.gives_what_has_come_ = true;
  pipe.position_ = to;
  return to;
}

bool PipedInput::holds_at(sf_count_t at, std::string_view bytes) const {
  return at >= 0 && at + static_cast<sf_count_t>(bytes.size()) <= static_cast<sf_count_t>(head_.size()) &&
         std::equal(bytes.begin(), bytes.end(), head_.begin() + at);
}

// Whether a seek to `to` is libsndfile's past an ID3v2 tag at the stream's
// start, or past one that follows such tags, whose header it has read.
bool PipedInput::skips_tag(sf_count_t to) const {
  if (!keeping_) return false;
  for (sf_count_t at = 0; at + 10 <= static_cast<sf_count_t>(head_.size());) {
    const sf_count_t tag = id3v2_length(head_.data() + at);
    if (tag == 0) return false;
    at += tag;
    if (to == at) return true;
  }
  return false;
}

// Reads the stream on until `to` bytes of it are kept, and stands there;
// false when it ends before. In pieces, so that a tag's size that the stream
// does not hold asks for no more memory than the stream gives.
bool PipedInput::keep_up_to(sf_count_t to) {
  unsigned char piece[65536];
  position_ = static_cast<sf_count_t>(head_.size());
  while (position_ < to) {
    if (read_pipe(piece, std::min<sf_count_t>(to - position_, sizeof piece)) == 0) return false;
  }
  return true;
}

// Where a CAF stream's sound data ends, when the kept head holds its chunk's
// header and that gives its size; -1 otherwise. A CAF stream begins "caff",
// its version and flags (8 bytes), then chunks: a 4-byte type, a big-endian
// 64-bit size and that many bytes.
sf_count_t PipedInput::caf_data_end() const {
  const auto kept = static_cast<sf_count_t>(head_.size());
  if (!holds_at(0, "caff")) return -1;
  for (sf_count_t at = 8; at + 12 <= kept;) {
    uint64_t size = 0;
    for (int i = 4; i < 12; ++i) size = size << 8 | head_[static_cast<size_t>(at + i)];
    if (size >= uint64_t{1} << 62) return -1;  // -1: as long as the stream is; or more than any stream holds
    const sf_count_t end = at + 12 + static_cast<sf_count_t>(size);
    if (holds_at(at, "data")) return end;
    at = end;
  }
  return -1;
}

// An RF64 stream begins "RF64", all ones, "WAVE", then a ds64 chunk whose
// first fields are the RIFF and the data sizes, 8 bytes each at 20 and 28. A
// writer that cannot seek back to fill them in (ffmpeg into a pipe) leaves
// both 0, which libsndfile takes for no audio: it is shown them as the largest
// sizes, a length unsaid, and reads the samples to the stream's end. (A whole
// file's RIFF size is never 0.) `out` holds the bytes [from, from + count).
void PipedInput::unsay_rf64_placeholder(unsigned char* out, sf_count_t from, sf_count_t count) const {
  constexpr sf_count_t sizes = 20, sizes_end = 36;
  if (!keeping_ || from >= sizes_end || from + count <= sizes || !holds_at(0, "RF64") || !holds_at(12, "ds64") ||
      static_cast<sf_count_t>(head_.size()) < sizes_end ||
      std::any_of(head_.begin() + sizes, head_.begin() + sizes_end, [](unsigned char b) { return b != 0; }))
    return;
  for (sf_count_t at = std::max(from, sizes); at < std::min(from + count, sizes_end); ++at)
    out[at - from] = (at - sizes) % 8 == 7 ? 0x7F : 0xFF;  // little-endian 2^63 - 1
}

sf_count_t PipedInput::read(void* into, sf_count_t bytes, void* self) {
  PipedInput& pipe = *static_cast<PipedInput*>(self);
  auto* out = static_cast<unsigned char*>(into);
  // During the open a CAF stream ends with its sound data: libsndfile's reader
  // looks for chunks after data it has read whole into its header, and would
  // wait there for the writer to end, though the stream has given all it said.
  if (const sf_count_t data_end = pipe.keeping_ ? pipe.caf_data_end() : -1; data_end >= pipe.position_)
    bytes = std::min(bytes, data_end - pipe.position_);
  const sf_count_t again = std::clamp<sf_count_t>(static_cast<sf_count_t>(pipe.head_.size()) - pipe.position_, 0, bytes);
  if (again > 0) std::copy_n(pipe.head_.begin() + pipe.position_, again, out);
  pipe.position_ += again;
  pipe.let_go_of_head();
  if (again > 0 && pipe.gives_what_has_come_) return again;
  const sf_count_t got = again + pipe.read_pipe(out + again, bytes - again);
  pipe.unsay_rf64_placeholder(out, pipe.position_ - got, got);
  return got;
}

sf_count_t PipedInput::read_pipe(unsigned char* into, sf_count_t bytes) {
  sf_count_t got = 0;
  while (got < bytes && failure_.empty() && !(got > 0 && gives_what_has_come_)) {
    const ssize_t n = ::read(fd_, into + got, static_cast<size_t>(bytes - got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {  // a non-blocking pipe, empty for now
      wait_for(fd_);
      continue;
    }
    if (n < 0) failure_ = std::strerror(errno);
    if (n <= 0) break;
    got += n;
  }
  if (keeping_) head_.insert(head_.end(), into, into + got);
  position_ += got;
  return got;
}

sf_count_t PipedInput::tell(void* self) { return static_cast<PipedInput*>(self)->position_; }
