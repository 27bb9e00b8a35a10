#include "sndfile_sink.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {
SndfileSink& sink_of(void* self) { return *static_cast<SndfileSink*>(self); }

// Where the timestamp of the PEAK chunk lies in a RIFF or RF64 header (after the
// chunk's name, size and version), or 0 when the header holds none.
size_t peak_timestamp_at(const unsigned char* header, size_t size) {
  if (size < 12 || (std::memcmp(header, "RIFF", 4) != 0 && std::memcmp(header, "RF64", 4) != 0)) return 0;
  for (size_t at = 12; at + 8 <= size;) {
    if (std::memcmp(header + at, "data", 4) == 0) return 0;
    if (std::memcmp(header + at, "PEAK", 4) == 0) return at + 16 <= size ? at + 12 : 0;
    const uint32_t length = header[at + 4] | header[at + 5] << 8 | header[at + 6] << 16 | uint32_t{header[at + 7]} << 24;
    at += 8 + size_t{length} + (length & 1);
  }
  return 0;
}
}  // namespace

SNDFILE* SndfileSink::open(SF_INFO& info) {
  SF_VIRTUAL_IO io{&SndfileSink::length, &SndfileSink::seek, &SndfileSink::read, &SndfileSink::write,
                   &SndfileSink::tell};
  if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG)
    ogg_.emplace([this](const unsigned char* bytes, size_t size) { out_.write(bytes, size); });
  return sf_open_virtual(&io, SFM_WRITE, &info, this);
}

void SndfileSink::flush() {
  if (ogg_) ogg_->flush();
}

void SndfileSink::drop_beyond_position() {
  if (position_ >= end_) return;
  out_.truncate(base_ + position_);
  end_ = position_;
}

sf_count_t SndfileSink::length(void* self) { return sink_of(self).end_; }

sf_count_t SndfileSink::seek(sf_count_t offset, int whence, void* self) {
  SndfileSink& sink = sink_of(self);
  const int64_t to = whence == SEEK_SET ? offset : whence == SEEK_CUR ? sink.position_ + offset : sink.end_ + offset;
  if (to < 0) return -1;
  if (to == sink.position_) return to;
  sink.flush();
  if (sink.out_.seekable()) sink.out_.seek(sink.base_ + to);  // a failure is kept, as for writes
  sink.position_ = to;
  return to;
}

// Nothing written is read back: libsndfile reads only files it opens for reading.
sf_count_t SndfileSink::read(void*, sf_count_t, void*) { return 0; }

sf_count_t SndfileSink::write(const void* bytes, sf_count_t size, void* self) {
  SndfileSink& sink = sink_of(self);
  if (!sink.out_.seekable() && sink.position_ != sink.end_) {
    sink.position_ += size;  // a header rewritten on a stream: left out
    return size;
  }
  std::vector<unsigned char> header;  // libsndfile writes each header whole, at the start
  if (sink.timeless_peaks_ && sink.position_ == 0) {
    header.assign(static_cast<const unsigned char*>(bytes), static_cast<const unsigned char*>(bytes) + size);
    if (const size_t at = peak_timestamp_at(header.data(), header.size()); at != 0)
      std::fill_n(header.begin() + static_cast<std::ptrdiff_t>(at), 4, 0);
    bytes = header.data();
  }
  // libsndfile is told that every write went through: a failure is kept by the
  // output, which the caller asks after each call. So the encoders always close
  // down by their ordinary path (on the failing one, libsndfile's Ogg Vorbis
  // writer leaks its encoder and may print a bogus error number on stdout).
  if (sink.ogg_)
    sink.ogg_->write(bytes, static_cast<size_t>(size));
  else
    sink.out_.write(bytes, static_cast<size_t>(size));
  sink.position_ += size;
  sink.end_ = std::max(sink.end_, sink.position_);
  return size;
}

sf_count_t SndfileSink::tell(void* self) { return sink_of(self).position_; }
