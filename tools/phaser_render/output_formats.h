// The sample formats phaser-render writes and the file types it writes them
// in: one table each, read by the command line, the file writer and the messages.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class OutputFormat { Pcm16, Pcm24, Pcm32, Float, Double, Vorbis, Opus, Mp3 };

struct OutputFormatInfo {
  OutputFormat format;
  const char* name;  // the --format value, and the format's name in messages
  int subtype;       // libsndfile's subtype
  int precision;     // significant bits of a sample, for choosing the nearest format
  bool lossy;        // a compressed encoding, fed float samples
  bool is_integer;   // integer PCM; otherwise float samples are written
  const char* description;
  // The libsndfile type a compressed encoding is written in (libsndfile's check
  // also passes WAV for MPEG, which it then cannot write); 0 for plain samples.
  int container;
};

// Lossless ones first, in rising order of precision.
extern const OutputFormatInfo output_formats[8];

const OutputFormatInfo& format_info(OutputFormat format);
std::optional<OutputFormat> format_named(std::string_view name);
// "a, b or c", of the formats' names.
std::string format_list(const std::vector<OutputFormat>& formats);
// The names of every sample format phaser-render writes, as format_list gives them.
std::string all_formats_list();

// A file type the output can have: an extension or --type value, the
// libsndfile major format, and the sample format it is written in by default
// when it cannot hold the input's (for types that hold compressed audio only).
struct FileType {
  std::string name;  // "wav", "flac", ...
  int major;
  std::optional<OutputFormat> preferred;
  std::string title;  // "WAV", "FLAC", ... for messages
};

// The type a name (an extension without its dot, or a --type value) stands for.
std::optional<FileType> file_type_named(std::string_view name);
// The type an output's extension names, or nothing.
std::optional<FileType> file_type_of_path(const std::string& path);
// A few common type names, for messages.
inline constexpr const char* common_types = "wav, aiff, flac, ogg, opus, au, caf, w64 or raw";

// Whether a type can be written into a pipe: its first header stands for a
// stream of any length, so nothing needs rewriting at the end.
bool writable_to_stream(const FileType& type);
// The names of the types that can, for messages: "au, raw, ...".
std::string stream_types();

// Whether libsndfile lays this format's samples in a file of this libsndfile
// type (major format) as they are: interleaved in one run after a header that
// it writes whole before them and rewrites in place at the end, each sample in
// the byte order SFC_RAW_DATA_NEEDS_ENDSWAP tells, and nothing in the file that
// depends on their values. Those samples can be written as their bytes
// (OutputFile::write_raw) with the same file as a result.
bool lays_samples_plainly(int major, OutputFormat format);

// Why a file of this type cannot hold this rate, as the words that follow the
// type's title in a message ("HTK files ..."); empty when it can. HTK keeps the
// sample period in whole 100 ns steps, and another rate would read back as
// another (44100 Hz as 44247 Hz). FLAC's encoder takes the rates its frames can
// state, also for a file of no audio, which it would be refused once it had some.
std::string rate_refusal(const FileType& type, int rate);

// The frames libsndfile writes a file of this libsndfile type and format in,
// whole blocks only: 10 for PAF's 24-bit samples, whose length the format
// counts in blocks (its header has no count of frames: a reader sees the
// padding of the last block as frames); 1 otherwise. libsndfile fills a last
// block with what its buffer held, the block before's samples: the writer
// pads it with silence instead.
int block_frames(int major, OutputFormat format);

// The formats a file of this type holds at this rate and channel count.
std::vector<OutputFormat> formats_held(const FileType& type, int rate, int channels);

// The format an output gets when none is asked for: `wanted` (the input's own)
// when the type holds it, otherwise the nearest one it holds: the least precise
// format that still holds all of `wanted`'s precision, else the most precise
// one; a compressed one only when the type holds nothing else.
std::optional<OutputFormat> nearest_format(OutputFormat wanted, const std::vector<OutputFormat>& held,
                                           const FileType& type);
