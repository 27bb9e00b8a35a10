// The command line of phaser-render.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "output_formats.h"
#include "phaser/phaser_state.h"
#include "render/schedule_policy.h"

// More threads than cores only slow the render and cost memory (a window of
// segments for each): --jobs is held to this many times the cores, or to
// jobs_cap_floor when that is more.
inline constexpr unsigned jobs_per_core = 4, jobs_cap_floor = 8;

// A phaser parameter the user asked for, as typed.
struct ParamRequest {
  PhaserParam param;
  float value;
};

struct Options {
  std::string input;        // empty with --demo; "-" for standard input
  std::string output;       // "-" for standard output
  std::string spectrogram;  // PNG path, empty for none
  std::string response;     // PNG path, empty for none
  std::string module_path;  // the filter module file
  std::string output_dir;   // with several inputs: where each is written under its own name
  std::vector<std::string> inputs;  // with --output-dir: every INPUT, rendered at once
  bool demo = false;
  bool verbatim = false;
  bool quiet = false;
  bool verbose = false;
  unsigned jobs = 0;                   // 0: the cores available; 1: the serial render through the module
  std::optional<OutputFormat> format;  // unset: the input's own, or the nearest the type holds
  std::optional<FileType> type;        // unset: from the output's extension
  uint32_t pass_frames = 1024;
  double gain_db = 0.0;
  bool normalize = false;  // the gain that brings the output's peak to full scale, found by a first render              // on the module's output, before conversion and saturation
  std::vector<ParamRequest> params;  // in the order of the module's table
  SchedulePolicy schedule;           // of the render on several threads: the defaults, or the testing variables'
  // For testing: once the render on several threads has written its first
  // segment, the input file is cut to this many bytes.
  std::optional<uint64_t> cut_input_to_bytes;
  bool pictures_loaded_first = false;  // testing: the drawing plug-in there before the render starts
};

// Parsed options, or the exit code when the program is to stop here (after
// --help or --version, or after a usage error it has reported on stderr).
struct ParsedArgs {
  std::optional<Options> options;
  int exit_code = 0;
};

ParsedArgs parse_args(int argc, char** argv);

// The schedule with the lengths that PHASER_RENDER_SEGMENT_FRAMES,
// PHASER_RENDER_LEAD_IN_FRAMES (then the one lead-in length throughout) and
// PHASER_RENDER_CHECKPOINT_FRAMES set (for testing: small lengths put cuts
// everywhere), and speculate_every_segment when PHASER_RENDER_SPECULATE_EVERY_SEGMENT
// is 1 (for testing the counts). Throws ToolError on a value that is not a count.
SchedulePolicy schedule_from_environment();
// The bytes PHASER_RENDER_CUT_INPUT_AFTER_FIRST_SEGMENT cuts the input to (for
// testing a file cut short while it is read); throws ToolError on a value that is not a count.
std::optional<uint64_t> input_cut_from_environment();
// Whether PHASER_RENDER_LOAD_PICTURES_FIRST is 1: the render waits for the drawing
// plug-in before it starts (for testing the pictures taken with the plug-in there
// from the first stretch on, as against loaded while the audio streams).
bool pictures_loaded_first_from_environment();

// Where an input is written with --output-dir: the folder, the input's own file
// name, and the extension of --type when one is given.
std::string output_in_dir(const Options& options, const std::string& input);

// The module's row for a parameter.
const PhaserParamInfo& param_info(PhaserParam param);
// A float as its shortest exact decimal text.
std::string float_text(float value);

// The one reading of numbers on the command line: decimal or exponent notation
// with an optional sign, nothing before or after. Returns the value, or sets
// `problem` to what is wrong with the text ("'abc' is not a number").
double parse_number(const std::string& text, std::string& problem);
