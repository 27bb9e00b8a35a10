#include "output_formats.h"

#include <sndfile.h>
#include <strings.h>

#include <algorithm>
#include <filesystem>

#include "flac_frames.h"

const OutputFormatInfo output_formats[8] = {
    {OutputFormat::Pcm16, "pcm16", SF_FORMAT_PCM_16, 16, false, true, "16-bit integer", 0},
    {OutputFormat::Pcm24, "pcm24", SF_FORMAT_PCM_24, 24, false, true, "24-bit integer", 0},
    {OutputFormat::Float, "float", SF_FORMAT_FLOAT, 24, false, false, "32-bit float", 0},
    {OutputFormat::Pcm32, "pcm32", SF_FORMAT_PCM_32, 32, false, true, "32-bit integer", 0},
    {OutputFormat::Double, "double", SF_FORMAT_DOUBLE, 53, false, false, "64-bit float", 0},
    {OutputFormat::Vorbis, "vorbis", SF_FORMAT_VORBIS, 16, true, false, "Ogg Vorbis", SF_FORMAT_OGG},
    {OutputFormat::Opus, "opus", SF_FORMAT_OPUS, 16, true, false, "Ogg Opus", SF_FORMAT_OGG},
    {OutputFormat::Mp3, "mp3", SF_FORMAT_MPEG_LAYER_III, 16, true, false, "MPEG layer III", SF_FORMAT_MPEG},
};

const OutputFormatInfo& format_info(OutputFormat format) {
  for (const OutputFormatInfo& info : output_formats)
    if (info.format == format) return info;
  return output_formats[0];  // every format has a row
}

std::optional<OutputFormat> format_named(std::string_view name) {
  for (const OutputFormatInfo& info : output_formats)
    if (name == info.name) return info.format;
  return std::nullopt;
}

std::string format_list(const std::vector<OutputFormat>& formats) {
  std::string text;
  for (size_t i = 0; i < formats.size(); ++i) {
    if (i > 0) text += i + 1 == formats.size() ? " or " : ", ";
    text += format_info(formats[i]).name;
  }
  return text;
}

namespace {

// Other names for libsndfile's types, and those that hold compressed audio only.
struct Alias {
  const char* name;
  int major;
  std::optional<OutputFormat> preferred;
  const char* title;
};
constexpr Alias aliases[] = {
    {"wav", SF_FORMAT_WAV, std::nullopt, "WAV"},         {"wave", SF_FORMAT_WAV, std::nullopt, "WAV"},
    {"aif", SF_FORMAT_AIFF, std::nullopt, "AIFF"},       {"aiff", SF_FORMAT_AIFF, std::nullopt, "AIFF"},
    {"aifc", SF_FORMAT_AIFF, std::nullopt, "AIFF"},      {"ogg", SF_FORMAT_OGG, OutputFormat::Vorbis, "Ogg"},
    {"oga", SF_FORMAT_OGG, OutputFormat::Vorbis, "Ogg"}, {"opus", SF_FORMAT_OGG, OutputFormat::Opus, "Ogg Opus"},
    {"mp3", SF_FORMAT_MPEG, OutputFormat::Mp3, "MP3"},   {"m1a", SF_FORMAT_MPEG, OutputFormat::Mp3, "MPEG"},
};

}  // namespace

std::optional<FileType> file_type_named(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::string wanted(name);
  for (const Alias& alias : aliases)
    if (strcasecmp(wanted.c_str(), alias.name) == 0)
      return FileType{alias.name, alias.major, alias.preferred, alias.title};
  int count = 0;
  sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
  for (int i = 0; i < count; ++i) {
    SF_FORMAT_INFO format{};
    format.format = i;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &format, sizeof format);
    if (format.extension == nullptr || strcasecmp(wanted.c_str(), format.extension) != 0) continue;
    std::string title = format.name != nullptr ? format.name : format.extension;
    title = title.substr(0, title.find(' '));
    return FileType{format.extension, format.format & SF_FORMAT_TYPEMASK, std::nullopt, title};
  }
  return std::nullopt;
}

std::optional<FileType> file_type_of_path(const std::string& path) {
  const std::string extension = std::filesystem::path(path).extension().string();
  if (extension.size() < 2) return std::nullopt;
  return file_type_named(std::string_view(extension).substr(1));
}

namespace {

// The types whose samples libsndfile lays plainly, and in which of the formats,
// as writing the same samples both ways with libsndfile and comparing the files
// shows (of the formats a type holds: formats_held). Not among them: FLAC, Ogg
// and MPEG (encoded), PAF's 24-bit samples (packed ten to a block), SDS (seven
// bits to a byte), XI (delta-coded) and WVE (A-law only); RF64's float and
// double files hold a peak chunk with the peaks libsndfile finds as it converts
// the samples (its time left 0: SndfileSink::zero_peak_timestamps). SD2, whose
// header libsndfile keeps in a second file (its resource fork), is not written
// at all.
struct PlainSamples {
  int major;
  unsigned formats;  // a bit for each OutputFormat
};
constexpr unsigned bit(OutputFormat format) { return 1u << static_cast<unsigned>(format); }
constexpr unsigned integers = bit(OutputFormat::Pcm16) | bit(OutputFormat::Pcm24) | bit(OutputFormat::Pcm32);
constexpr unsigned uncompressed = integers | bit(OutputFormat::Float) | bit(OutputFormat::Double);
constexpr PlainSamples plain_samples[] = {
    {SF_FORMAT_WAV, uncompressed},   {SF_FORMAT_RF64, integers},      {SF_FORMAT_W64, uncompressed},
    {SF_FORMAT_AIFF, uncompressed},  {SF_FORMAT_AU, uncompressed},    {SF_FORMAT_CAF, uncompressed},
    {SF_FORMAT_RAW, uncompressed},   {SF_FORMAT_IRCAM, uncompressed}, {SF_FORMAT_MAT4, uncompressed},
    {SF_FORMAT_PVF, uncompressed},   {SF_FORMAT_AVR, uncompressed},   {SF_FORMAT_MPC2K, uncompressed},
    {SF_FORMAT_VOC, uncompressed},   {SF_FORMAT_HTK, uncompressed},   {SF_FORMAT_SVX, uncompressed},
    {SF_FORMAT_PAF, bit(OutputFormat::Pcm16)},
};

}  // namespace

bool lays_samples_plainly(int major, OutputFormat format) {
  return std::any_of(std::begin(plain_samples), std::end(plain_samples), [&](const PlainSamples& type) {
    return type.major == major && (type.formats & bit(format)) != 0;
  });
}

int block_frames(int major, OutputFormat format) {
  return major == SF_FORMAT_PAF && format == OutputFormat::Pcm24 ? 10 : 1;
}

namespace {
constexpr int htk_period_steps_per_second = 10'000'000;  // 100 ns steps
}  // namespace

std::string rate_refusal(const FileType& type, int rate) {
  if (type.major == SF_FORMAT_FLAC && (rate <= 0 || !FlacEncoding::takes_rate(static_cast<uint32_t>(rate))))
    return "hold a rate their frames can state: up to 65535 Hz, or a multiple of 10 Hz up to 655350 Hz, not " +
           std::to_string(rate) + " Hz";
  if (type.major != SF_FORMAT_HTK || rate <= 0 || htk_period_steps_per_second % rate == 0) return "";
  return "hold a rate whose sample period is a whole number of 100 ns steps (one that divides 10 MHz: 8000, "
         "16000, 20000, 25000, 40000 or 50000 Hz...), not " +
         std::to_string(rate) + " Hz";
}

std::vector<OutputFormat> formats_held(const FileType& type, int rate, int channels) {
  std::vector<OutputFormat> held;
  for (const OutputFormatInfo& info : output_formats) {
    if (info.container != 0 && info.container != type.major) continue;
    SF_INFO check{};
    check.samplerate = rate;
    check.channels = channels;
    check.format = type.major | info.subtype;
    if (sf_format_check(&check)) held.push_back(info.format);
  }
  return held;
}

std::optional<OutputFormat> nearest_format(OutputFormat wanted, const std::vector<OutputFormat>& held,
                                           const FileType& type) {
  if (std::find(held.begin(), held.end(), wanted) != held.end()) return wanted;
  std::vector<const OutputFormatInfo*> lossless, lossy;
  for (OutputFormat format : held) (format_info(format).lossy ? lossy : lossless).push_back(&format_info(format));
  if (lossless.empty()) {
    if (lossy.empty()) return std::nullopt;
    for (const OutputFormatInfo* info : lossy)
      if (type.preferred == info->format) return info->format;
    return lossy.front()->format;
  }
  const int precision = format_info(wanted).precision;
  const bool integer = format_info(wanted).is_integer;
  const OutputFormatInfo* best = nullptr;
  for (const OutputFormatInfo* info : lossless) {
    if (info->precision < precision) continue;
    if (best == nullptr || info->precision < best->precision ||
        (info->precision == best->precision && info->is_integer == integer && best->is_integer != integer))
      best = info;
  }
  if (best == nullptr)  // none holds it all: the most precise
    for (const OutputFormatInfo* info : lossless)
      if (best == nullptr || info->precision > best->precision) best = info;
  return best->format;
}

std::string all_formats_list() {
  std::vector<OutputFormat> all;
  for (const OutputFormatInfo& info : output_formats) all.push_back(info.format);
  return format_list(all);
}

namespace {

// The types whose first header stands for a stream of any length (AU's size
// "unknown", Ogg's and MP3's pages and frames, FLAC's STREAMINFO with what is
// known at the start and no checksum): they can be written into a pipe.
struct StreamType {
  int major;
  const char* name;
};
constexpr StreamType stream_writable[] = {
    {SF_FORMAT_AU, "au"}, {SF_FORMAT_RAW, "raw"}, {SF_FORMAT_OGG, "ogg"}, {SF_FORMAT_OGG, "opus"},
    {SF_FORMAT_MPEG, "mp3"}, {SF_FORMAT_FLAC, "flac"},
};

}  // namespace

bool writable_to_stream(const FileType& type) {
  return std::any_of(std::begin(stream_writable), std::end(stream_writable),
                     [&](const StreamType& t) { return t.major == type.major; });
}

std::string stream_types() {
  std::string text;
  for (size_t i = 0; i < std::size(stream_writable); ++i) {
    if (i > 0) text += i + 1 == std::size(stream_writable) ? " and " : ", ";
    text += stream_writable[i].name;
  }
  return text;
}
