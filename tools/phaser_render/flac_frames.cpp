#include "flac_frames.h"

#include <FLAC/format.h>
#include <FLAC/stream_encoder.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>

#include "temp_output.h"

#ifdef PHASER_FLAC_CAN_SKIP_MD5
// Exported by libFLAC, though its public headers leave it out; the build
// checks that it links.
extern "C" FLAC_API FLAC__bool FLAC__stream_encoder_set_do_md5(FLAC__StreamEncoder* encoder, FLAC__bool value);
#endif

namespace {

template <typename Crc, unsigned width, unsigned polynomial>
constexpr std::array<Crc, 256> crc_table() {
  std::array<Crc, 256> table{};
  constexpr unsigned top = 1u << (width - 1);
  for (unsigned byte = 0; byte < 256; ++byte) {
    unsigned crc = byte << (width - 8);
    for (int bit = 0; bit < 8; ++bit) crc = (crc & top) ? (crc << 1) ^ polynomial : crc << 1;
    table[byte] = static_cast<Crc>(crc);
  }
  return table;
}
constexpr std::array<uint8_t, 256> crc8_table = crc_table<uint8_t, 8, 0x07>();
constexpr std::array<uint16_t, 256> crc16_table = crc_table<uint16_t, 16, 0x8005>();

// The frame number's length in FLAC's UTF-8-like code, from its first byte.
size_t coded_number_length(unsigned char first) {
  size_t ones = 0;
  while (ones < 8 && (first & (0x80u >> ones))) ++ones;
  if (ones == 1 || ones == 8) return 0;  // a continuation byte, or no code at all
  return ones == 0 ? 1 : ones;
}

void append_coded_number(uint64_t number, std::vector<unsigned char>& out) {
  if (number < 0x80) {
    out.push_back(static_cast<unsigned char>(number));
    return;
  }
  // Each continuation byte holds 6 bits; the first byte holds 7 - length bits.
  size_t length = 2;
  while (length < 7 && number >= (uint64_t{1} << (5 * length + 1))) ++length;
  const unsigned lead = (0xFF00u >> length) & 0xFF;
  out.push_back(static_cast<unsigned char>(lead | (number >> (6 * (length - 1)))));
  for (size_t i = length - 1; i-- > 0;) out.push_back(static_cast<unsigned char>(0x80 | ((number >> (6 * i)) & 0x3F)));
}

// Products modulo the CRC-16 polynomial (x^16 + x^15 + x^2 + 1), over GF(2).
uint16_t crc16_multiply(uint16_t a, uint16_t b) {
  uint16_t product = 0;
  for (int bit = 15; bit >= 0; --bit) {
    product = static_cast<uint16_t>((product & 0x8000) ? (product << 1) ^ 0x8005 : product << 1);
    if ((b >> bit) & 1) product ^= a;
  }
  return product;
}

// The CRC-16 of a message followed by `bytes` more bytes, from the message's CRC
// and the CRC of those bytes alone: the CRC is linear, crc(A B) = crc(A) x^(8|B|) + crc(B).
uint16_t crc16_shifted(uint16_t crc, size_t bytes) {
  uint16_t power = 0x0100;  // x^8, raised to x^(8 bytes) by squaring
  for (; bytes != 0; bytes >>= 1, power = crc16_multiply(power, power))
    if (bytes & 1) crc = crc16_multiply(crc, power);
  return crc;
}

}  // namespace

uint8_t flac_crc8(const unsigned char* bytes, size_t size) {
  uint8_t crc = 0;
  for (size_t i = 0; i < size; ++i) crc = crc8_table[crc ^ bytes[i]];
  return crc;
}

uint16_t flac_crc16(const unsigned char* bytes, size_t size) {
  uint16_t crc = 0;
  for (size_t i = 0; i < size; ++i) crc = static_cast<uint16_t>((crc << 8) ^ crc16_table[(crc >> 8) ^ bytes[i]]);
  return crc;
}

void append_renumbered_frame(const unsigned char* frame, size_t size, uint64_t number, std::vector<unsigned char>& out) {
  const auto fail = [] { throw std::logic_error("libFLAC wrote something other than a fixed-block-size frame"); };
  // sync code and fixed block size, block size and rate codes, channels and bits, then the number
  if (size < 8 || frame[0] != 0xFF || frame[1] != 0xF8) fail();
  const size_t number_length = coded_number_length(frame[4]);
  const unsigned size_code = frame[2] >> 4, rate_code = frame[2] & 0xF;
  const size_t extra = (size_code == 6 ? 1 : size_code == 7 ? 2 : 0) + (rate_code == 12 ? 1 : rate_code >= 13 ? 2 : 0);
  const size_t header = 4 + number_length + extra;  // without its CRC-8
  if (number_length == 0 || size < header + 3 || flac_crc8(frame, header) != frame[header]) fail();
  const size_t start = out.size();
  out.insert(out.end(), frame, frame + 4);
  append_coded_number(number, out);
  out.insert(out.end(), frame + 4 + number_length, frame + header);
  out.push_back(flac_crc8(out.data() + start, out.size() - start));
  const size_t new_header = out.size() - start;
  // Only the header changed: the frame's CRC-16 follows from the old one without
  // reading the subframes again.
  const size_t body = size - 2 - (header + 1);
  const uint16_t old_crc = static_cast<uint16_t>(frame[size - 2] << 8 | frame[size - 1]);
  const uint16_t header_change = flac_crc16(frame, header + 1) ^ flac_crc16(out.data() + start, new_header);
  const uint16_t crc = old_crc ^ crc16_shifted(header_change, body);
  out.insert(out.end(), frame + header + 1, frame + size - 2);
  out.push_back(static_cast<unsigned char>(crc >> 8));
  out.push_back(static_cast<unsigned char>(crc & 0xFF));
}

// What libFLAC writes during one encoding: the stream's own header (dropped),
// then the frames, each of which may come in more than one piece, kept until
// they are taken.
struct FlacFrameEncoder::Capture {
  std::vector<unsigned char> bytes;
  std::vector<size_t> frame_ends;  // in `bytes`, by the encoder's frame number less `taken`
  uint32_t taken = 0;              // frames of this encoding already taken
  bool framing = false;            // a frame has come: the header is behind

  void clear() {
    bytes.clear();
    frame_ends.clear();
    taken = 0;
    framing = false;
  }

  static FLAC__StreamEncoderWriteStatus write(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                              uint32_t samples, uint32_t current_frame, void* client) {
    Capture& capture = *static_cast<Capture*>(client);
    if (samples == 0 && !capture.framing) return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;  // the header
    capture.framing = true;
    capture.bytes.insert(capture.bytes.end(), buffer, buffer + bytes);
    const size_t frame = current_frame - capture.taken;
    if (frame >= capture.frame_ends.size()) capture.frame_ends.resize(frame + 1);
    capture.frame_ends[frame] = capture.bytes.size();
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  }
};

FlacFrameEncoder::FlacFrameEncoder(const FlacFormat& format)
    : encoder_(FLAC__stream_encoder_new()),
      format_(format),
      capture_(std::make_unique<Capture>()),
      block_(size_t{FlacEncoding::block_frames} * format.channels) {
  if (encoder_ == nullptr) throw std::bad_alloc();
}

FlacFrameEncoder::~FlacFrameEncoder() { FLAC__stream_encoder_delete(static_cast<FLAC__StreamEncoder*>(encoder_)); }

namespace {

// A signed little-endian sample of `width` bytes, sign-extended.
template <size_t width>
int32_t signed_sample(const unsigned char* sample) {
  constexpr int unused = 32 - 8 * static_cast<int>(width);
  uint32_t word = 0;
  for (size_t b = 0; b < width; ++b) word |= uint32_t{sample[b]} << (8 * b);
  return static_cast<int32_t>(word << unused) >> unused;
}

// `frames` interleaved frames of signed little-endian samples of `width` bytes,
// sign-extended into one run of `frames` values per channel. Stereo in one
// pass whose stride the compiler knows, so that it vectorises.
template <size_t width>
void unpack_channels(const unsigned char* bytes, size_t frames, size_t channels, int32_t* into) {
  if constexpr (width == 2 && std::endian::native == std::endian::little) {
    if (channels == 2) {  // a frame as one 32-bit word: left in its low half, right in its high
      int32_t* right = into + frames;
      for (size_t f = 0; f < frames; ++f) {
        uint32_t word;
        std::memcpy(&word, bytes + 4 * f, 4);
        into[f] = static_cast<int32_t>(word << 16) >> 16;
        right[f] = static_cast<int32_t>(word) >> 16;
      }
      return;
    }
  }
  if (channels == 2) {
    int32_t* right = into + frames;
    for (size_t f = 0; f < frames; ++f) {
      into[f] = signed_sample<width>(bytes + 2 * width * f);
      right[f] = signed_sample<width>(bytes + 2 * width * f + width);
    }
    return;
  }
  const size_t stride = channels * width;
  for (size_t c = 0; c < channels; ++c, into += frames) {
    const unsigned char* sample = bytes + c * width;
    for (size_t f = 0; f < frames; ++f, sample += stride) into[f] = signed_sample<width>(sample);
  }
}

}  // namespace

bool FlacEncoding::takes_rate(uint32_t rate) { return FLAC__format_sample_rate_is_subset(rate); }

// finish() sets every setting back to its default: they are set for each run.
void FlacFrameEncoder::start() {
  auto* encoder = static_cast<FLAC__StreamEncoder*>(encoder_);
  FLAC__stream_encoder_set_channels(encoder, format_.channels);
  FLAC__stream_encoder_set_bits_per_sample(encoder, format_.bits);
  FLAC__stream_encoder_set_sample_rate(encoder, format_.rate);
  FLAC__stream_encoder_set_compression_level(encoder, FlacEncoding::level);
  FLAC__stream_encoder_set_loose_mid_side_stereo(encoder, false);  // would carry a choice across frames
  FLAC__stream_encoder_set_blocksize(encoder, FlacEncoding::block_frames);
#ifdef PHASER_FLAC_CAN_SKIP_MD5
  FLAC__stream_encoder_set_do_md5(encoder, false);  // an MD5 of this run alone would be thrown away
#endif
  capture_->clear();
  if (FLAC__stream_encoder_init_stream(encoder, Capture::write, nullptr, nullptr, nullptr, capture_.get()) !=
      FLAC__STREAM_ENCODER_INIT_STATUS_OK)
    failed("the encoder does not take this format");
  open_ = true;
}

void FlacFrameEncoder::failed(const char* what) {
  auto* encoder = static_cast<FLAC__StreamEncoder*>(encoder_);
  const std::string state = FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(encoder)];
  close_unchecked();
  capture_->clear();
  throw ToolError(std::string("cannot encode FLAC: ") + what + " (" + state + ")");
}

// libFLAC's finish: the last block's frame out; false when it fails.
bool FlacFrameEncoder::close_unchecked() {
  open_ = false;
  return FLAC__stream_encoder_finish(static_cast<FLAC__StreamEncoder*>(encoder_));
}

void FlacFrameEncoder::close() {
  if (open_ && !close_unchecked()) failed("encoding failed");
}

// Hands libFLAC the samples a block at a time, each channel on its own: the
// bytes are unpacked once, straight into the layout libFLAC keeps them in.
void FlacFrameEncoder::feed(const unsigned char* bytes, size_t frames) {
  auto* encoder = static_cast<FLAC__StreamEncoder*>(encoder_);
  const size_t channels = format_.channels, width = format_.bits / 8;
  const auto unpack = width == 1   ? unpack_channels<1>
                      : width == 2 ? unpack_channels<2>
                      : width == 3 ? unpack_channels<3>
                                   : unpack_channels<4>;
  const FLAC__int32* channel_starts[FLAC__MAX_CHANNELS];
  for (size_t done = 0; done < frames;) {
    const size_t n = std::min<size_t>(FlacEncoding::block_frames, frames - done);
    unpack(bytes + done * channels * width, n, channels, block_.data());
    for (size_t c = 0; c < channels; ++c) channel_starts[c] = block_.data() + c * n;
    if (!FLAC__stream_encoder_process(encoder, channel_starts, static_cast<uint32_t>(n))) failed("encoding failed");
    done += n;
  }
}

void FlacFrameEncoder::encode(uint64_t first_block, const unsigned char* bytes, size_t frames, FlacFrames& out) {
  if (open_) throw std::logic_error("a FLAC run encoded while an open encoding runs");
  start();
  feed(bytes, frames);
  close();
  const size_t blocks = (frames + FlacEncoding::block_frames - 1) / FlacEncoding::block_frames;
  if (frames_out() != blocks) throw std::logic_error("libFLAC wrote another number of frames");
  take(blocks, first_block, out);
}

void FlacFrameEncoder::feed_open(const unsigned char* bytes, size_t frames) {
  if (frames % FlacEncoding::block_frames != 0) throw std::logic_error("a FLAC encoding kept open takes whole blocks");
  if (!open_) start();
  feed(bytes, frames);
}

size_t FlacFrameEncoder::frames_out() const { return capture_->frame_ends.size(); }

void FlacFrameEncoder::take(size_t count, uint64_t first_block, FlacFrames& out) {
  Capture& capture = *capture_;
  if (count > capture.frame_ends.size()) throw std::logic_error("more FLAC frames taken than libFLAC wrote");
  const size_t end = count == 0 ? 0 : capture.frame_ends[count - 1];
  out.bytes.reserve(out.bytes.size() + end + 4 * count);
  size_t begin = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t before = out.bytes.size();
    append_renumbered_frame(capture.bytes.data() + begin, capture.frame_ends[i] - begin, first_block + i, out.bytes);
    out.sizes.push_back(static_cast<uint32_t>(out.bytes.size() - before));
    begin = capture.frame_ends[i];
  }
  // What stays is at most a frame or two: moved to the front.
  capture.bytes.erase(capture.bytes.begin(), capture.bytes.begin() + static_cast<std::ptrdiff_t>(end));
  capture.frame_ends.erase(capture.frame_ends.begin(), capture.frame_ends.begin() + static_cast<std::ptrdiff_t>(count));
  for (size_t& frame_end : capture.frame_ends) frame_end -= end;
  capture.taken += static_cast<uint32_t>(count);
}
