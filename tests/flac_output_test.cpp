// The FLAC stream written from stretches encoded on any threads, checked from
// outside: libFLAC's decoder reads it back (samples, STREAMINFO, MD5, each
// frame's number and size), Debian's `flac -t` tests it, and the file is
// compared with the one libsndfile's own FLAC writer makes of the same samples
// in one serial stream. However the stream is cut and in whatever order the
// pieces are encoded, the bytes must be the same.
#include <FLAC/stream_decoder.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "flac_output.h"
#include "scratch_dir.h"

namespace {

class MemorySink : public FlacByteSink {
 public:
  explicit MemorySink(bool seekable) : seekable_(seekable) {}
  void write(const void* bytes, size_t size) override {
    const auto* b = static_cast<const unsigned char*>(bytes);
    data.insert(data.end(), b, b + size);
  }
  void write_at(uint64_t offset, const void* bytes, size_t size) override {
    ASSERT_TRUE(seekable_);
    ASSERT_LE(offset + size, data.size());
    std::memcpy(data.data() + offset, bytes, size);
  }
  bool can_seek() const override { return seekable_; }
  std::vector<unsigned char> data;

 private:
  bool seekable_;
};

// Right-justified samples: noise, a sine, digital silence and full-scale steps
// in turn, so that frames of every kind (verbatim, constant, fixed, LPC) occur.
std::vector<int32_t> test_samples(size_t frames, unsigned channels, unsigned bits, unsigned seed) {
  std::mt19937 random(seed);
  const int32_t top = (1 << (bits - 1)) - 1;
  std::uniform_int_distribution<int32_t> noise(-top - 1, top);
  std::vector<int32_t> samples(frames * channels);
  for (size_t i = 0; i < frames; ++i)
    for (unsigned c = 0; c < channels; ++c) {
      int32_t& s = samples[i * channels + c];
      switch ((i / 9000) % 4) {
        case 0:
          s = noise(random) / 4;
          break;
        case 1:
          s = static_cast<int32_t>(std::lround(top * 0.7 * std::sin(0.01 * static_cast<double>(i) * (c + 1))));
          break;
        case 2:
          s = 0;
          break;
        default:
          s = (i / 50) % 2 ? top : -top - 1;
      }
    }
  return samples;
}

// Samples as the stream takes them: little-endian bytes of bits / 8 each.
std::vector<unsigned char> bytes_of_samples(const std::vector<int32_t>& samples, unsigned bits) {
  std::vector<unsigned char> bytes;
  for (const int32_t sample : samples)
    for (unsigned b = 0; b < bits / 8; ++b) bytes.push_back(static_cast<unsigned char>(static_cast<uint32_t>(sample) >> (8 * b)));
  return bytes;
}

struct Stretch {
  uint64_t first;
  size_t frames;
};

// Cuts `frames` into stretches of lengths drawn from [1, longest].
std::vector<Stretch> cut(size_t frames, size_t longest, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<size_t> length(1, longest);
  std::vector<Stretch> stretches;
  for (size_t at = 0; at < frames;) {
    const size_t n = std::min(frames - at, length(random));
    stretches.push_back({at, n});
    at += n;
  }
  return stretches;
}

// The stream as the serial render writes it: each stretch encoded, then written.
std::vector<unsigned char> encode_in_order(const std::vector<int32_t>& samples, const FlacFormat& format,
                                           const std::vector<Stretch>& stretches, bool seekable,
                                           uint64_t expected) {
  const std::vector<unsigned char> bytes = bytes_of_samples(samples, format.bits);
  const size_t frame_bytes = format.channels * format.bits / 8;
  MemorySink sink(seekable);
  FlacOutput out(sink, format, expected);
  for (const Stretch& s : stretches) {
    out.encode(s.first, bytes.data() + s.first * frame_bytes, s.frames);
    out.write_before(s.first + s.frames);
  }
  out.finish(samples.size() / format.channels);
  return sink.data;
}

// The stream as the parallel render writes it: stretches handed over by four
// threads in shuffled order (and encoded there, or on `own_threads` of the
// stream's own), the writer following behind all that is handed over.
std::vector<unsigned char> encode_shuffled(const std::vector<int32_t>& samples, const FlacFormat& format,
                                           std::vector<Stretch> stretches, bool seekable, uint64_t expected,
                                           unsigned own_threads = 0) {
  const std::vector<Stretch> in_order = stretches;
  std::shuffle(stretches.begin(), stretches.end(), std::mt19937(7));
  const std::vector<unsigned char> bytes = bytes_of_samples(samples, format.bits);
  const size_t frame_bytes = format.channels * format.bits / 8;
  MemorySink sink(seekable);
  FlacOutput out(sink, format, expected);
  out.use_threads(own_threads);
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (size_t i; (i = next++) < stretches.size();)
        out.encode(stretches[i].first, bytes.data() + stretches[i].first * frame_bytes, stretches[i].frames);
    });
  for (std::thread& thread : threads) thread.join();
  if (!in_order.empty()) out.write_before(in_order[in_order.size() / 2].first);
  out.finish(samples.size() / format.channels);
  return sink.data;
}

// What libFLAC's decoder finds in a stream.
struct Decoded {
  bool ok = false, md5_ok = false;
  FLAC__StreamMetadata_StreamInfo info{};
  std::vector<int32_t> samples;           // interleaved
  std::vector<uint64_t> frame_positions;  // byte offset of each frame
  std::vector<uint64_t> frame_first_sample;
};

Decoded decode(const std::vector<unsigned char>& bytes) {
  struct Reader {
    const std::vector<unsigned char>& bytes;
    size_t at = 0;
    Decoded result;
  } reader{bytes, 0, {}};
  FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
  FLAC__stream_decoder_set_md5_checking(decoder, true);
  const auto read = [](const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* size, void* client) {
    Reader& r = *static_cast<Reader*>(client);
    *size = std::min(*size, r.bytes.size() - r.at);
    std::memcpy(buffer, r.bytes.data() + r.at, *size);
    r.at += *size;
    return *size == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
  };
  const auto write = [](const FLAC__StreamDecoder* d, const FLAC__Frame* frame, const FLAC__int32* const channels[],
                        void* client) {
    Reader& r = *static_cast<Reader*>(client);
    uint64_t position = 0;
    FLAC__stream_decoder_get_decode_position(d, &position);  // just past this frame
    r.result.frame_positions.push_back(position);
    r.result.frame_first_sample.push_back(frame->header.number.sample_number);
    for (uint32_t i = 0; i < frame->header.blocksize; ++i)
      for (uint32_t c = 0; c < frame->header.channels; ++c) r.result.samples.push_back(channels[c][i]);
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  };
  const auto metadata = [](const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void* client) {
    Reader& r = *static_cast<Reader*>(client);
    if (block->type == FLAC__METADATA_TYPE_STREAMINFO) r.result.info = block->data.stream_info;
  };
  const auto error = [](const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* client) {
    static_cast<Reader*>(client)->result.ok = false;
  };
  const auto tell = [](const FLAC__StreamDecoder*, FLAC__uint64* offset, void* client) {
    *offset = static_cast<Reader*>(client)->at;
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
  };
  FLAC__stream_decoder_init_stream(decoder, read, nullptr, tell, nullptr, nullptr, write, metadata, error, &reader);
  reader.result.ok = true;
  const bool processed = FLAC__stream_decoder_process_until_end_of_stream(decoder);
  reader.result.ok = reader.result.ok && processed;
  reader.result.md5_ok = FLAC__stream_decoder_finish(decoder);
  FLAC__stream_decoder_delete(decoder);
  // Each frame's position was taken after it: shift them to where each begins,
  // the first after the last metadata block (each: a byte of flag and type,
  // three of length).
  Decoded& d = reader.result;
  if (!d.frame_positions.empty()) {
    d.frame_positions.pop_back();
    size_t header = 4;
    for (bool last = false; !last && header + 4 <= bytes.size(); header += 4 + (size_t{bytes[header + 1]} << 16 |
                                                                               size_t{bytes[header + 2]} << 8 |
                                                                               bytes[header + 3]))
      last = bytes[header] & 0x80;
    d.frame_positions.insert(d.frame_positions.begin(), header);
  }
  return reader.result;
}

class FlacOutputTest : public ScratchDirTest {
 protected:
  FlacOutputTest() : ScratchDirTest("flac_output_") {}
};

struct Shape {
  unsigned channels, bits, rate;
  size_t frames;
};

// Frames at any cut, by any threads, are the frames of one serial stream; it
// reads back exactly, with its STREAMINFO and MD5 right.
TEST_F(FlacOutputTest, AnyCuttingGivesOneStreamThatDecodesExactly) {
  const Shape shapes[] = {
      {2, 16, 44100, 250000},  // a short last block
      {1, 24, 48000, 3 * 4096},  // whole blocks only
      {2, 24, 96000, 1000},    // less than a block
      {1, 8, 8000, 90001},     // 8 bits
      {2, 16, 44100, 0},       // nothing
      {1, 16, 8, 100000},      // at 8 Hz
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(std::to_string(shape.channels) + " channels, " + std::to_string(shape.bits) + " bits, " +
                 std::to_string(shape.frames) + " frames");
    const FlacFormat format{shape.rate, shape.channels, shape.bits};
    const std::vector<int32_t> samples = test_samples(shape.frames, shape.channels, shape.bits, shape.frames);
    const std::vector<unsigned char> whole = encode_in_order(samples, format, {{0, shape.frames}}, true, shape.frames);
    EXPECT_TRUE(encode_in_order(samples, format, cut(shape.frames, 20000, 1), true, shape.frames) == whole);
    EXPECT_TRUE(encode_shuffled(samples, format, cut(shape.frames, 9000, 2), true, shape.frames) == whole);
    EXPECT_TRUE(encode_shuffled(samples, format, cut(shape.frames, 700, 3), true, shape.frames) == whole);
    EXPECT_TRUE(encode_shuffled(samples, format, cut(shape.frames, 9000, 4), true, shape.frames, 3) == whole);
    // Stretches of many blocks, which the stream's own threads take a few blocks at a time.
    EXPECT_TRUE(encode_shuffled(samples, format, cut(shape.frames, 100000, 5), true, shape.frames, 3) == whole);

    const Decoded d = decode(whole);
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(d.md5_ok);
    EXPECT_TRUE(d.samples == samples);
    for (size_t i = 0; i < d.frame_first_sample.size(); ++i) ASSERT_EQ(d.frame_first_sample[i], i * 4096);
    EXPECT_EQ(d.info.total_samples, shape.frames);
    EXPECT_EQ(d.info.sample_rate, shape.rate);
    EXPECT_EQ(d.info.min_blocksize, 4096u);
    EXPECT_EQ(d.info.max_blocksize, 4096u);
    if (shape.frames > 0) {
      std::vector<uint64_t> sizes;
      for (size_t i = 0; i < d.frame_positions.size(); ++i)
        sizes.push_back((i + 1 < d.frame_positions.size() ? d.frame_positions[i + 1] : whole.size()) -
                        d.frame_positions[i]);
      EXPECT_EQ(d.info.min_framesize, *std::min_element(sizes.begin(), sizes.end()));
      EXPECT_EQ(d.info.max_framesize, *std::max_element(sizes.begin(), sizes.end()));
      bool md5_set = false;
      for (unsigned char byte : d.info.md5sum) md5_set = md5_set || byte != 0;
      EXPECT_TRUE(md5_set);
    }
  }
}

// An encoding kept open from run to run, fed runs from anywhere in the stream,
// gives each block the frame one encoding of the whole stream gives it; the
// frame of the last block fed comes out only with the next feed or the close.
TEST_F(FlacOutputTest, AnEncodingKeptOpenGivesEachBlockItsFrameOfTheWholeStream) {
  const FlacFormat format{44100, 2, 16};
  const size_t block = FlacEncoding::block_frames, blocks = 24;
  const std::vector<unsigned char> bytes = bytes_of_samples(test_samples(blocks * block, 2, 16, 9), 16);
  const size_t frame_bytes = 4;
  FlacFrameEncoder encoder(format);
  FlacFrames whole;
  encoder.encode(0, bytes.data(), blocks * block, whole);
  ASSERT_EQ(whole.sizes.size(), blocks);
  std::vector<size_t> starts = {0};
  for (const uint32_t size : whole.sizes) starts.push_back(starts.back() + size);

  struct Run {
    size_t first, count;
  };
  const Run runs[] = {{5, 3}, {0, 1}, {12, 4}, {3, 2}, {23, 1}, {8, 4}, {1, 2}, {16, 7}};
  FlacFrames open;
  std::vector<size_t> order;  // the blocks in the order they were fed
  for (const Run& run : runs) {
    encoder.feed_open(bytes.data() + run.first * block * frame_bytes, run.count * block);
    for (size_t b = run.first; b < run.first + run.count; ++b) order.push_back(b);
    EXPECT_EQ(open.sizes.size() + encoder.frames_out(), order.size() - 1);
    const size_t n = encoder.frames_out();
    encoder.take(n, 0, open);  // numbered apart below
  }
  encoder.close();
  ASSERT_EQ(encoder.frames_out(), 1u);
  encoder.take(1, 0, open);
  ASSERT_EQ(open.sizes.size(), blocks);

  // Each frame renumbered to its block is the whole stream's frame of that block.
  size_t at = 0;
  for (size_t i = 0; i < blocks; ++i) {
    std::vector<unsigned char> numbered;
    append_renumbered_frame(open.bytes.data() + at, open.sizes[i], order[i], numbered);
    at += open.sizes[i];
    const auto expected = whole.bytes.begin() + static_cast<std::ptrdiff_t>(starts[order[i]]);
    EXPECT_TRUE(std::equal(numbered.begin(), numbered.end(), expected,
                           expected + whole.sizes[order[i]]))
        << "block " << order[i];
  }
}

// Into a pipe the header is written once, before the frames: the length as
// told (unknown, 0, where it does not fit), sizes and MD5 unknown; the frames
// are the same.
TEST_F(FlacOutputTest, IntoAPipeTheHeaderSaysWhatWasKnownAtTheStart) {
  const FlacFormat format{44100, 2, 16};
  const size_t frames = 100000;
  const std::vector<int32_t> samples = test_samples(frames, 2, 16, 5);
  const std::vector<unsigned char> seekable = encode_in_order(samples, format, {{0, frames}}, true, frames);
  const struct {
    uint64_t told, said;
  } lengths[] = {{frames, frames}, {0, 0}, {uint64_t{1} << 36, 0}};
  for (const auto& [told, said] : lengths) {
    const std::vector<unsigned char> piped = encode_shuffled(samples, format, cut(frames, 5000, 4), false, told);
    const Decoded d = decode(piped);
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(d.samples == samples);
    EXPECT_EQ(d.info.total_samples, said);
    EXPECT_EQ(d.info.min_framesize, 0u);
    const size_t after_streaminfo = 4 + 4 + 34;
    EXPECT_TRUE(std::equal(piped.begin() + after_streaminfo, piped.end(), seekable.begin() + after_streaminfo,
                           seekable.end()));
  }
}

// Debian's flac tests the file (its MD5 included) and libsndfile reads it back;
// it is byte for byte the file libsndfile's own FLAC writer makes at its default
// level, which encodes the whole stream at once: no frame depends on how the
// stream was cut, the compression is the same, and a front end that writes FLAC
// through libsndfile gives the same file.
TEST_F(FlacOutputTest, ReadByFlacAndLibsndfileAndTheFileLibsndfileWrites) {
  if (std::system("flac --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "Debian's flac is not installed";
  const FlacFormat format{44100, 2, 16};
  const size_t frames = 300000;
  const std::vector<int32_t> samples = test_samples(frames, 2, 16, 6);
  const std::vector<unsigned char> ours = encode_shuffled(samples, format, cut(frames, 30000, 8), true,
                                                          frames);
  const std::string ours_path = path("ours.flac"), theirs_path = path("theirs.flac");
  std::ofstream(ours_path, std::ios::binary).write(reinterpret_cast<const char*>(ours.data()),
                                                   static_cast<std::streamsize>(ours.size()));
  EXPECT_EQ(std::system(("flac -s -t '" + ours_path + "'").c_str()), 0);

  SF_INFO info{};
  SNDFILE* in = sf_open(ours_path.c_str(), SFM_READ, &info);
  ASSERT_NE(in, nullptr) << sf_strerror(nullptr);
  std::vector<short> read(samples.size() + 2);
  EXPECT_EQ(sf_read_short(in, read.data(), static_cast<sf_count_t>(read.size())),
            static_cast<sf_count_t>(samples.size()));
  sf_close(in);
  EXPECT_TRUE(std::equal(samples.begin(), samples.end(), read.begin()));

  std::vector<short> shorts(samples.begin(), samples.end());
  info = {};
  info.samplerate = 44100;
  info.channels = 2;
  info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  SNDFILE* out = sf_open(theirs_path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(out, nullptr) << sf_strerror(nullptr);
  ASSERT_EQ(sf_write_short(out, shorts.data(), static_cast<sf_count_t>(shorts.size())),
            static_cast<sf_count_t>(shorts.size()));
  sf_close(out);
  EXPECT_TRUE(bytes_of(theirs_path) == bytes_of(ours_path));
}

}  // namespace
