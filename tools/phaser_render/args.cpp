/*
 * Turns the command line into an Options value, or into an exit code when the program is to stop
 * at once. Options are first collected as text, and validators refuse bad text while CLI11 parses,
 * so the later conversions to numbers, formats and presets can ignore errors. After parsing, the
 * order matters: the output type is set before the files are assigned, and files and gain are set
 * before the combinations are checked. Bad usage is thrown as CLI11 validation errors, which
 * parse_args reports on stderr in one place with exit code 2. Module parameters come last, each
 * from its own option, else from the chosen preset, else left out.
 */
#include "args.h"

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "driver/filter_driver.h"
#include "phaser/phaser_presets.h"
#include "phaser/sweep_cycle.h"
#include "sample_streams.h"
#include "qrx32/filter_host.h"
#include "temp_output.h"
#include "manual_page.h"

#ifndef PHASER_VERSION
// Must be a string literal, because --version joins it to the text around it at compile time.
#define PHASER_VERSION "unknown"
#endif

namespace fs = std::filesystem;

namespace {

// The options that set module parameters; their names, bounds and defaults
// come from the module's own table.
struct ParamOption {
  // Also serves as the index into a preset's values array, so the enum and those arrays have to
  // keep one order.
  PhaserParam param;
  // Has to begin with two hyphens: presets_table skips two characters to get its column heading,
  // so "--base-freq" becomes "base-freq".
  const char* flag;
  const char* value_name;
};
// The order here fixes the order of Options::params and of the columns in --list-presets.
// parse_args keeps its texts and option pointers in arrays with the same indices, so a new row
// needs no other change there.
constexpr ParamOption param_options[] = {
    {PhaserParam::Feedback, "--feedback", "F"}, {PhaserParam::Rate, "--rate", "HZ"},
    {PhaserParam::Range, "--range", "OCTAVES"}, {PhaserParam::BaseFreq, "--base-freq", "HZ"},
    {PhaserParam::Mix, "--mix", "M"},
};

// Counts single samples, not frames: a mono frame takes one and a stereo frame two, which is why
// the help for --pass-frames halves it for stereo.
constexpr uint32_t scratch_values = scratch_buffer_bytes / sizeof(int32_t);

// What the rate's bounds do not say: the sweep's per-frame factor is a float,
// so its true cycle (said with the settings) is not 1 / rate where that factor
// is near 1, and where it rounds to 1 (rate times range below about 2^-25 / ln 2
// of the sample rate) the sweep stands still. Following a slow sweep takes tens
// of milliseconds: for --help only.
std::string rate_note() {
  // The note's text names this rate, the 0.01 Hz and the 1 octave outright, so a change to any of
  // them has to be made in the text too.
  constexpr double rate = 48000;
  Phaser slow;
  phaser_init(slow, rate);
  phaser_set_param(slow, PhaserParam::Rate, 0.01f, rate);
  phaser_set_param(slow, PhaserParam::Range, 1.0f, rate);
  // The nominal cycle at 0.01 Hz is 100 s, so multiplying by 0.01 gives the true cycle as a share
  // of it; a cycle of 101 s would give 0.01, printed as +1.0 %.
  const double longer = phaser_sweep_cycle(slow, rate).seconds * 0.01 - 1.0;
  char note[320];
  // The threshold is 2^-25 / ln 2, about 4.3e-08 of the sample rate, which at 48000 Hz is 0.0021.
  // The example of 0.01 Hz over 1 octave has a product of 0.01, well above it, so its sweep does
  // move.
  std::snprintf(note, sizeof note,
                "; the true cycle, said with the settings, differs from 1/HZ at slow rates and narrow ranges (%+.1f %% "
                "at 0.01 Hz over 1 octave at 48 kHz), and the sweep stands still where HZ times OCTAVES is below "
                "about %.3g times the sample rate (%.4f at 48 kHz)",
                100.0 * longer, 0x1p-25 / std::log(2.0), rate * 0x1p-25 / std::log(2.0));
  return note;
}

std::string param_help(const PhaserParamInfo& info) {
  return std::string(info.name) + " (" + info.unit + "), " + float_text(info.lower) + " to " + float_text(info.upper) +
         ", default " + float_text(info.default_value);
}

// A number the option's value must be: finite, within float range for the
// module's parameters, whole and within bounds for counts.
CLI::Validator number_check(bool as_float) {
  // A CLI11 validator returns an empty string to accept the text and a message to refuse it; the
  // validators below work the same way.
  return CLI::Validator(
      [as_float](const std::string& text) {
        std::string problem;
        const double value = parse_number(text, problem);
        // Guards the later cast to float: 1e39 is a fine double but exceeds FLT_MAX (about
        // 3.4e38). The parameter's own lower and upper bounds are shown in the help but not tested
        // here.
        if (problem.empty() && as_float && std::fabs(value) > FLT_MAX) problem = "'" + text + "' is out of range";
        return problem;
      },
      "");
}

std::string number_text(double value) {
  char text[32];
  // to_chars writes the shortest text that reads back as the same double and adds no terminating
  // zero, so the string ends at result.ptr. The 32 characters are enough for any double in this
  // form.
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

// A gain the conversion can apply: within gain_limit_db either way.
CLI::Validator gain_check() {
  return CLI::Validator(
      [](const std::string& text) {
        std::string problem;
        const double value = parse_number(text, problem);
        // The limit itself is accepted. The range is tested only when the text parsed, so that the
        // message about malformed text is not replaced.
        if (problem.empty() && std::fabs(value) > gain_limit_db)
          problem = "'" + text + "' is beyond " + number_text(gain_limit_db) + " dB either way";
        return problem;
      },
      "");
}

// Both bounds are accepted. Passing this check is what makes the casts to unsigned types in
// parse_args exact. Since the text is read as a double, "1e3" counts as 1000, while "2.5" is
// refused.
CLI::Validator whole_number_check(uint32_t lower, uint32_t upper) {
  return CLI::Validator(
      [lower, upper](const std::string& text) {
        std::string problem;
        const double value = parse_number(text, problem);
        // Leaves before the value is used: text that does not parse may come back as 0, and a
        // range message about it would mislead.
        if (!problem.empty()) return problem;
        if (value != std::floor(value)) return "'" + text + "' is not a whole number";
        if (value < lower || value > upper)
          return "'" + text + "' is not within " + std::to_string(lower) + " to " + std::to_string(upper);
        return std::string();
      },
      "");
}

// A path given on the command line is a path: never empty.
const CLI::Validator non_empty_path(
    [](const std::string& text) { return text.empty() ? std::string("an empty name is not a file") : std::string(); },
    "");

// A picture is written to a file: "-" names none (standard output holds the audio or nothing).
const CLI::Validator picture_path(
    [](const std::string& text) {
      if (text == "-") return std::string("pictures are written to files, not standard output (./- names a file '-')");
      return text.empty() ? std::string("an empty name is not a file") : std::string();
    },
    "");

const CLI::Validator format_check(
    [](const std::string& text) {
      // Only tests that the name is known; parse_args looks the same text up again to get the
      // format itself.
      if (format_named(text)) return std::string();
      return "'" + text + "' is not a sample format (" + all_formats_list() + ")";
    },
    "");

const CLI::Validator type_check(
    [](const std::string& text) {
      // As with formats, the lookup is repeated in parse_args once parsing has succeeded.
      if (file_type_named(text)) return std::string();
      return "'" + text + "' is not a file type phaser-render knows (" + common_types + ")";
    },
    "");

// With --output-dir, every positional file is an input.
void assign_inputs(Options& options, const std::vector<std::string>& files) {
  if (options.demo) throw CLI::ValidationError("--demo writes one OUTPUT, not into --output-dir");
  if (files.empty()) throw CLI::ValidationError("--output-dir needs at least one INPUT");
  std::vector<std::string> outputs;
  for (const std::string& file : files) {
    if (file.empty()) throw CLI::ValidationError("an empty name is not a file");
    if (file == "-") throw CLI::ValidationError("standard input has no name to be written under in --output-dir");
    // Uses options.type for the extension, so parse_args has to set the type before it assigns
    // files. Otherwise the names compared here would not be the ones written.
    const std::string output = output_in_dir(options, file);
    // Inputs from different folders can collide: a/x.wav and b/x.wav both become x.wav in the
    // output folder. With --type, x.wav and x.aiff collide too, as they differ only in the
    // extension that is replaced.
    if (std::find(outputs.begin(), outputs.end(), output) != outputs.end())
      throw CLI::ValidationError("two inputs would be written to one file, " + output);
    outputs.push_back(output);
  }
  options.inputs = files;
  // The single-file fields take the first pair, so code that looks at input and output finds a
  // real name in this mode too.
  options.input = files.front();
  options.output = outputs.front();
}

// Positional files, after --demo has been taken into account.
void assign_files(Options& options, const std::vector<std::string>& files) {
  if (!options.output_dir.empty()) return assign_inputs(options, files);
  const size_t wanted = options.demo ? 1 : 2;
  if (files.size() != wanted)
    throw CLI::ValidationError(options.demo ? "--demo takes one file, the OUTPUT"
                                            : "expected INPUT and OUTPUT files (or --demo OUTPUT)");
  for (const std::string& file : files)
    if (file.empty()) throw CLI::ValidationError("an empty name is not a file");
  // With --demo the one file is both first and last; input then stays empty, which the checks
  // below take as "no input file".
  options.output = files.back();
  if (!options.demo) options.input = files.front();
}

// Whether two paths name one file: by identity when both exist (a device such as
// /dev/null may take any number of outputs), by their resolved absolute names
// when neither does yet. Links to a file name that file.
bool same_file(const std::string& a, const std::string& b) {
  const fs::path first = followed_links(a), second = followed_links(b);
  struct stat first_status {
  }, second_status{};
  // Any failure of stat counts as "does not exist", a folder that may not be searched included.
  const bool first_exists = stat(first.c_str(), &first_status) == 0;
  const bool second_exists = stat(second.c_str(), &second_status) == 0;
  if (first_exists && second_exists)
    return first_status.st_dev == second_status.st_dev && first_status.st_ino == second_status.st_ino &&
           !S_ISCHR(first_status.st_mode);
  // A file that exists and one that does not cannot be the same, so names are compared only when
  // both are missing.
  if (first_exists != second_exists) return false;
  std::error_code error;
  const fs::path first_name = fs::weakly_canonical(fs::absolute(first), error);
  const fs::path second_name = fs::weakly_canonical(fs::absolute(second), error);
  return !error && first_name == second_name;
}

// Whether standard output is the very file `path` names (as with "- >> input").
bool standard_output_is(const std::string& path) {
  struct stat out {}, file{};
  // Only a regular file can match: a terminal, a pipe or /dev/null as standard output is never
  // taken for the input. A path that cannot be examined gives false.
  return fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode) && stat(path.c_str(), &file) == 0 &&
         out.st_dev == file.st_dev && out.st_ino == file.st_ino;
}

// No output may replace the input or another output.
void check_distinct_files(const Options& options) {
  // Needs its own test because the loop below skips "-", which has no path to compare.
  if (options.output == "-" && !options.input.empty() && options.input != "-" && standard_output_is(options.input))
    throw CLI::ValidationError("standard output is the input file ('" + options.input + "')");
  // Holds references into options, so the table must not outlive the call.
  struct Named {
    const char* role;
    const std::string& path;
  };
  const Named files[] = {{"the input", options.input},
                         {"the output", options.output},
                         {"--spectrogram", options.spectrogram},
                         {"--response", options.response}};
  // Compares each pair once, k always being after i: the four entries make six pairs.
  for (size_t i = 0; i < std::size(files); ++i)
    for (size_t k = i + 1; k < std::size(files); ++k) {
      const std::string &first = files[i].path, &second = files[k].path;
      // An empty path means that the file was not asked for, or that --demo supplies the input.
      if (first.empty() || second.empty() || first == "-" || second == "-") continue;
      if (same_file(first, second))
        throw CLI::ValidationError(std::string(files[i].role) + " and " + files[k].role + " are the same file ('" +
                                   second + "')");
    }
}

// A named pipe or a socket, which a second render would wait on for a writer
// that never comes, or find empty.
bool is_pipe(const std::string& path) {
  struct stat status {};
  // stat follows links, so a link to a pipe counts as one. A path that cannot be examined, the
  // empty one included, counts as no pipe.
  return stat(path.c_str(), &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
}

// Expects files, output_dir, gain_db and the flags to be set already. The format comes as the
// typed text because options.format is filled in only after this check; empty means that --format
// was not given.
void check_combinations(const Options& options, const std::string& format) {
  if (options.verbatim && options.demo)
    throw CLI::ValidationError("--verbatim needs a 32-bit integer PCM input file, not the demo");
  if (options.verbatim && !format.empty() && format != "pcm32")
    throw CLI::ValidationError("--verbatim writes pcm32 only; drop --format or give --format pcm32");
  // Looks at the value, not at whether the option was typed, so "--gain 0" is accepted together
  // with --verbatim, and likewise with --normalize below.
  if (options.verbatim && (options.gain_db != 0.0 || options.normalize))
    throw CLI::ValidationError("--verbatim writes the build-buffer values unchanged; --gain does not apply");
  if (options.normalize && options.gain_db != 0.0)
    throw CLI::ValidationError("--normalize finds the gain itself; give --gain or --normalize");
  // With --demo the input is empty, which is neither "-" nor a pipe, so the demo can be
  // normalized.
  if (options.normalize && (options.input == "-" || is_pipe(options.input) || !options.output_dir.empty()))
    throw CLI::ValidationError(
        "--normalize renders its one input twice: not standard input or a pipe, not --output-dir");
  if (!options.output_dir.empty() && (!options.spectrogram.empty() || !options.response.empty()))
    throw CLI::ValidationError("--spectrogram and --response draw one file's pictures, not with --output-dir");
  // The pairwise check covers single-file use. With --output-dir pictures have been refused above,
  // and each input is compared with the output made from it: a.wav with "--output-dir ." would be
  // written to ./a.wav, which is itself.
  if (options.output_dir.empty()) return check_distinct_files(options);
  for (const std::string& input : options.inputs)
    if (same_file(input, output_in_dir(options, input)))
      throw CLI::ValidationError("the input and the output are the same file ('" + input + "')");
}

// A preset's name or slug as the slugs spell it: lower case, a space or an
// underscore as a hyphen ("Deep jet" and DEEP_JET are deep-jet).
std::string folded(const std::string& text) {
  std::string out;
  for (const char c : text)
    out += c == ' ' || c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The preset `text` names by its slug or its name, folded alike; null for none.
const PhaserPreset* preset_named(const std::string& text) {
  // Preset slugs are compared as they stand, so they must already be in folded form: lower case,
  // with hyphens. Names are folded on the spot. The first match in table order wins, and the
  // pointer refers into phaser_presets.
  const std::string wanted = folded(text);
  for (const PhaserPreset& preset : phaser_presets)
    if (wanted == preset.slug || wanted == folded(preset.name)) return &preset;
  return nullptr;
}

std::string preset_slugs() {
  std::string slugs;
  for (const PhaserPreset& preset : phaser_presets) slugs += (slugs.empty() ? "" : ", ") + std::string(preset.slug);
  return slugs;
}

const CLI::Validator preset_check(
    [](const std::string& text) {
      if (preset_named(text)) return std::string();
      return "'" + text + "' is not a preset (" + preset_slugs() + ")";
    },
    "");

std::string param_flags_list() {
  std::string flags;
  for (const ParamOption& option : param_options) flags += (flags.empty() ? "" : ", ") + std::string(option.flag);
  return flags;
}

std::string preset_help() {
  return "the settings of a preset the plug-ins and the page offer: a slug, which needs no quotes (" + preset_slugs() +
         "), or a name as they show it (\"Deep jet\"); case, and spaces against hyphens or underscores, do not "
         "matter. Each of " + param_flags_list() + " given too sets its one value instead, before or after "
         "--preset; --list-presets gives their values";
}

// --list-presets: a row for each preset (slug, name, the five values), in
// columns headed by the options that set the values and their units.
std::string presets_table() {
  std::vector<std::vector<std::string>> rows(1, {"slug", "name"});
  for (const ParamOption& option : param_options) {
    // The unit follows the heading in brackets, except for "fraction", which is left out.
    const std::string unit = param_info(option.param).unit;
    rows[0].push_back(std::string(option.flag + 2) + (unit == "fraction" ? "" : " (" + unit + ")"));
  }
  // Cells are appended in the order of param_options, while preset.values is indexed by the enum,
  // so columns can be reordered without touching the presets.
  for (const PhaserPreset& preset : phaser_presets) {
    rows.push_back({preset.slug, preset.name});
    for (const ParamOption& option : param_options)
      rows.back().push_back(float_text(preset.values[static_cast<uint32_t>(option.param)]));
  }
  // Every row has as many cells as the heading row, which is what keeps widths[i] within range.
  std::vector<size_t> widths(rows[0].size());
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  std::string table;
  for (const auto& row : rows) {
    // Pads each cell to its column's width plus two spaces: a cell of 4 characters in a column 9
    // wide gets 7. The last cell is left out of the loop so that lines do not end in spaces.
    for (size_t i = 0; i + 1 < row.size(); ++i) table += row[i] + std::string(widths[i] - row[i].size() + 2, ' ');
    table += row.back() + "\n";
  }
  return table;
}

// --help and --version go to standard output; a failed write is a failure.
int print_out(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  // fputs may only fill the buffer, so an error such as a full disk can first show at the flush.
  // The result becomes the program's exit code.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "phaser-render: cannot write to standard output: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace

// Both the validators and the final conversions go through here, so text that passed its check is
// certain to convert to the same value later.
double parse_number(const std::string& text, std::string& problem) {
  problem.clear();
  // from_chars takes a minus sign only; a plus is as natural ("--gain +3").
  const bool plus = !text.empty() && text[0] == '+';
  const char* begin = text.data() + (plus ? 1 : 0);
  const char* end = text.data() + text.size();
  double value = 0;
  // Without this, "+-3" would lose its plus and be read as -3.
  const bool signed_twice = plus && begin != end && (*begin == '-' || *begin == '+');
  // Empty text and a lone "+" go straight to invalid_argument. from_chars ignores the locale, so
  // the decimal separator is always a point, and it accepts "inf" and "nan", which is why
  // finiteness is tested below.
  const auto [stop, error] = begin != end && !signed_twice
                                 ? std::from_chars(begin, end, value, std::chars_format::general)
                                 : std::from_chars_result{begin, std::errc::invalid_argument};
  // Requires the whole text to have been consumed: "1e999" is out of range, but "1e999x" is not a
  // number.
  if (error == std::errc::result_out_of_range && stop == end)
    problem = "'" + text + "' is out of range";
  else if (error != std::errc() || stop != end)
    problem = "'" + text + "' is not a number";
  else if (!std::isfinite(value))
    problem = "'" + text + "' is not a finite number";
  return value;
}

std::string output_in_dir(const Options& options, const std::string& input) {
  fs::path name = fs::path(input).filename();
  // Replaces only the last extension, or adds one where there is none: with type name "flac",
  // take.1.wav becomes take.1.flac and take becomes take.flac.
  if (options.type) name.replace_extension(options.type->name);
  return (fs::path(options.output_dir) / name).string();
}

const PhaserParamInfo& param_info(PhaserParam param) { return phaser_param_info(param); }

std::string float_text(float value) {
  char text[32];
  // Converts the float itself, not a double made from it: 0.1f gives "0.1", where the double would
  // give 0.10000000149011612.
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

// CLI11 keeps references to the local variables bound below and fills them during app.parse, so
// they are all declared at this level. When options is empty in the result, the message or text
// has already been printed and the caller only has to exit with the code.
ParsedArgs parse_args(int argc, char** argv) {
  CLI::App app(
      "Runs an audio file, or a built-in demo signal, through the Phaser Filter module\n"
      "as a host would, and writes the result (and, if asked, its spectrogram and the\n"
      "effect's magnitude response).\n\n"
      "  phaser-render [OPTIONS] INPUT OUTPUT\n"
      "  phaser-render --demo [OPTIONS] OUTPUT\n"
      "  phaser-render [OPTIONS] INPUT... --output-dir DIR\n\n"
      "INPUT or OUTPUT '-' is standard input or output (the output then needs --type).\n",
      "phaser-render");
  Options options;
  std::vector<std::string> files;
  // Defaults are text as well, so they take the same conversion as typed values. Validators see
  // typed values only: jobs can be 0 by default, but "--jobs 0" is refused, as its check begins at
  // 1.
  std::string format, type, pass_frames = "1024", gain = "0", jobs = "0";
  std::string values[std::size(param_options)];
  std::vector<CLI::Option*> param_flags;
  app.add_option("FILES", files, "INPUT and OUTPUT audio files; the output's type follows its extension")
      ->type_name("FILE");
  // Applies to options added from here on; FILES, added before it, collects all its values.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);  // a repeated option: the last counts
  for (size_t i = 0; i < std::size(param_options); ++i) {
    const ParamOption& option = param_options[i];
    param_flags.push_back(app.add_option(option.flag, values[i], param_help(param_info(option.param)))
                              ->type_name(option.value_name)
                              ->check(number_check(true)));
  }
  std::string preset;
  const CLI::Option* preset_flag =
      app.add_option("--preset", preset, preset_help())->type_name("NAME")->check(preset_check);
  bool list_presets = false;
  app.add_flag("--list-presets", list_presets, "print each preset's slug, name and values, and stop");
  app.add_option("--gain", gain,
                 "gain in dB on the module's output, before conversion and saturation (default 0; at most " +
                     number_text(gain_limit_db) + " dB either way)")
      ->type_name("DB")
      ->check(gain_check());
  // The check allows the mono maximum, as the channel count is not known while parsing; the stereo
  // limit is only stated in the help.
  app.add_option("--pass-frames", pass_frames,
                 "frames per mixing pass (default 1024; at most " + std::to_string(scratch_values) + " mono or " +
                     std::to_string(scratch_values / 2) + " stereo frames)")
      ->type_name("N")
      ->check(whole_number_check(1, scratch_values));
  app.add_option("--format", format,
                 "output samples: " + all_formats_list() +
                     " (default: the input's when the output's type holds it, else the nearest it holds)")
      ->type_name("FORMAT")
      ->check(format_check);
  app.add_option("-t,--type", type,
                 std::string("output file type (") + common_types + "; default: from the OUTPUT's extension)")
      ->type_name("TYPE")
      ->check(type_check);
  app.add_flag("--demo", options.demo, "render a built-in test signal (noise, then a chord; 44.1 kHz stereo)");
  app.add_option("--spectrogram", options.spectrogram, "also draw the output's spectrogram into this PNG file")
      ->type_name("PNG")
      ->check(picture_path);
  app.add_option("--response", options.response,
                 "also draw the effect's magnitude response at the sweep's bottom, middle and top into this PNG file")
      ->type_name("PNG")
      ->check(picture_path);
  app.add_flag("--normalize", options.normalize,
               "render twice: first to find the output's peak, then with the gain (to a tenth of a dB) that brings "
               "it to full scale");
  app.add_flag("--verbatim", options.verbatim,
               "exact mode: 32-bit integer PCM in, values mixed unscaled, build-buffer values out as pcm32");
  app.add_option("--module", options.module_path,
                 "the filter module file (default: beside this program); a bare name is in the current folder")
      ->type_name("PATH")
      ->check(non_empty_path);
  app.add_option("--output-dir", options.output_dir,
                 "render every FILE given into DIR under its own name (with --type, its extension), "
                 "several at once sharing the cores")
      ->type_name("DIR")
      ->check(non_empty_path);
  app.add_flag("-q,--quiet", options.quiet, "print nothing but errors and warnings");
  app.add_flag("-v,--verbose", options.verbose, "also say how the render was shared among threads");
  app.add_option("-j,--jobs", jobs,
                 "threads for the render (default: the cores available; at most " + std::to_string(jobs_per_core) +
                     " times the cores, or " + std::to_string(jobs_cap_floor) +
                     "); 1 runs the passes through the module")
      ->type_name("N")
      ->check(whole_number_check(1, 4096));
  bool version = false;
  app.add_flag("--version", version, "print the version and stop");
  bool manual = false;
  app.add_flag("--manual", manual, "print the manual page in roff (read it with: phaser-render --manual | man -l -) and stop");
  // For --help and the manual page only: the note takes tens of milliseconds.
  auto add_rate_note = [&] {
    // Finds the rate by its parameter, not by position, and replaces the whole description, so the
    // usual help text is built again in front of the note.
    for (size_t i = 0; i < std::size(param_options); ++i)
      if (param_options[i].param == PhaserParam::Rate)
        param_flags[i]->description(param_help(param_info(PhaserParam::Rate)) + rate_note());
  };
  try {
    app.parse(argc, argv);
    // These three stop before files are assigned, so they work without any FILES. If several are
    // given, --version comes before --manual, and --manual before --list-presets.
    if (version) return {std::nullopt, print_out("phaser-render " PHASER_VERSION "\n")};
    if (manual) {
      add_rate_note();
      return {std::nullopt, print_out(manual_page(app))};
    }
    if (list_presets) return {std::nullopt, print_out(presets_table())};
    if (!type.empty()) options.type = file_type_named(type);  // names the outputs in --output-dir
    // Throws the same error family as app.parse, so a wrong number of files is reported like any
    // other usage error.
    assign_files(options, files);
    // Takes messages that cannot occur: the defaults are well formed and typed text has passed its
    // validator.
    std::string unused;
    options.gain_db = parse_number(gain, unused);
    options.pass_frames = static_cast<uint32_t>(parse_number(pass_frames, unused));
    options.jobs = static_cast<unsigned>(parse_number(jobs, unused));
    check_combinations(options, format);
    options.schedule = schedule_from_environment();
    options.cut_input_to_bytes = input_cut_from_environment();
    options.pictures_loaded_first = pictures_loaded_first_from_environment();
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so its handler has to stand first; otherwise --help
    // would be reported as a usage error.
    add_rate_note();
    return {std::nullopt, print_out(app.help())};
  } catch (const CLI::ParseError& error) {
    std::fprintf(stderr, "phaser-render: %s (see --help)\n", error.what());
    // Exit code 2 marks wrong usage; a ToolError, such as one from a testing variable that is not
    // a count, exits with 1 below.
    return {std::nullopt, 2};
  }
  catch (const ToolError& error) {
    std::fprintf(stderr, "phaser-render: %s\n", error.what());
    return {std::nullopt, 1};
  }
  // A preset gives every value that no option of its own gives.
  const PhaserPreset* chosen = preset_flag->count() > 0 ? preset_named(preset) : nullptr;
  // Only values that were asked for are added. "--preset deep-jet --rate 2" gives five entries,
  // with the rate 2 and the other four from the preset; "--rate 2" alone gives one entry.
  for (size_t i = 0; i < std::size(param_options); ++i) {
    const PhaserParam param = param_options[i].param;
    std::string unused;
    if (param_flags[i]->count() > 0)
      options.params.push_back({param, static_cast<float>(parse_number(values[i], unused))});
    else if (chosen != nullptr)
      options.params.push_back({param, chosen->values[static_cast<uint32_t>(param)]});
  }
  if (!format.empty()) options.format = format_named(format);
  // A bare name gets "./" in front, so filter.so becomes ./filter.so; a path that already has a
  // slash is kept as typed.
  if (options.module_path.empty())
    options.module_path = qrx::default_module_path();
  else if (options.module_path.find('/') == std::string::npos)
    options.module_path = "./" + options.module_path;
  return {std::move(options), 0};
}
