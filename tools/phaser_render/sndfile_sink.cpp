#include "sndfile_sink.h"

#include <cerrno>
#include <cstdio>

namespace {
SndfileSink& sink_of(void* self) { return *static_cast<SndfileSink*>(self); }
}  // namespace

SNDFILE* SndfileSink::open(SF_INFO& info) {
  SF_VIRTUAL_IO io{&SndfileSink::length, &SndfileSink::seek, &SndfileSink::read, &SndfileSink::write,
                   &SndfileSink::tell};
  return sf_open_virtual(&io, SFM_WRITE, &info, this);
}

sf_count_t SndfileSink::length(void* self) { return sink_of(self).out_.end(); }

sf_count_t SndfileSink::seek(sf_count_t offset, int whence, void* self) {
  SndfileSink& sink = sink_of(self);
  const int64_t to = whence == SEEK_SET   ? offset
                     : whence == SEEK_CUR ? sink.position_ + offset
                                          : sink.out_.end() + offset;
  if (to < 0) return -1;
  if (sink.out_.seekable() && !sink.out_.seek(to)) return -1;
  sink.position_ = to;
  return to;
}

// Nothing written is read back: libsndfile reads only files it opens for reading.
sf_count_t SndfileSink::read(void*, sf_count_t, void*) { return 0; }

sf_count_t SndfileSink::write(const void* bytes, sf_count_t size, void* self) {
  SndfileSink& sink = sink_of(self);
  if (!sink.out_.seekable() && sink.position_ != sink.out_.end()) {
    sink.position_ += size;  // a header rewritten on a stream: left out
    return size;
  }
  const size_t written = sink.out_.write(bytes, static_cast<size_t>(size));
  sink.position_ += static_cast<sf_count_t>(written);
  return static_cast<sf_count_t>(written);
}

sf_count_t SndfileSink::tell(void* self) { return sink_of(self).position_; }
