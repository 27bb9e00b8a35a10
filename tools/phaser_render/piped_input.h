// FLAC, CAF and RF64 read by libsndfile from a pipe or a socket. libsndfile
// reads an input's first bytes to tell its type, and the readers of these then
// seek back into the header, which a stream cannot: libFLAC begins after the
// marker and loses sync, CAF's reader gives no frames at all, and RF64's,
// which reads on past its data chunk's header for more chunks, begins the
// samples 8 bytes late. Here libsndfile
// reads the stream through virtual I/O that keeps the bytes read while the
// file is opened, so that seeking back among them works (and forward past an
// ID3v2 tag, whose bytes are read and kept); after the open they
// are let go and the stream is read straight on, as libsndfile reads any. The
// samples are libsndfile's own, as from the same file.
//
// The stream is read as it is, also when another process made it
// non-blocking: an empty one is waited for, not taken for a failure. (A
// non-blocking standard input is given a description of its own first where it
// can be: InputFile.)
#pragma once
#include <sndfile.h>

#include <string>
#include <string_view>
#include <vector>

// Whether `fd` is a pipe or a socket.
bool is_stream(int fd);
// Whether a pipe or a socket ends before its first byte: its writers went
// without writing. Waits for that byte as a read would, and leaves it there.
bool ends_before_first_byte(int fd);

// Whether a pipe's or a socket's writers have all gone, so that a read that
// finds it empty is its end; looked at without waiting or reading.
bool writers_gone(int fd);

class PipedInput {
 public:
  // Whether libsndfile is to read `fd` through this: a pipe or a socket that
  // begins with FLAC's, CAF's or RF64's marker, or with an ID3v2 tag (FLAC taggers
  // write one), looked at without taking any bytes out of it (so that another
  // reader still finds them all); or one that another process left
  // non-blocking, where libsndfile takes a read that finds it empty for a
  // failure.
  static bool reads(int fd);

  explicit PipedInput(int fd) : fd_(fd) {}
  PipedInput(const PipedInput&) = delete;
  PipedInput& operator=(const PipedInput&) = delete;

  // As sf_open_fd in SFM_READ; the file must be closed before this goes.
  SNDFILE* open(SF_INFO& info);
  // The system's reason when reading the pipe failed (libsndfile saw only an
  // end), empty when it did not.
  const std::string& failure() const { return failure_; }

 private:
  static sf_count_t length(void* self);
  static sf_count_t seek(sf_count_t offset, int whence, void* self);
  static sf_count_t read(void* into, sf_count_t bytes, void* self);
  static sf_count_t tell(void* self);
  sf_count_t read_pipe(unsigned char* into, sf_count_t bytes);
  bool skips_tag(sf_count_t to) const;
  bool holds_at(sf_count_t at, std::string_view bytes) const;  // whether the kept head holds `bytes` there
  sf_count_t caf_data_end() const;
  void unsay_rf64_placeholder(unsigned char* out, sf_count_t from, sf_count_t count) const;
  bool keep_up_to(sf_count_t to);
  void let_go_of_head();

  int fd_;
  std::vector<unsigned char> head_;  // the stream's first bytes, kept during the open
  bool keeping_ = true;
  // Whether a read gives what has come, waiting only for its first byte,
  // rather than all it asks: libFLAC's reads, from libsndfile's seek back to
  // the FLAC marker on (libFLAC takes a short read as a read). Its last read
  // asks for more than follows the last frame, and would wait for the writer
  // to end though the stream has given all it promised.
  bool gives_what_has_come_ = false;
  sf_count_t position_ = 0;
  std::string failure_;
};
