#include "engine_io.h"

FileRenderSource::FileRenderSource(SampleSource& source, InputFile* file, unsigned decoders)
    : source_(source), file_(file) {
  if (file_ == nullptr) return;
  const RawSampleLayout raw = file_->raw_layout();
  if (raw.bytes != 0) {
    path_ = Path::FileBytes;
    layout_ = {.kind = raw.is_float ? PcmLayout::Kind::Float : PcmLayout::Kind::Integer,
               .bytes = raw.bytes,
               .big_endian = raw.big_endian};
    if (const std::optional<uint64_t> offset = file_->samples_offset())
      mapped_ = MappedSamples::map(file_->descriptor(), *offset,
                                   static_cast<uint64_t>(file_->frames()) * layout_.frame_bytes(file_->channels()));
  } else if (file_->is_integer_pcm()) {
    path_ = Path::FileIntegers;
    layout_ = native_full_range;
    if (file_->decodes_apart() && decoders > 1) {
      decoders_ = std::make_unique<ParallelFileReader>(file_->opened_name(), *file_, decoders);
      // 16-bit samples kept as they are: half the memory in the engine's window.
      if (decoders_->sample_bytes() == 2) layout_ = {.kind = PcmLayout::Kind::Integer, .bytes = 2};
    }
  }
}

void FileRenderSource::check_whole() const {
  if (mapped_ && mapped_->cut_short())
    throw file_->cut_short();
}

size_t FileRenderSource::read(void* into, size_t frames) {
  switch (path_) {
    case Path::FileBytes:
      return file_->read_raw(into, frames);
    case Path::FileIntegers:
      if (decoders_) return decoders_->read(into, frames);
      return file_->read(static_cast<int32_t*>(into), frames);
    case Path::Source:
      break;
  }
  return source_.read(static_cast<int32_t*>(into), frames);
}

namespace {
// A segment's converted block, from its finish to its write. The engine frees
// the slot when the render ends, also when a failure stops it before the block
// is written; the file's encoder threads may then still be reading its bytes,
// and are waited for.
struct BlockSlot : SinkSlot {
  explicit BlockSlot(const FileSink& sink) : sink(sink) {}
  ~BlockSlot() override { sink.settle(); }
  const FileSink& sink;
  std::unique_ptr<SinkBlock> block;
};
}  // namespace

std::unique_ptr<SinkSlot> FileRenderSink::make_slot() { return std::make_unique<BlockSlot>(sink_); }

std::unique_ptr<SinkBlock> FileRenderSink::take_block() {
  if (std::unique_ptr<SinkBlock> block = spare_blocks_.take_spare()) return block;
  return std::make_unique<SinkBlock>();
}

void FileRenderSink::finish(const SegmentOutput& segment, SinkSlot* slot) {
  // Once the last segment is final no run reads the input: all of it may go
  // then, beside the writer's last writes, not at the unmapping after them.
  const uint64_t end = segment.first_frame + segment.frames;
  if (input_) input_->release_before(end >= static_cast<uint64_t>(input_->frames()) ? end : segment.first_frame);
  std::unique_ptr<SinkBlock>& block = static_cast<BlockSlot*>(slot)->block;
  block = take_block();
  sink_.convert(segment.values, segment.frames, *block, true, segment.first_frame);
}

void FileRenderSink::write(const SegmentOutput& segment, SinkSlot* slot) {
  std::unique_ptr<SinkBlock>& block = static_cast<BlockSlot*>(slot)->block;
  sink_.write(*block, segment.frames);
  progress_.update(segment.first_frame + segment.frames);
  spare_blocks_.give_back(std::move(block));
}
