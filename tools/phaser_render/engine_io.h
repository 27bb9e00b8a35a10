// phaser-render's files as the render engine's source and sink.
#pragma once
#include <memory>

#include "audio_io.h"
#include "mapped_samples.h"
#include "parallel_input.h"
#include "render.h"
#include "render/exact_render.h"
#include "sample_streams.h"
#include "spare_pool.h"

// An input for the engine: the file's own sample bytes where they are plain PCM
// or float (decoded by the workers; mapped into memory from a regular file, so
// that they decode straight from the page cache, else read in order), its
// integers where libsndfile gives them exactly (mapped by the workers),
// otherwise the source's values, read as the serial render reads them.
class FileRenderSource : public RenderSource {
 public:
  // `file`: the source's file, when the source scales its samples; or nullptr.
  // A file that decodes apart (FLAC) is decoded by `decoders` threads at once.
  FileRenderSource(SampleSource& source, InputFile* file, unsigned decoders);
  int channels() const override { return source_.channels(); }
  int64_t frames() const override { return source_.frames(); }
  PcmLayout layout() const override { return layout_; }
  size_t read(void* into, size_t frames) override;
  const void* in_memory() const override { return mapped_ ? mapped_->bytes() : nullptr; }
  bool mapped() const { return mapped_ != nullptr; }  // its samples decoded straight from the mapped file
  // The frames before `frame` are needed no more (every segment before the one
  // that starts there is final): their mapped pages may go. Any thread.
  void release_before(uint64_t frame) {
    if (mapped_) mapped_->release_before(frame * layout_.frame_bytes(channels()));
  }
  // After the render: throws ToolError when the file was cut short while its
  // mapped samples were read (those past the cut were taken as zeros).
  void check_whole() const;

 private:
  enum class Path { FileBytes, FileIntegers, Source };
  SampleSource& source_;
  InputFile* file_;
  Path path_ = Path::Source;
  PcmLayout layout_ = native_values;
  std::unique_ptr<ParallelFileReader> decoders_;  // the file's integers, when it decodes apart
  std::unique_ptr<MappedSamples> mapped_;         // the file's sample bytes, when they map
};

// The engine's output into a file: each segment converted on a worker, written in order.
// A segment's converted block is taken from the sink's spare ones when it is
// finished and given back once written, so that only the blocks between the two
// take memory, not one for every segment of the window (ten minutes of WAV: at
// most 55 of 108, the rest of their pages never touched).
class FileRenderSink : public RenderSink {
 public:
  // `input`, when given, lets go of its samples behind the final segments.
  FileRenderSink(FileSink& sink, Progress& progress, FileRenderSource* input = nullptr)
      : sink_(sink), progress_(progress), input_(input) {}
  ~FileRenderSink() override { sink_.settle(); }  // the file's encoder threads are done with the spare blocks
  // Whole FLAC blocks per segment: none is left to encode across a cut.
  uint32_t frame_multiple() const override { return sink_.block_frames(); }
  std::unique_ptr<SinkSlot> make_slot() override;
  bool writes_values() const override { return false; }  // the block holds what is written
  // On a worker: converts the segment for the file into its slot (FileSink::convert
  // is safe on several threads at once; it changes nothing of the sink).
  void finish(const SegmentOutput& segment, SinkSlot* slot) override;
  // On the writer thread, in order: writes the converted block, moves the progress bar on.
  void write(const SegmentOutput& segment, SinkSlot* slot) override;

 private:
  std::unique_ptr<SinkBlock> take_block();
  FileSink& sink_;
  Progress& progress_;
  FileRenderSource* input_;
  SparePool<SinkBlock> spare_blocks_;  // written, for later segments
};
