// libsndfile writing through a CheckedOutput by its virtual I/O, so that every
// write libsndfile or its encoders make, the final flush at sf_close included, is
// seen and a failed one kept. libsndfile is never told of a failure: the caller
// asks the CheckedOutput after each libsndfile call.
//
// On a stream (a pipe, a terminal) libsndfile still believes it may seek: the
// header it rewrites at sf_close, with the lengths found at the end, cannot go
// back to the stream's start. Such a rewrite is left out, as a pipe writer does,
// and the stream keeps the header written first. That is right only for types
// whose first header stands for a stream of unknown length (see
// writable_to_stream); the caller refuses the others.
#pragma once
#include <sndfile.h>

#include <cstdint>
#include <optional>

#include "checked_output.h"
#include "ogg_serial.h"

class SndfileSink {
 public:
  // Positions count from where `out` is now: what stands before it (standard
  // output a shell has written into) is not touched.
  explicit SndfileSink(CheckedOutput& out) : out_(out), base_(out.position()) {}
  // sf_open_virtual on this sink; nullptr with sf_strerror(nullptr) set on failure.
  // Ogg pages get one fixed serial number (see OggSerial).
  SNDFILE* open(SF_INFO& info);
  // Passes on what is held back; call after sf_close.
  void flush();
  // Headers written from now on carry a timestamp of 0 in their PEAK chunk (RIFF
  // and RF64 layout), the peaks kept: libsndfile puts the second of writing
  // there, and writes the chunk into RF64 float files whatever it is told, so
  // that two renders of one input would differ.
  void zero_peak_timestamps() { timeless_peaks_ = true; }
  // libsndfile has rewritten its header shorter before any audio (AIFF's, once
  // told to leave out the PEAK chunk it began with) and stands where the audio
  // begins: the first header's rest, which lies beyond, is no part of the file.
  // Left there, an output of less audio than those bytes would end in them.
  void drop_beyond_position();
  CheckedOutput& output() { return out_; }

 private:
  static sf_count_t length(void* self);
  static sf_count_t seek(sf_count_t offset, int whence, void* self);
  static sf_count_t read(void* bytes, sf_count_t size, void* self);
  static sf_count_t write(const void* bytes, sf_count_t size, void* self);
  static sf_count_t tell(void* self);
  CheckedOutput& out_;
  std::optional<OggSerial> ogg_;
  int64_t base_;          // where libsndfile's position 0 lies in the output
  int64_t position_ = 0;  // where libsndfile believes it is; short of a stream's end only while it rewrites a header
  int64_t end_ = 0;       // one past the last byte taken
  bool timeless_peaks_ = false;
};
