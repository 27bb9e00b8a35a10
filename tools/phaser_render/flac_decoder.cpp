#include "flac_decoder.h"

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <optional>

struct FlacStretchDecoder::State {
  FLAC__StreamDecoder* decoder = nullptr;
  FlacStretchShape shape;
  unsigned bits = 0;            // the stream's, from STREAMINFO
  bool failed = false;          // libFLAC said something, or a frame was not as expected
  uint64_t first = 0;           // the stretch being decoded
  size_t wanted = 0, got = 0;   // frames
  unsigned char* into = nullptr;
  uint64_t frame_end = 0;       // the frame after the last one handed over begins here
  std::optional<uint64_t> next; // the decoder stands at the frame that begins here: no seek needed

  ~State() {
    if (decoder != nullptr) FLAC__stream_decoder_delete(decoder);
  }

  // Whether a frame continues the stretch in the stream's shape. libFLAC gives
  // each frame's place as its first sample's number, also after a seek (which
  // hands over the target frame from the target on).
  bool continues(const FLAC__FrameHeader& header) const {
    return header.channels == shape.channels && header.bits_per_sample == bits &&
           header.number_type == FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER && header.number.sample_number == first + got;
  }

  // Interleaves `frames` frames of each channel's values into the stretch, as
  // libsndfile reads them: 16-bit values as they are, others shifted to full range.
  void take(const FLAC__int32* const channel[], size_t frames) {
    if (shape.sample_bytes == 2)
      interleave(channel, frames, reinterpret_cast<int16_t*>(into) + got * shape.channels, 0);
    else
      interleave(channel, frames, reinterpret_cast<int32_t*>(into) + got * shape.channels, 32 - bits);
    got += frames;
  }
  // Stereo in one pass whose stride the compiler knows, so that it vectorises.
  template <typename Sample>
  void interleave(const FLAC__int32* const channel[], size_t frames, Sample* out, unsigned shift) const {
    const auto sample = [shift](FLAC__int32 value) {
      return static_cast<Sample>(static_cast<int32_t>(static_cast<uint32_t>(value) << shift));
    };
    const size_t channels = shape.channels;
    if (channels == 2) {
      for (size_t f = 0; f < frames; ++f) {
        out[2 * f] = sample(channel[0][f]);
        out[2 * f + 1] = sample(channel[1][f]);
      }
      return;
    }
    for (size_t c = 0; c < channels; ++c)
      for (size_t f = 0; f < frames; ++f) out[f * channels + c] = sample(channel[c][f]);
  }

  static FLAC__StreamDecoderWriteStatus write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                              const FLAC__int32* const buffer[], void* client) {
    State& state = *static_cast<State*>(client);
    if (state.failed || state.into == nullptr || !state.continues(frame->header)) {
      state.failed = true;
      return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    state.take(buffer, std::min<size_t>(frame->header.blocksize, state.wanted - state.got));
    state.frame_end = frame->header.number.sample_number + frame->header.blocksize;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }
  static void metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void* client) {
    State& state = *static_cast<State*>(client);
    if (block->type != FLAC__METADATA_TYPE_STREAMINFO) return;
    const FLAC__StreamMetadata_StreamInfo& info = block->data.stream_info;
    state.bits = info.bits_per_sample;
    const bool as_expected = info.channels == state.shape.channels && info.total_samples == state.shape.frames &&
                             (state.shape.sample_bytes == 2 ? info.bits_per_sample == 16
                                                            : info.bits_per_sample == 8 || info.bits_per_sample == 24);
    if (!as_expected) state.failed = true;
  }
  static void error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* client) {
    static_cast<State*>(client)->failed = true;
  }
};

FlacStretchDecoder::FlacStretchDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
FlacStretchDecoder::~FlacStretchDecoder() = default;

std::unique_ptr<FlacStretchDecoder> FlacStretchDecoder::open(const std::string& path, const FlacStretchShape& shape) {
  auto state = std::make_unique<State>();
  state->shape = shape;
  state->decoder = FLAC__stream_decoder_new();
  if (state->decoder == nullptr ||
      FLAC__stream_decoder_init_file(state->decoder, path.c_str(), State::write, State::metadata, State::error,
                                     state.get()) != FLAC__STREAM_DECODER_INIT_STATUS_OK ||
      !FLAC__stream_decoder_process_until_end_of_metadata(state->decoder) || state->failed || state->bits == 0)
    return nullptr;
  state->next = 0;  // at the first frame
  return std::unique_ptr<FlacStretchDecoder>(new FlacStretchDecoder(std::move(state)));
}

bool FlacStretchDecoder::decode(uint64_t first, size_t count, unsigned char* into) {
  State& state = *state_;
  if (state.failed) return false;
  state.first = first;
  state.wanted = count;
  state.got = 0;
  state.into = into;
  // The seek hands over the frame it lands in; each step after it one more. A
  // stretch that begins where the last one's last frame ended needs none:
  // seeking costs a fifth of decoding a stretch.
  if (state.next != first && !FLAC__stream_decoder_seek_absolute(state.decoder, first)) state.failed = true;
  state.next.reset();
  while (!state.failed && state.got < count) {
    const bool stepped = FLAC__stream_decoder_process_single(state.decoder);
    if (!stepped || (state.got < count &&
                     FLAC__stream_decoder_get_state(state.decoder) == FLAC__STREAM_DECODER_END_OF_STREAM))
      state.failed = true;  // it broke, or ended short of what STREAMINFO promised
  }
  state.into = nullptr;
  if (!state.failed && state.frame_end == first + count) state.next = state.frame_end;
  return !state.failed;
}
