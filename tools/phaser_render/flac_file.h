// A FLAC output file written by phaser-render's own encoder (flac_output.h)
// through a checked descriptor: stretches of the stream encoded on any thread,
// written in order, the header completed at the end when the file can seek.
#pragma once
#include <cstdint>
#include <string>

#include "checked_output.h"
#include "flac_output.h"

class FlacFile {
 public:
  // Writes through `out`, which the caller closes after close(); `name` is the
  // file as messages show it. Throws ToolError.
  FlacFile(CheckedOutput& out, const std::string& name, const FlacFormat& format, int64_t expected_frames);
  // Frames [first_frame, first_frame + frames) as little-endian bytes; any thread.
  void encode(uint64_t first_frame, const unsigned char* bytes, size_t frames) {
    stream_.encode(first_frame, bytes, frames);
  }
  // Encoding on threads of the file's own from now on: see FlacOutput::use_threads.
  void use_threads(unsigned threads) { stream_.use_threads(threads); }
  void make_md5_now() { stream_.make_md5_now(); }  // see FlacOutput::make_md5_now
  void settle() { stream_.settle(); }  // see FlacOutput::settle
  // Writes what is encoded of the next `frames` frames, in stream order; one thread.
  void write_next(size_t frames);
  // Ends the stream; throws ToolError on any failure.
  void close();

 private:
  class Sink : public FlacByteSink {
   public:
    Sink(CheckedOutput& out, const std::string& name) : out_(out), name_(name), start_(out.position()) {}
    void write(const void* bytes, size_t size) override;
    // `offset` from the stream's first byte, which need not be the output's.
    void write_at(uint64_t offset, const void* bytes, size_t size) override;
    bool can_seek() const override { return out_.seekable(); }

   private:
    [[noreturn]] void fail() const;
    CheckedOutput& out_;
    std::string name_;
    // Where the stream begins: a standard output that is a file may already
    // hold bytes before it, which the completed header must not overwrite.
    const int64_t start_;
  };
  Sink sink_;
  FlacOutput stream_;
  uint64_t written_ = 0;  // frames handed to the writer
};
