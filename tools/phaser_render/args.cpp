#include "args.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>

#include "driver/filter_driver.h"
#include "qrx32/filter_host.h"
#include "temp_output.h"

namespace fs = std::filesystem;

namespace {

// The options that set module parameters; their names, bounds and defaults
// come from the module's own table.
struct ParamOption {
  PhaserParam param;
  const char* flag;
  const char* value_name;
};
constexpr ParamOption param_options[] = {
    {PhaserParam::Feedback, "--feedback", "F"}, {PhaserParam::Rate, "--rate", "HZ"},
    {PhaserParam::Range, "--range", "OCTAVES"}, {PhaserParam::BaseFreq, "--base-freq", "HZ"},
    {PhaserParam::Mix, "--mix", "M"},
};

constexpr uint32_t scratch_values = scratch_buffer_bytes / sizeof(int32_t);

std::string param_help(const PhaserParamInfo& info) {
  return std::string(info.name) + " (" + info.unit + "), " + float_text(info.lower) + " to " + float_text(info.upper) +
         ", default " + float_text(info.default_value);
}

const CLI::Validator finite_number(
    [](const std::string& text) {
      float value = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::string("'" + text + "' is not a finite number in float range");
      return std::string();
    },
    "");

OutputFormat format_named(const std::string& name) {
  if (name == "pcm16") return OutputFormat::Pcm16;
  if (name == "pcm24") return OutputFormat::Pcm24;
  if (name == "pcm32") return OutputFormat::Pcm32;
  return OutputFormat::Float;
}

// Positional files, after --demo has been taken into account.
void assign_files(Options& options, const std::vector<std::string>& files) {
  const size_t wanted = options.demo ? 1 : 2;
  if (files.size() != wanted)
    throw CLI::ValidationError(options.demo ? "--demo takes one file, the OUTPUT"
                                            : "expected INPUT and OUTPUT files (or --demo OUTPUT)");
  options.output = files.back();
  if (!options.demo) options.input = files.front();
}

// Whether two paths name one file: by identity when both exist (a device such as
// /dev/null may take any number of outputs), by their resolved absolute names
// when neither does yet. Links to a file name that file.
bool same_file(const std::string& a, const std::string& b) {
  const fs::path first = followed_links(a), second = followed_links(b);
  struct stat first_status {}, second_status {};
  const bool first_exists = stat(first.c_str(), &first_status) == 0;
  const bool second_exists = stat(second.c_str(), &second_status) == 0;
  if (first_exists && second_exists)
    return first_status.st_dev == second_status.st_dev && first_status.st_ino == second_status.st_ino &&
           !S_ISCHR(first_status.st_mode);
  if (first_exists != second_exists) return false;
  std::error_code error;
  const fs::path first_name = fs::weakly_canonical(fs::absolute(first), error);
  const fs::path second_name = fs::weakly_canonical(fs::absolute(second), error);
  return !error && first_name == second_name;
}

// No output may replace the input or another output.
void check_distinct_files(const Options& options) {
  struct Named {
    const char* role;
    const std::string& path;
  };
  const Named files[] = {{"the input", options.input},
                         {"the output", options.output},
                         {"--spectrogram", options.spectrogram}};
  for (size_t i = 0; i < std::size(files); ++i)
    for (size_t k = i + 1; k < std::size(files); ++k) {
      if (files[i].path.empty() || files[k].path.empty()) continue;
      if (same_file(files[i].path, files[k].path))
        throw CLI::ValidationError(std::string(files[i].role) + " and " + files[k].role + " are the same file ('" +
                                   files[k].path + "')");
    }
}

// A path given on the command line is a path: never empty, and a bare name is
// a file in the current folder (not a name for the library search to look up).
const CLI::Validator non_empty_path(
    [](const std::string& text) { return text.empty() ? std::string("an empty name is not a file") : std::string(); },
    "");

void check_combinations(const Options& options, const std::string& format) {
  if (options.verbatim && options.demo)
    throw CLI::ValidationError("--verbatim needs a 32-bit integer PCM input file, not the demo");
  if (options.verbatim && !format.empty() && format != "pcm32")
    throw CLI::ValidationError("--verbatim writes pcm32 only; drop --format or give --format pcm32");
  check_distinct_files(options);
}

}  // namespace

const PhaserParamInfo& param_info(PhaserParam param) {
  for (const PhaserParamInfo& info : phaser_params)
    if (info.index == param) return info;
  return phaser_params[0];  // every PhaserParam has a row
}

std::string float_text(float value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

ParsedArgs parse_args(int argc, char** argv) {
  CLI::App app(
      "Runs an audio file, or a built-in demo signal, through the Phaser Filter module\n"
      "as a host would, and writes the result (and, if asked, its spectrogram).\n\n"
      "  phaser-render [OPTIONS] INPUT OUTPUT\n"
      "  phaser-render --demo [OPTIONS] OUTPUT\n",
      "phaser-render");
  Options options;
  std::vector<std::string> files;
  std::string format;
  float values[std::size(param_options)] = {};
  std::vector<CLI::Option*> param_flags;
  app.add_option("FILES", files, "INPUT and OUTPUT audio files; the output's format follows its extension")
      ->type_name("FILE");
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);  // a repeated option: the last counts
  for (size_t i = 0; i < std::size(param_options); ++i) {
    const ParamOption& option = param_options[i];
    param_flags.push_back(app.add_option(option.flag, values[i], param_help(param_info(option.param)))
                              ->type_name(option.value_name)
                              ->check(finite_number));
  }
  app.add_option("--pass-frames", options.pass_frames,
                 "frames per mixing pass (default 1024; at most " + std::to_string(scratch_values) + " mono or " +
                     std::to_string(scratch_values / 2) + " stereo frames)")
      ->type_name("N")
      ->check(CLI::Range(uint32_t{1}, scratch_values));
  app.add_option("--format", format, "output samples: pcm16, pcm24, pcm32 or float (default: the input's)")
      ->type_name("FORMAT")
      ->check(CLI::IsMember({"pcm16", "pcm24", "pcm32", "float"}));
  app.add_flag("--demo", options.demo, "render a built-in test signal (noise, then a chord; 44.1 kHz stereo)");
  app.add_option("--spectrogram", options.spectrogram, "also draw the output's spectrogram into this PNG file")
      ->type_name("PNG")
      ->check(non_empty_path);
  app.add_flag("--verbatim", options.verbatim,
               "exact mode: 32-bit integer PCM in, values mixed unscaled, build-buffer values out as pcm32");
  app.add_option("--module", options.module_path, "the filter module file (default: beside this program)")
      ->type_name("PATH")
      ->check(non_empty_path);
  app.add_flag("-q,--quiet", options.quiet, "print nothing but errors");
  app.add_flag("-v,--verbose", options.verbose, "also say how the render was shared among threads");
  app.add_option("-j,--jobs", options.jobs,
                 "threads for the render (default: the cores available); 1 runs the passes through the module")
      ->type_name("N")
      ->check(CLI::Range(1u, 4096u));
  try {
    app.parse(argc, argv);
    assign_files(options, files);
    check_combinations(options, format);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& error) {
    std::fprintf(stderr, "phaser-render: %s (see --help)\n", error.what());
    return {std::nullopt, 2};
  }
  for (size_t i = 0; i < std::size(param_options); ++i)
    if (param_flags[i]->count() > 0) options.params.push_back({param_options[i].param, values[i]});
  if (!format.empty()) options.format = format_named(format);
  if (options.module_path.empty())
    options.module_path = qrx::default_module_path();
  else if (options.module_path.find('/') == std::string::npos)
    options.module_path = "./" + options.module_path;
  return {std::move(options), 0};
}
