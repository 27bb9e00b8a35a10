/*
 * Passes the encoder's bytes to the checked output, turning a short write or failed seek into a
 * ToolError; written_ marks how far the stream may be written.
 */
#include "flac_file.h"

#include "temp_output.h"

FlacFile::FlacFile(CheckedOutput& out, const std::string& name, const FlacFormat& format, int64_t expected_frames)
    : sink_(out, name), stream_(sink_, format, expected_frames > 0 ? static_cast<uint64_t>(expected_frames) : 0) {}

void FlacFile::write_next(size_t frames) {
  written_ += frames;
  stream_.write_before(written_);
}

void FlacFile::close() { stream_.finish(written_); }

void FlacFile::Sink::fail() const { throw ToolError("cannot write " + name_ + ": " + out_.reason()); }

void FlacFile::Sink::write(const void* bytes, size_t size) {
  if (out_.write(bytes, size) != size) fail();
}

void FlacFile::Sink::write_at(uint64_t offset, const void* bytes, size_t size) {
  const int64_t end = out_.position();
  // Returns to the old position afterwards, because write() carries on from wherever the output
  // stands.
  if (!out_.seek(start_ + static_cast<int64_t>(offset)) || out_.write(bytes, size) != size || !out_.seek(end)) fail();
}
