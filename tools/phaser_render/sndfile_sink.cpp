#include "sndfile_sink.h"

#include <algorithm>
#include <cstdio>

namespace {
SndfileSink& sink_of(void* self) { return *static_cast<SndfileSink*>(self); }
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
