#include "audio_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <type_traits>

namespace {

// Whether the samples lie in the file most significant byte first.
bool big_endian_on_disk(SNDFILE* file) {
  const bool swapped = sf_command(file, SFC_RAW_DATA_NEEDS_ENDSWAP, nullptr, 0) == SF_TRUE;
  return (std::endian::native == std::endian::big) != swapped;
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

// libsndfile's log of the file's open, line by line, each without its indent.
std::vector<std::string> log_lines(SNDFILE* file) {
  char log[8192] = "";
  sf_command(file, SFC_GET_LOG_INFO, log, sizeof log);
  std::vector<std::string> lines;
  for (const char* line = log; *line != '\0';) {
    const char* end = std::strchr(line, '\n');
    std::string text(line, end ? static_cast<size_t>(end - line) : std::strlen(line));
    line = end ? end + 1 : line + text.size();
    text.erase(0, text.find_first_not_of(' '));
    lines.push_back(std::move(text));
  }
  return lines;
}

// What a WAV header can describe: its sizes are 32 bits wide.
constexpr int64_t wav_data_limit = 0xFFFFFFFFll - 4096;

// The lines in which libsndfile's log notes a sound chunk's size that the file
// does not hold, as "data : 20000 (should be 2000)": the label, and the bytes
// the size counts before the samples (AIFF's offset and block size).
struct SizeLine {
  const char* label;
  int before_samples;
};
constexpr SizeLine size_lines[] = {{"data :", 0}, {"SSND :", 8}, {"Data Size   :", 0}};  // WAV, AIFF, AU

// The samples' bytes that a W64 header gives, from libsndfile's log of it
// ("data : 176424", the chunk's header of 24 bytes counted); -1 when it gives
// none. libsndfile leaves a W64 stream's length unknown whatever its header says.
int64_t w64_data_bytes(SNDFILE* file) {
  for (const std::string& text : log_lines(file)) {
    if (text.rfind("data : ", 0) == 0) {
      const long long chunk = std::atoll(text.c_str() + 7);
      return chunk > 24 ? chunk - 24 : -1;
    }
  }
  return -1;
}

// The fewest frames whose samples fill a W64 data chunk of `bytes` (as
// w64_data_bytes gives it): libsndfile notes the chunk's size rounded up to the
// 8 bytes W64 aligns its chunks to, so that samples ending within those last 8
// bytes are whole (a mono 16-bit file of 1 frame is noted as holding 4).
int64_t w64_least_frames(int64_t bytes, int64_t bytes_per_frame) {
  constexpr int64_t alignment = 8;
  const int64_t most = bytes / bytes_per_frame;
  return bytes < alignment ? most : std::min(most, (bytes - alignment) / bytes_per_frame + 1);
}

// libsndfile fits a header that promises more audio than the file holds to the
// file, and notes it in its log (size_lines; W64's size, which it notes alone).
// Returns the frames the header promised, or `frames`.
int64_t header_promise(SNDFILE* file, const SF_INFO& info) {
  const int64_t bytes_per_frame = frame_bytes(info.format, info.channels);
  if (bytes_per_frame == 0) return info.frames;
  if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_W64) {  // whose log says the size alone
    const int64_t bytes = w64_data_bytes(file);
    if (bytes <= 0 || !length_known(bytes) || info.frames >= w64_least_frames(bytes, bytes_per_frame))
      return info.frames;
    return bytes / bytes_per_frame;
  }
  for (const std::string& text : log_lines(file)) {
    const size_t should = text.find("(should be ");
    for (const SizeLine& size : size_lines) {
      if (text.rfind(size.label, 0) != 0 || should == std::string::npos) continue;
      const long long told = std::atoll(text.c_str() + std::strlen(size.label));
      const long long found = std::atoll(text.c_str() + should + 11);
      if (told <= found || told >= 0xFFFFFF00ll) continue;  // all ones: a streamed header that promised nothing
      return std::max<int64_t>(info.frames, (told - size.before_samples) / bytes_per_frame);
    }
  }
  return info.frames;
}

// Whether libsndfile's log of a stream's open notes a read of its header that
// came short: the stream ended within its header, whose fields libsndfile
// then takes as zero (a WAV stream cut after its "data" marker says no audio).
// Not for CAF, whose reader reads on past the sound data for chunks after it,
// nor RF64, whose reader reads on past its data chunk's header for chunks
// (its size is in ds64, read whole before): both come short at the end of a
// whole stream too, RF64's where it holds less than a chunk's header of samples.
bool header_cut_off(SNDFILE* file, const SF_INFO& info) {
  const int major = info.format & SF_FORMAT_TYPEMASK;
  if (major == SF_FORMAT_CAF || major == SF_FORMAT_RF64) return false;
  const std::vector<std::string> lines = log_lines(file);
  return std::find(lines.begin(), lines.end(), "Error : psf_fread returned short count.") != lines.end();
}

// What an AU header says of its data, from libsndfile's log of it.
struct AuData {
  bool little_endian = false;  // "dns." rather than ".snd"
  int64_t offset = -1;         // where the samples begin; -1: no AU header logged
  uint64_t size = 0;           // as the header's unsigned 32 bits say
};

AuData au_data(SNDFILE* file) {
  AuData au;
  for (const std::string& text : log_lines(file)) {
    if (text == "dns.") au.little_endian = true;
    if (text.rfind("Data Offset :", 0) == 0) au.offset = std::atoll(text.c_str() + 13);
    if (text.rfind("Data Size   :", 0) == 0) au.size = static_cast<uint32_t>(std::atoll(text.c_str() + 13));
  }
  return au;
}

// libsndfile reads an AU header's data size as a signed 32-bit number and then
// gives no frames at all for one from 2 GiB up, as sox writes into a pipe for a
// long input, though the data follows. Such a file is opened again as the raw
// samples that follow its header, read to their end; returns the frames the
// header promised, or 0 when libsndfile read the file as it says.
int64_t reopen_large_au(const std::string& path, int read_fd, SNDFILE*& file, SF_INFO& info) {
  if ((info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_AU || info.frames != 0) return 0;
  const AuData au = au_data(file);
  const int64_t bytes_per_frame = frame_bytes(info.format, info.channels);
  if (au.offset < 0 || au.size == 0 || au.size == 0xFFFFFFFFu || bytes_per_frame == 0) return 0;
  // libsndfile has read the header and no more: a pipe goes on at the samples.
  const int fd = path == standard_stream ? dup(read_fd) : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const bool stream = lseek(fd, 0, SEEK_SET) < 0;
  SF_INFO raw{};
  raw.samplerate = info.samplerate;
  raw.channels = info.channels;
  raw.format =
      SF_FORMAT_RAW | (info.format & SF_FORMAT_SUBMASK) | (au.little_endian ? SF_ENDIAN_LITTLE : SF_ENDIAN_BIG);
  SNDFILE* samples = sf_open_fd(fd, SFM_READ, &raw, SF_TRUE);
  if (samples == nullptr) return 0;
  sf_count_t start = au.offset;
  if (!stream) sf_command(samples, SFC_SET_RAW_START_OFFSET, &start, sizeof start);
  raw.frames = sf_seek(samples, 0, SEEK_END);
  sf_seek(samples, 0, SEEK_SET);
  sf_close(file);
  file = samples;
  info = raw;
  return static_cast<int64_t>(au.size) / bytes_per_frame;
}

// A writer that cannot seek back puts a placeholder where a WAV or AIFF header
// gives the size of its samples: sox 0x7FFFF000 (WAV) and 0x7F000000 (AIFF),
// ffmpeg all ones. Sizes from here up say nothing on a stream; a real one that
// large (a 2 GiB file piped) is read to its end. (AU's placeholder is all ones,
// which libsndfile knows; CAF's and W64's sizes are 64 bits wide.)
constexpr int64_t placeholder_sample_bytes = 0x7F000000;

bool may_hold_placeholder(int format) {
  switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_AIFF:
      return true;
    default:
      return false;
  }
}

// The frames a stream's header promises, which its reads stop at and must
// reach; unknown_length_frames where it promises none. `large_au` is what
// reopen_large_au found. A W64 stream's length, which libsndfile leaves
// unknown, is set from its header.
int64_t stream_promise(SNDFILE* file, SF_INFO& info, int64_t large_au) {
  if (large_au > 0) return large_au;
  const int64_t bytes_per_frame = frame_bytes(info.format, info.channels);
  if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_W64 && !length_known(info.frames) && bytes_per_frame != 0)
    if (const int64_t bytes = w64_data_bytes(file); bytes > 0 && length_known(bytes)) info.frames = bytes / bytes_per_frame;
  if (info.frames < 0 || !length_known(info.frames)) return unknown_length_frames;
  if (may_hold_placeholder(info.format) && info.frames * bytes_per_frame >= placeholder_sample_bytes)
    return unknown_length_frames;
  return info.frames;
}

// A descriptor of our own on standard input's pipe when another process made
// the pipe non-blocking: libsndfile takes a read that finds it empty for a
// failure. The pipe opened again through /proc is a new open file
// description, whose flags are ours, so the caller's stay as they were. -1
// where standard input is not such a pipe, or cannot be opened again.
int blocking_standard_input() {
  struct stat status {};
  const int flags = fcntl(STDIN_FILENO, F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK) == 0 || fstat(STDIN_FILENO, &status) != 0 || !S_ISFIFO(status.st_mode))
    return -1;
  // Opened without waiting for a writer (there is none once it has ended), then made to wait in reads.
  const int fd = open("/proc/self/fd/0", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // A named pipe opened while it has no writer does not say on that description
  // that they have gone (until one comes again), and a peek at its first bytes
  // would wait for ever. One whose writers have gone, looked at after the
  // open, is read as it is: a read that finds it empty is its end.
  const bool read_as_it_is = writers_gone(STDIN_FILENO);
  if (fd >= 0 && !read_as_it_is && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// libsndfile's messages end in a full stop and may begin with a label; ours do neither.
std::string without_final_stop(std::string text) {
  if (!text.empty() && text.back() == '.') text.pop_back();
  for (const char* label : {"System error : ", "Error : "})
    if (text.rfind(label, 0) == 0) text.erase(0, std::strlen(label));
  return text;
}

// libsndfile's reason for an error number. It prints "Not a valid error number"
// on standard output, which may be the audio, for one it does not know: those
// get words of our own.
std::string libsndfile_reason(int error) {
  if (error <= 0) return "libsndfile failed without saying why";
  return without_final_stop(sf_error_number(error));
}

}  // namespace

// Why an input has nothing to read: said before libsndfile looks, whose
// "Format not recognised" would be taken for bad audio.
constexpr char empty_input[] = "it is empty";

// Why an input has nothing to read, before it is opened (a failed open
// closes the descriptor it was given); empty when it may have something.
static std::string nothing_to_read(const std::string& path) {
  if (path == standard_stream && was_closed_at_start(STDIN_FILENO)) return "it is closed";
  struct stat status {}, null_device{};
  const bool known = path == standard_stream ? fstat(STDIN_FILENO, &status) == 0 : stat(path.c_str(), &status) == 0;
  const bool is_null = known && S_ISCHR(status.st_mode) && stat("/dev/null", &null_device) == 0 &&
                       status.st_rdev == null_device.st_rdev;
  if (known && ((S_ISREG(status.st_mode) && status.st_size == 0) || is_null)) return empty_input;
  return "";
}

OutputScaling output_scaling(OutputFormat format, bool verbatim) {
  if (verbatim) return {1.0, -2147483648.0, 2147483647.0, 0, false, false, false};
  switch (format) {
    case OutputFormat::Pcm16:
      return {32768.0 / build_scale, -32768.0, 32767.0, 16, false, false, true};
    case OutputFormat::Pcm24:
      return {8388608.0 / build_scale, -8388608.0, 8388607.0, 8, false, false, true};
    case OutputFormat::Pcm32:
      return {2147483648.0 / build_scale, -2147483648.0, 2147483647.0, 0, false, false, true};
    case OutputFormat::Double:
      return {1.0 / build_scale, -1.0, 1.0, 0, true, true, false};
    case OutputFormat::Float:
      return {1.0 / build_scale, -1.0, 1.0, 0, true, false, false};
    default:  // the compressed encodings, fed floats: their decoders give full scale at most
      return {1.0 / build_scale, -1.0, 1.0, 0, true, false, true};
  }
}

FileType output_type(const std::string& path, const std::optional<FileType>& type) {
  std::error_code error;
  if (path != standard_stream && (path.back() == '/' || std::filesystem::is_directory(followed_links(path), error)))
    throw ToolError("cannot write '" + path + "': it is a directory");
  if (type) return *type;
  if (path == standard_stream)
    throw UsageError(std::string("writing to standard output needs --type (") + common_types + ")");
  if (std::optional<FileType> found = file_type_of_path(path)) return *found;
  throw ToolError("cannot tell the audio format of '" + path + "' from its extension (try .wav, .aiff or .flac, " +
                  "or give --type)");
}

std::string printable(const std::string& name) {
  std::string text;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      text += "\\n";
    } else if (c == '\t') {
      text += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      text += escaped;
    } else {
      text += c;
    }
  }
  return text;
}

std::string shown_name(const std::string& path, const char* stream_name) {
  if (path == standard_stream) return stream_name;
  std::string quoted = "'";
  quoted += printable(path);
  quoted += "'";
  return quoted;
}

InputFile::InputFile(const std::string& path) : path_(shown_name(path, "standard input")) {
  const std::string empty = nothing_to_read(path);
  if (path != standard_stream) {
    // Opened here, so that the samples can be mapped from the very file libsndfile reads.
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw ToolError("cannot read " + path_ + ": " + std::strerror(errno));
  } else {
    fd_ = blocking_standard_input();
  }
  const int fd = fd_ >= 0 ? fd_ : STDIN_FILENO;
  const bool terminal = isatty(fd) == 1;  // libsndfile fails on one with "Illegal seek"
  if (ends_before_first_byte(fd)) {  // a pipe or a socket whose writers wrote nothing
    if (fd_ >= 0) close(fd_);
    throw ToolError("cannot read " + path_ + ": " + empty_input);
  }
  if (PipedInput::reads(fd)) {
    piped_ = std::make_unique<PipedInput>(fd);
    file_ = piped_->open(info_);
    info_.seekable = SF_FALSE;  // as libsndfile says of any other stream
  } else {
    file_ = sf_open_fd(fd, SFM_READ, &info_, SF_FALSE);
  }
  if (file_ == nullptr) {
    const bool broke = piped_ && !piped_->failure().empty();  // libsndfile saw an end, or a header cut off
    const std::string reason = terminal        ? "it is a terminal (give a file, or pipe the audio in)"
                               : broke         ? piped_->failure()
                               : empty.empty() ? without_final_stop(sf_strerror(nullptr))
                                               : empty;
    if (fd_ >= 0) close(fd_);
    throw ToolError("cannot read " + path_ + ": " + reason);
  }
  if (!info_.seekable && header_cut_off(file_, info_)) {
    sf_close(file_);
    if (fd_ >= 0) close(fd_);
    throw ToolError("cannot read " + path_ + ": it ends within its header");
  }
  promised_frames_ = header_promise(file_, info_);
  const int64_t large_au = reopen_large_au(path, fd, file_, info_);
  if (large_au > 0) promised_frames_ = large_au;
  if (!info_.seekable) promised_frames_ = stream_promise_ = stream_least_ = stream_promise(file_, info_, large_au);
  if (!info_.seekable && (info_.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_W64 && length_known(stream_promise_))
    if (const int64_t bytes = w64_data_bytes(file_); bytes > 0 && length_known(bytes))
      promised_frames_ = stream_least_ = w64_least_frames(bytes, frame_bytes(info_.format, info_.channels));
  raw_layout_ = layout_in_file();
  opened_name_ = path;
  decodes_apart_ = path != standard_stream && (info_.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC &&
                   info_.seekable && info_.frames > 0;
}

void InputFile::seek(uint64_t frame) {
  if (sf_seek(file_, static_cast<sf_count_t>(frame), SEEK_SET) != static_cast<sf_count_t>(frame))
    throw ToolError("cannot read " + path_ + ": " + without_final_stop(sf_strerror(file_)));
}

InputFile::~InputFile() {
  sf_close(file_);
  if (fd_ >= 0) close(fd_);
}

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
      return OutputFormat::Float;
    case SF_FORMAT_DOUBLE:
      return OutputFormat::Double;
    case SF_FORMAT_VORBIS:
      return OutputFormat::Vorbis;
    case SF_FORMAT_OPUS:
      return OutputFormat::Opus;
    case SF_FORMAT_MPEG_LAYER_I:
    case SF_FORMAT_MPEG_LAYER_II:
    case SF_FORMAT_MPEG_LAYER_III:
      return OutputFormat::Mp3;
    default:
      return OutputFormat::Pcm16;
  }
}

void InputFile::check_read() const {
  if (sf_error(file_) != SF_ERR_NO_ERROR)
    throw ToolError("cannot read " + path_ + ": " + libsndfile_reason(sf_error(file_)));
}

// A stream that ends before the frames its header promised fails the read, as
// a cut FLAC file fails libsndfile's: the render would otherwise end early, and
// its writer may have died. Reads stop at the promise (a W64 stream's trailing
// chunks are not samples).
size_t InputFile::frames_to_ask(size_t frames) const {
  if (!length_known(stream_promise_)) return frames;
  return static_cast<size_t>(std::min<uint64_t>(frames, static_cast<uint64_t>(stream_promise_) - frames_streamed_));
}

size_t InputFile::checked_frames(sf_count_t got, size_t asked) {
  check_read();
  if (piped_ && !piped_->failure().empty()) throw ToolError("cannot read " + path_ + ": " + piped_->failure());
  frames_streamed_ += static_cast<uint64_t>(got);
  if (static_cast<size_t>(got) < asked && length_known(stream_promise_) &&
      frames_streamed_ < static_cast<uint64_t>(stream_least_))
    throw ToolError("cannot read " + path_ + ": it ends after " + std::to_string(frames_streamed_) + " of the " +
                    std::to_string(stream_promise_) + " frames its header promises");
  return static_cast<size_t>(got);
}

size_t InputFile::read(int32_t* values, size_t frames) {
  const size_t asked = frames_to_ask(frames);
  return checked_frames(sf_readf_int(file_, values, static_cast<sf_count_t>(asked)), asked);
}

size_t InputFile::read(int16_t* values, size_t frames) {
  const size_t asked = frames_to_ask(frames);
  return checked_frames(sf_readf_short(file_, values, static_cast<sf_count_t>(asked)), asked);
}

RawSampleLayout InputFile::layout_in_file() const {
  RawSampleLayout layout;
  switch (info_.format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_RF64:
    case SF_FORMAT_W64:
    case SF_FORMAT_AIFF:
    case SF_FORMAT_AU:
    case SF_FORMAT_CAF:
      break;
    default:
      return layout;
  }
  switch (info_.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_16:
      layout.bytes = 2;
      break;
    case SF_FORMAT_PCM_24:
      layout.bytes = 3;
      break;
    case SF_FORMAT_PCM_32:
      layout.bytes = 4;
      break;
    case SF_FORMAT_FLOAT:
      layout.bytes = 4;
      layout.is_float = true;
      break;
    case SF_FORMAT_DOUBLE:
      layout.bytes = 8;
      layout.is_float = true;
      break;
    default:
      return layout;
  }
  layout.big_endian = big_endian_on_disk(file_);
  return layout;
}

size_t InputFile::read_raw(void* bytes, size_t frames) {
  const size_t asked = frames_to_ask(frames);
  const sf_count_t frame_bytes = static_cast<sf_count_t>(info_.channels) * raw_layout_.bytes;
  const sf_count_t got = sf_read_raw(file_, bytes, static_cast<sf_count_t>(asked) * frame_bytes);
  return checked_frames(got / frame_bytes, asked);
}

namespace {
// Whether the file holds `bytes` at `offset`.
bool holds_at(int fd, uint64_t offset, const std::vector<unsigned char>& bytes) {
  std::vector<unsigned char> there(bytes.size());
  return pread(fd, there.data(), there.size(), static_cast<off_t>(offset)) == static_cast<ssize_t>(there.size()) &&
         there == bytes;
}
}  // namespace

std::optional<uint64_t> InputFile::samples_offset() {
  struct stat status {};
  if (fd_ < 0 || raw_layout_.bytes == 0 || info_.frames <= 0 || !length_known(info_.frames) ||
      fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode) || sf_seek(file_, 0, SEEK_SET) != 0)
    return std::nullopt;
  const off_t first = lseek(fd_, 0, SEEK_CUR);
  const auto frame_bytes = static_cast<uint64_t>(info_.channels) * static_cast<uint64_t>(raw_layout_.bytes);
  const auto total = static_cast<uint64_t>(info_.frames);
  if (first < 0 || static_cast<uint64_t>(first) + total * frame_bytes > static_cast<uint64_t>(status.st_size))
    return std::nullopt;
  // The first and last frames as libsndfile reads them must lie there.
  const uint64_t ends = std::min<uint64_t>(total, 1024);
  std::vector<unsigned char> read(ends * frame_bytes);
  bool agree = true;
  for (const uint64_t at : {uint64_t{0}, total - ends})
    agree = agree && sf_seek(file_, static_cast<sf_count_t>(at), SEEK_SET) == static_cast<sf_count_t>(at) &&
            read_raw(read.data(), ends) == ends && holds_at(fd_, static_cast<uint64_t>(first) + at * frame_bytes, read);
  if (sf_seek(file_, 0, SEEK_SET) != 0)
    throw ToolError("cannot read " + path_ + ": " + libsndfile_reason(sf_error(file_)));
  if (!agree) return std::nullopt;
  return static_cast<uint64_t>(first);
}

void InputFile::check_whole(uint64_t frames_read) const {
  if (raw_layout_.bytes != 0 && info_.seekable && length_known(info_.frames) &&
      frames_read < static_cast<uint64_t>(info_.frames))
    throw cut_short();
}

bool InputFile::holds_its_length() const {
  if (!info_.seekable || !length_known(info_.frames) || info_.frames == 0 || raw_layout_.bytes != 0) return true;
  const int fd = fd_ >= 0 ? fd_ : STDIN_FILENO;
  SF_INFO info{};
  SNDFILE* file = sf_open(("/proc/self/fd/" + std::to_string(fd)).c_str(), SFM_READ, &info);
  if (file == nullptr) return false;
  const sf_count_t last = info_.frames - 1;
  std::vector<double> samples(2 * static_cast<size_t>(info_.channels));
  const bool holds = info.frames == info_.frames && sf_seek(file, last, SEEK_SET) == last &&
                     sf_readf_double(file, samples.data(), 2) == 1;
  sf_close(file);
  return holds;
}

ToolError InputFile::cut_short() const {
  return ToolError("cannot read " + path_ + ": the file was cut short while it was being read");
}

size_t InputFile::read(double* values, size_t frames) {
  const size_t asked = frames_to_ask(frames);
  return checked_frames(sf_readf_double(file_, values, static_cast<sf_count_t>(asked)), asked);
}

namespace {

// Writes fed to the encoders that depend on their size: about a tenth of a second.
constexpr size_t staged_frames = 4096;

// Whether an encoder's bytes depend on how the samples are cut into writes:
// those that cut their input into frames or packets where each write ends.
bool depends_on_write_sizes(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_VORBIS:
    case SF_FORMAT_OPUS:
    case SF_FORMAT_MPEG_LAYER_III:
      return true;
    default:
      return false;
  }
}

// The descriptor to write: the temporary file's or the target's, or a copy of
// standard output's (closed at the end without closing standard output).
int output_descriptor(const std::string& path, std::unique_ptr<TempOutput>& temp, const std::string& name) {
  if (path != standard_stream) {
    temp = std::make_unique<TempOutput>(path);
    return temp->release_fd();
  }
  if (was_closed_at_start(STDOUT_FILENO)) throw ToolError("cannot write " + name + ": it is closed");
  const int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) throw ToolError("cannot write " + name + ": " + std::strerror(errno));
  return fd;
}

// An audio file held in memory, for libsndfile's virtual I/O.
struct MemoryFile {
  std::string bytes;
  sf_count_t at = 0;
  static MemoryFile& of(void* self) { return *static_cast<MemoryFile*>(self); }
  static sf_count_t length(void* self) { return static_cast<sf_count_t>(of(self).bytes.size()); }
  static sf_count_t seek(sf_count_t offset, int whence, void* self) {
    MemoryFile& file = of(self);
    const sf_count_t to = whence == SEEK_SET ? offset : whence == SEEK_CUR ? file.at + offset : length(self) + offset;
    return to < 0 ? -1 : (file.at = to);
  }
  static sf_count_t read(void* into, sf_count_t size, void* self) {
    MemoryFile& file = of(self);
    const sf_count_t got = std::clamp<sf_count_t>(length(self) - file.at, 0, size);
    std::copy_n(file.bytes.data() + file.at, got, static_cast<char*>(into));
    file.at += got;
    return got;
  }
  static sf_count_t write(const void* from, sf_count_t size, void* self) {
    MemoryFile& file = of(self);
    if (file.at + size > length(self)) file.bytes.resize(static_cast<size_t>(file.at + size));
    std::copy_n(static_cast<const char*>(from), size, file.bytes.data() + file.at);
    file.at += size;
    return size;
  }
  static sf_count_t tell(void* self) { return of(self).at; }
};

// Whether libsndfile reads back the file it makes of no audio in this shape
// (it makes none of Opus or MP3): a file made in memory, opened again.
bool reads_back_when_empty(const SF_INFO& shape) {
  SF_VIRTUAL_IO io{MemoryFile::length, MemoryFile::seek, MemoryFile::read, MemoryFile::write, MemoryFile::tell};
  MemoryFile memory;
  SF_INFO info = shape;
  SNDFILE* file = sf_open_virtual(&io, SFM_WRITE, &info, &memory);
  if (file == nullptr) return false;
  sf_close(file);
  memory.at = 0;
  SF_INFO back{};
  file = sf_open_virtual(&io, SFM_READ, &back, &memory);
  if (file != nullptr) sf_close(file);
  return file != nullptr;
}

}  // namespace

OutputFile::OutputFile(const std::string& path, const FileType& type, int rate, int channels, OutputFormat format,
                       int64_t expected_frames, const std::function<bool()>& length_is_sure)
    : name_(shown_name(path, "standard output")),
      title_(format_info(format).lossy ? format_info(format).description
                                       : type.title + " " + format_info(format).description),
      channels_(channels),
      rate_(rate),
      lossless_(!format_info(format).lossy),
      headerless_(type.major == SF_FORMAT_RAW),
      block_frames_(block_frames(type.major, format)) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = type.major | format_info(format).subtype;
  const int64_t bytes_per_frame = frame_bytes(info.format, channels);
  const bool may_outgrow_wav =
      expected_frames <= 0 || bytes_per_frame == 0 || expected_frames > wav_data_limit / bytes_per_frame;
  shape_ = info;
  out_ = std::make_unique<CheckedOutput>(output_descriptor(path, temp_, name_));
  const bool stream = !out_->seekable();
  if (stream && !writable_to_stream(type))
    throw ToolError("cannot write " + name_ + ": " + type.title + " files cannot be written " +
                    (out_->appends() ? "onto the end of a file opened to append" : "into a pipe") + " (" +
                    stream_types() + " can)");
  if (type.major == SF_FORMAT_FLAC) {  // our own encoder, through the same checked output
    const FlacFormat flac{static_cast<uint32_t>(rate), static_cast<uint32_t>(channels),
                          static_cast<uint32_t>(format_info(format).precision)};
    const bool unsure = stream && length_is_sure && !length_is_sure();
    flac_ = std::make_unique<FlacFile>(*out_, name_, flac, unsure ? 0 : expected_frames);
    raw_layout_.bytes = format_info(format).precision / 8;  // little-endian, as the encoder takes them
    return;
  }
  // RF64 holds plain samples only; a compressed encoding keeps the WAV it asked for.
  const bool rf64 = type.major == SF_FORMAT_WAV && may_outgrow_wav && bytes_per_frame != 0 && !stream;
  if (rf64) info.format = SF_FORMAT_RF64 | (info.format & SF_FORMAT_SUBMASK);
  sink_ = std::make_unique<SndfileSink>(*out_);
  // libsndfile gives RF64's float files a PEAK chunk whatever it is told: kept, without the time (below).
  if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RF64) sink_->zero_peak_timestamps();
  file_ = sink_->open(info);
  if (file_ == nullptr) fail(sf_error(nullptr));
  if (out_->failed()) {  // the header, written at the open
    sf_close(file_);
    file_ = nullptr;
    fail(0);
  }
  if (rf64) sf_command(file_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
  // Keep float files bit-exact and unnormalised apart from our own saturation.
  sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_FALSE);
  // No peak chunk in float files: it holds the second it was written, so two renders
  // of one input would differ in their bytes. The same input gives the same file.
  sf_command(file_, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  sink_->drop_beyond_position();  // the rest of the longer header, with the chunk, it began with
  // Room for the samples, which follow the header: the writer's writes then go quicker.
  // Only in a file of our own, which a failure or a signal removes with its room:
  // standard output's file would keep what was set aside past what was written.
  const bool own_file = temp_ != nullptr && !temp_->direct();
  if (own_file && !stream && expected_frames > 0 && bytes_per_frame != 0 &&
      expected_frames <= INT64_MAX / 2 / bytes_per_frame)
    out_->reserve(out_->position() + expected_frames * bytes_per_frame);
  staged_ = depends_on_write_sizes(info.format);
  if (lays_samples_plainly(info.format & SF_FORMAT_TYPEMASK, format)) {
    raw_layout_.bytes = static_cast<int>(frame_bytes(info.format, 1));
    raw_layout_.is_float = !format_info(format).is_integer;
    raw_layout_.big_endian = big_endian_on_disk(file_);
  }
}

OutputFile::~OutputFile() {
  if (file_ != nullptr) sf_close(file_);
}


// The system's reason when a write failed. Otherwise libsndfile's: an encoder
// that fails before it took any audio (some set themselves up at the first write)
// does not take this rate and channel count.
void OutputFile::fail(int libsndfile_error) {
  std::string why = libsndfile_reason(libsndfile_error);
  if (out_->failed()) {
    why = out_->reason();
  } else if (frames_taken_ == 0) {
    const std::string audio = std::to_string(rate_) + " Hz " + (channels_ == 1 ? "mono" : "stereo") + " audio";
    why = "libsndfile writes no " + title_ + " of " + audio +
          (libsndfile_error == SF_ERR_UNRECOGNISED_FORMAT ? "" : " (" + why + ")");
  } else {
    why = "the " + title_ + " encoder failed: " + why;
  }
  throw ToolError("cannot write " + name_ + ": " + why);
}

void OutputFile::check_written(sf_count_t written, sf_count_t wanted) {
  if (written != wanted || out_->failed()) fail(sf_error(file_));
}

namespace {
sf_count_t write_frames(SNDFILE* file, const int32_t* values, sf_count_t frames) {
  return sf_writef_int(file, values, frames);
}
sf_count_t write_frames(SNDFILE* file, const float* values, sf_count_t frames) {
  return sf_writef_float(file, values, frames);
}
sf_count_t write_frames(SNDFILE* file, const double* values, sf_count_t frames) {
  return sf_writef_double(file, values, frames);
}
}  // namespace

template <typename Sample>
void OutputFile::write_staged(const Sample* values, size_t frames) {
  std::vector<Sample>& staged = [&]() -> std::vector<Sample>& {
    if constexpr (std::is_same_v<Sample, int32_t>)
      return staged_ints_;
    else if constexpr (std::is_same_v<Sample, float>)
      return staged_floats_;
    else
      return staged_doubles_;
  }();
  const size_t chunk = staged_frames * static_cast<size_t>(channels_);
  const auto write_chunk = [&](const Sample* from, size_t values_in_it) {
    const auto count = static_cast<sf_count_t>(values_in_it / static_cast<size_t>(channels_));
    check_written(write_frames(file_, from, count), count);
    frames_taken_ += static_cast<uint64_t>(count);
  };
  const size_t count = frames * static_cast<size_t>(channels_);
  size_t used = 0;
  if (!staged.empty()) {  // make up the chunk begun before
    used = std::min(count, chunk - staged.size());
    staged.insert(staged.end(), values, values + used);
    if (staged.size() < chunk && frames != 0) return;
    write_chunk(staged.data(), staged.size());
    staged.clear();
  }
  for (; count - used >= chunk; used += chunk) write_chunk(values + used, chunk);  // whole chunks in place
  staged.assign(values + used, values + count);
  if (frames == 0 && !staged.empty()) {  // the end: what is left, in one last write
    write_chunk(staged.data(), staged.size());
    staged.clear();
  }
}

template <typename Sample>
void OutputFile::write_samples(const Sample* values, size_t frames) {
  frames_written_ += frames;
  if (staged_) return write_staged(values, frames);
  const auto count = static_cast<sf_count_t>(frames);
  check_written(write_frames(file_, values, count), count);
  frames_taken_ += frames;
}

void OutputFile::write(const int32_t* values, size_t frames) { write_samples(values, frames); }
void OutputFile::write(const float* values, size_t frames) { write_samples(values, frames); }
void OutputFile::write(const double* values, size_t frames) { write_samples(values, frames); }

void OutputFile::write_raw(const void* bytes, size_t frames) {
  frames_written_ += frames;
  if (flac_) {
    flac_->write_next(frames);
    frames_taken_ += frames;
    return;
  }
  const sf_count_t length = static_cast<sf_count_t>(frames) * channels_ * raw_layout_.bytes;
  check_written(sf_write_raw(file_, bytes, length), length);
  frames_taken_ += frames;
}

void OutputFile::close() {
  if (flac_) {
    flac_->close();
    if (!out_->close()) fail(0);
    return verify();
  }
  if (staged_) {  // what is left, in one last write
    write_staged<int32_t>(nullptr, 0);
    write_staged<float>(nullptr, 0);
    write_staged<double>(nullptr, 0);
  }
  pad_last_block();
  const int status = sf_close(file_);
  file_ = nullptr;
  sink_->flush();
  if (!out_->close() || status != 0) fail(status);
  verify();
}

// Silence up to a whole block, where the type has blocks (block_frames).
void OutputFile::pad_last_block() {
  const uint64_t blocks = static_cast<uint64_t>(block_frames_);
  const auto short_by = static_cast<sf_count_t>((blocks - frames_taken_ % blocks) % blocks);
  if (short_by == 0) return;
  const std::vector<int32_t> silence(static_cast<size_t>(short_by) * static_cast<size_t>(channels_), 0);
  check_written(sf_writef_int(file_, silence.data(), short_by), short_by);
  frames_taken_ += static_cast<uint64_t>(short_by);
}

// A file of its own is read back as far as its header: the length it says must
// be what was written, in whole blocks where the type has them. Lossy encodings
// are allowed the frames the encoder pads.
void OutputFile::verify() const {
  if (!temp_ || temp_->direct()) {  // nothing to read back: what a file of its own would show, where it can be known
    if (frames_written_ == 0 && sink_ && !headerless_ && !reads_back_when_empty(shape_)) throw no_audio();
    return;
  }
  struct stat status {};
  if (stat(temp_->path().c_str(), &status) != 0 || status.st_size != out_->end())
    throw ToolError("cannot write " + name_ + ": the finished file holds " + std::to_string(status.st_size) +
                    " bytes, not the " + std::to_string(out_->end()) + " written");
  if (headerless_) return;  // its size was all there is to see
  SF_INFO info{};
  SNDFILE* file = sf_open(temp_->path().c_str(), SFM_READ, &info);
  if (file == nullptr && frames_written_ == 0) throw no_audio();  // Opus and MP3
  if (file == nullptr)
    throw ToolError("cannot write " + name_ + ": the finished " + title_ + " file does not read back (" +
                    without_final_stop(sf_strerror(nullptr)) + ")");
  sf_close(file);
  const auto written = static_cast<int64_t>(frames_written_);
  const int64_t in_blocks = (written + block_frames_ - 1) / block_frames_ * block_frames_;
  // A header may leave the length unsaid (FLAC's total of 0 for no audio).
  const bool length_right =
      !length_known(info.frames) || (lossless_ ? info.frames == in_blocks : info.frames >= written);
  const auto differs = [](int64_t found, int64_t wrote, const char* unit) {
    return std::to_string(found) + unit + ", not the " + std::to_string(wrote) + " written";
  };
  std::string found;
  if (!length_right)
    found = differs(info.frames, written, " frames");
  else if (info.samplerate != rate_)  // HTK's rate as a whole number of 100 ns steps
    found = differs(info.samplerate, rate_, " Hz");
  else if (info.channels != channels_)
    found = differs(info.channels, channels_, " channels");
  if (!found.empty())
    throw ToolError("cannot write " + name_ + ": the finished " + title_ + " file reads back as " + found);
}

ToolError OutputFile::no_audio() const {
  return ToolError("cannot write " + name_ + ": the input holds no audio, and libsndfile makes no valid " + title_ +
                   " file of none");
}

void OutputFile::commit() {
  if (temp_) temp_->commit();
}
