#include "audio_io.h"

#include <strings.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

std::string extension_of(const std::string& path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot + 1);
}

// Ogg holds compressed audio only: float samples go in as Vorbis.
int subtype_for(OutputFormat format, int major) {
  if (major == SF_FORMAT_OGG && format == OutputFormat::Float) return SF_FORMAT_VORBIS;
  switch (format) {
    case OutputFormat::Pcm16:
      return SF_FORMAT_PCM_16;
    case OutputFormat::Pcm24:
      return SF_FORMAT_PCM_24;
    case OutputFormat::Pcm32:
      return SF_FORMAT_PCM_32;
    case OutputFormat::Float:
      return SF_FORMAT_FLOAT;
  }
  return SF_FORMAT_PCM_16;
}

const char* format_name(OutputFormat format) {
  switch (format) {
    case OutputFormat::Pcm16:
      return "pcm16";
    case OutputFormat::Pcm24:
      return "pcm24";
    case OutputFormat::Pcm32:
      return "pcm32";
    case OutputFormat::Float:
      return "float";
  }
  return "?";
}

// Bytes a frame takes in a file of this subtype; 0 when not a fixed size.
int64_t frame_bytes(int format, int channels) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
      return channels;
    case SF_FORMAT_PCM_16:
      return 2 * channels;
    case SF_FORMAT_PCM_24:
      return 3 * channels;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
      return 4 * channels;
    case SF_FORMAT_DOUBLE:
      return 8 * channels;
    default:
      return 0;
  }
}

// What a WAV header can describe: its sizes are 32 bits wide.
constexpr int64_t wav_data_limit = 0xFFFFFFFFll - 4096;

// libsndfile fits a header that promises more audio than the file holds to the
// file, and notes it in its log as "data : 20000 (should be 2000)" (the sound
// chunk of AIFF: "SSND"). Returns the frames the header promised, or `frames`.
int64_t header_promise(SNDFILE* file, const SF_INFO& info) {
  const int64_t bytes_per_frame = frame_bytes(info.format, info.channels);
  if (bytes_per_frame == 0) return info.frames;
  char log[8192] = "";
  sf_command(file, SFC_GET_LOG_INFO, log, sizeof log);
  for (const char* line = log; *line != '\0';) {
    const char* end = std::strchr(line, '\n');
    const std::string text(line, end ? static_cast<size_t>(end - line) : std::strlen(line));
    line = end ? end + 1 : line + text.size();
    const bool data = text.rfind("data :", 0) == 0, sound = text.rfind("SSND :", 0) == 0;
    const size_t should = text.find("(should be ");
    if ((!data && !sound) || should == std::string::npos) continue;
    const long long told = std::atoll(text.c_str() + 6), found = std::atoll(text.c_str() + should + 11);
    if (told <= found || told >= 0xFFFFFF00ll) continue;  // all ones: a streamed header that promised nothing
    return std::max<int64_t>(info.frames, (told - (sound ? 8 : 0)) / bytes_per_frame);
  }
  return info.frames;
}

// libsndfile's messages end in a full stop; ours do not.
std::string without_final_stop(std::string text) {
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

OutputScaling output_scaling(OutputFormat format, bool verbatim) {
  if (verbatim) return {1.0, -2147483648.0, 2147483647.0, 0, false};
  switch (format) {
    case OutputFormat::Pcm16:
      return {32768.0 / build_scale, -32768.0, 32767.0, 16, false};
    case OutputFormat::Pcm24:
      return {8388608.0 / build_scale, -8388608.0, 8388607.0, 8, false};
    case OutputFormat::Pcm32:
      return {2147483648.0 / build_scale, -2147483648.0, 2147483647.0, 0, false};
    case OutputFormat::Float:
      return {1.0 / build_scale, -1.0, 1.0, 0, true};
  }
  return {};
}

bool is_ogg_path(const std::string& path) {
  const std::string extension = extension_of(path);
  return strcasecmp(extension.c_str(), "ogg") == 0 || strcasecmp(extension.c_str(), "oga") == 0;
}

int major_format_for(const std::string& path) {
  const std::string extension = extension_of(path);
  if (strcasecmp(extension.c_str(), "aif") == 0) return SF_FORMAT_AIFF;
  if (strcasecmp(extension.c_str(), "ogg") == 0) return SF_FORMAT_OGG;
  int count = 0;
  sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
  for (int i = 0; i < count && !extension.empty(); ++i) {
    SF_FORMAT_INFO format{};
    format.format = i;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &format, sizeof format);
    if (format.extension != nullptr && strcasecmp(extension.c_str(), format.extension) == 0)
      return format.format & SF_FORMAT_TYPEMASK;
  }
  throw ToolError("cannot tell the audio format of '" + path + "' from its extension (try .wav, .aiff or .flac)");
}

InputFile::InputFile(const std::string& path) : path_(path) {
  if (access(path.c_str(), R_OK) != 0) throw ToolError("cannot read '" + path + "': " + std::strerror(errno));
  file_ = sf_open(path.c_str(), SFM_READ, &info_);
  if (file_ == nullptr) throw ToolError("cannot read '" + path + "': " + without_final_stop(sf_strerror(nullptr)));
  promised_frames_ = header_promise(file_, info_);
}

InputFile::~InputFile() { sf_close(file_); }

std::string InputFile::subtype_name() const {
  SF_FORMAT_INFO format{};
  format.format = info_.format & SF_FORMAT_SUBMASK;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &format, sizeof format) != 0 || format.name == nullptr)
    return "an unnamed encoding";
  return format.name;
}

bool InputFile::is_integer_pcm() const {
  switch (info_.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
      return true;
    default:
      return false;
  }
}

OutputFormat InputFile::own_format() const {
  switch (info_.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_24:
      return OutputFormat::Pcm24;
    case SF_FORMAT_PCM_32:
      return OutputFormat::Pcm32;
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
      return OutputFormat::Float;
    default:
      return OutputFormat::Pcm16;
  }
}

void InputFile::check_read() const {
  if (sf_error(file_) != SF_ERR_NO_ERROR)
    throw ToolError("cannot read '" + path_ + "': " + without_final_stop(sf_strerror(file_)));
}

size_t InputFile::read(int32_t* values, size_t frames) {
  const sf_count_t got = sf_readf_int(file_, values, static_cast<sf_count_t>(frames));
  check_read();
  return static_cast<size_t>(got);
}

size_t InputFile::read(double* values, size_t frames) {
  const sf_count_t got = sf_readf_double(file_, values, static_cast<sf_count_t>(frames));
  check_read();
  return static_cast<size_t>(got);
}

OutputFile::OutputFile(const std::string& path, int rate, int channels, OutputFormat format, int64_t expected_frames)
    : temp_(path) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  const int major = major_format_for(path);
  info.format = major | subtype_for(format, major);
  if (!sf_format_check(&info))
    throw ToolError("'" + path + "': this file type cannot hold " + format_name(format) + " samples (see --format)");
  const int64_t bytes_per_frame = frame_bytes(info.format, channels);
  const bool may_outgrow_wav =
      expected_frames <= 0 || bytes_per_frame == 0 || expected_frames > wav_data_limit / bytes_per_frame;
  const bool rf64 = major == SF_FORMAT_WAV && may_outgrow_wav;
  if (rf64) info.format = SF_FORMAT_RF64 | (info.format & SF_FORMAT_SUBMASK);
  file_ = sf_open_fd(temp_.release_fd(), SFM_WRITE, &info, SF_TRUE);
  if (file_ == nullptr) throw ToolError("cannot write '" + path + "': " + without_final_stop(sf_strerror(nullptr)));
  if (rf64) sf_command(file_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
  // Keep float files bit-exact and unnormalised apart from our own saturation.
  sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_FALSE);
  channels_ = channels;
  // Integer PCM only: for float samples libsndfile also keeps the peaks it writes in the header.
  if ((major == SF_FORMAT_WAV || major == SF_FORMAT_AIFF || major == SF_FORMAT_RAW) && format != OutputFormat::Float) {
    const int sample_bytes[] = {2, 3, 4};
    raw_layout_.bytes = sample_bytes[static_cast<int>(format)];
    const bool swapped = sf_command(file_, SFC_RAW_DATA_NEEDS_ENDSWAP, nullptr, 0) == SF_TRUE;
    raw_layout_.big_endian = (std::endian::native == std::endian::big) != swapped;
  }
}

OutputFile::~OutputFile() {
  if (file_ != nullptr) sf_close(file_);
}

void OutputFile::check_written(sf_count_t written, size_t frames) {
  if (written != static_cast<sf_count_t>(frames))
    throw ToolError("cannot write '" + temp_.target() + "': " + without_final_stop(sf_strerror(file_)));
}

void OutputFile::write(const int32_t* values, size_t frames) {
  check_written(sf_writef_int(file_, values, static_cast<sf_count_t>(frames)), frames);
}

void OutputFile::write(const float* values, size_t frames) {
  check_written(sf_writef_float(file_, values, static_cast<sf_count_t>(frames)), frames);
}

void OutputFile::write_raw(const void* bytes, size_t frames) {
  const sf_count_t length = static_cast<sf_count_t>(frames) * channels_ * raw_layout_.bytes;
  if (sf_write_raw(file_, bytes, length) != length)
    throw ToolError("cannot write '" + temp_.target() + "': " + without_final_stop(sf_strerror(file_)));
}

void OutputFile::close() {
  const int status = sf_close(file_);
  file_ = nullptr;
  if (status != 0)
    throw ToolError("cannot write '" + temp_.target() + "': " + without_final_stop(sf_error_number(status)));
}
