// phaser-render end to end: the tool is run as a program on small generated
// files, and its output is checked against the module driven directly.
#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio_io.h"  // build_scale: the tool's mapping of full scale
#include "checked_output.h"
#include "phaser/phaser_presets.h"
#include "qrx32/filter_host.h"
#include "scratch_dir.h"
#include "tool_launch.h"

namespace fs = std::filesystem;
extern char** environ;

namespace {

class RenderTest : public ScratchDirTest {
 protected:
  RenderTest() : ScratchDirTest("render_test_") {}
  std::string errors_path() const { return (dir_.parent_path() / (dir_.filename().string() + ".stderr")).string(); }

  // Starts the tool with the test's module; returns its process id.
  pid_t start(Launch launch) const {
    launch.args.insert(launch.args.begin(), {PHASER_RENDER_PATH, "--module", PHASER_FILTER_PATH});
    return start_tool(std::move(launch), errors_path());
  }

  // Waits for a started tool and collects what it said.
  ToolRun finish(pid_t pid) const { return finish_tool(pid, errors_path()); }
  // Whether a started tool ends within ten seconds, killed if not (finish()
  // collects it), so that a tool that waits for ever fails a test.
  static bool ended_in_time(pid_t pid) {
    const auto ended = [pid] {
      siginfo_t info{};
      return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    };
    for (int waited = 0; waited < 1000 && !ended(); ++waited) usleep(10000);
    if (ended()) return true;
    kill(pid, SIGKILL);
    return false;
  }

  ToolRun run(Launch launch) const { return finish(start(std::move(launch))); }
  // Runs it with `input`'s bytes written into a pipe on its standard input while it reads them.
  ToolRun run_piped(Launch launch, const std::string& input) const;

  // Whether, with root's rights dropped, the tool, its module and `input` can be used.
  static bool nobody_can_run(const std::string& input) {
    const pid_t pid = fork();
    if (pid == 0) {
      const bool can = setgid(65534) == 0 && setuid(65534) == 0 && access(PHASER_RENDER_PATH, X_OK) == 0 &&
                       access(PHASER_FILTER_PATH, R_OK) == 0 && access(input.c_str(), R_OK) == 0;
      _exit(can ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  ToolRun run(std::vector<std::string> args) const { return run(Launch{std::move(args)}); }

  // Names in the test directory other than `keep`: leftovers of a failed run.
  std::vector<std::string> files_besides(const std::vector<std::string>& keep) const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (std::find(keep.begin(), keep.end(), name) == keep.end()) found.push_back(name);
    }
    std::sort(found.begin(), found.end());
    return found;
  }
};

struct Audio {
  int rate = 0;
  int channels = 0;
  int subtype = 0;
  std::vector<int32_t> ints;  // full-range 32-bit, as sf_readf_int gives them
  std::vector<float> floats;  // full scale 1.0
};

void write_audio(const std::string& path, int rate, int channels, int format, const std::vector<int32_t>& values) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  ASSERT_EQ(sf_writef_int(file, values.data(), static_cast<sf_count_t>(values.size() / channels)),
            static_cast<sf_count_t>(values.size() / channels));
  sf_close(file);
}

Audio read_audio(const std::string& path) {
  Audio audio;
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  EXPECT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
  if (file == nullptr) return audio;
  audio.rate = info.samplerate;
  audio.channels = info.channels;
  audio.subtype = info.format & SF_FORMAT_SUBMASK;
  audio.ints.resize(static_cast<size_t>(info.frames * info.channels));
  sf_readf_int(file, audio.ints.data(), info.frames);
  sf_seek(file, 0, SEEK_SET);
  audio.floats.resize(audio.ints.size());
  sf_readf_float(file, audio.floats.data(), info.frames);
  sf_close(file);
  return audio;
}

// A signal with values of every size, both signs and the extremes of 32 bits.
std::vector<int32_t> awkward_values(size_t count) {
  std::vector<int32_t> values(count);
  uint32_t state = 12345;
  for (size_t i = 0; i < count; ++i) {
    state = state * 1664525u + 1013904223u;
    values[i] = static_cast<int32_t>(state) >> (i % 9 == 0 ? 0 : 6 + i % 20);
  }
  values[3] = INT32_MAX;
  values[4] = INT32_MIN;
  return values;
}

// The module driven directly: one voice of `channels` at `rate`, the given
// preferences, the source values mixed unscaled in passes of `pass_frames`.
std::vector<int32_t> module_output(const std::vector<int32_t>& source, int rate, int channels, uint32_t pass_frames,
                                   const std::vector<std::pair<PhaserParam, float>>& settings) {
  qrx::FilterHost host(PHASER_FILTER_PATH);
  host.entries().startup();
  qrx::DigitalDriver driver;
  driver.output_rate = rate;
  FilterDriverState* state = host.open_driver(driver);
  PhaserSampleState* voice = host.open_voice(state);
  for (const auto& [param, value] : settings)
    host.set_preference(voice, phaser_params[static_cast<uint32_t>(param)].name, value);
  qrx::MixSource mix{source.data(), qrx::SampleFormat::Pcm32, static_cast<uint32_t>(channels), source.size() / channels,
                     0};
  std::vector<int32_t> out(source.size(), 0);
  for (size_t at = 0; at < out.size();)
    at += host.mix_pass(voice, mix, out.data() + at, std::min<size_t>(pass_frames * channels, out.size() - at),
                        channels == 2 ? mixing_flag_stereo : 0);
  host.entries().close_sample(voice);
  host.entries().close_driver(state);
  host.entries().shutdown();
  return out;
}

std::string text_of(float value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// A pipe fed by the test, given to the tool as its standard input (which it
// reads as the file /dev/stdin): the tool sees its end when the test closes it.
class PipeInput {
 public:
  PipeInput() { EXPECT_EQ(pipe2(ends_, O_CLOEXEC), 0); }
  ~PipeInput() {
    close_end();
    close(ends_[0]);
  }
  int read_end() const { return ends_[0]; }
  void feed(const std::string& bytes) { EXPECT_EQ(write(ends_[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // Writes `bytes` a piece at a time, as a writer of small blocks does (each
  // piece may take a page of the pipe); false when the reader takes none for
  // ten seconds, so that a reader that waits for ever fails the test.
  bool feed_in_pieces(const std::string& bytes, size_t piece) {
    for (size_t at = 0; at < bytes.size(); at += piece) {
      pollfd room{ends_[1], POLLOUT, 0};
      if (poll(&room, 1, 10000) != 1) return false;
      feed(bytes.substr(at, piece));
    }
    return true;
  }
  void close_end() {
    if (ends_[1] >= 0) close(ends_[1]);
    ends_[1] = -1;
  }

 private:
  int ends_[2] = {-1, -1};
};

ToolRun RenderTest::run_piped(Launch launch, const std::string& input) const {
  PipeInput pipe;
  launch.stdin_fd = pipe.read_end();
  const pid_t pid = start(std::move(launch));
  pipe.feed(input);
  pipe.close_end();
  return finish(pid);
}

// Reads everything written into a named pipe, on a thread of its own.
class FifoReader {
 public:
  explicit FifoReader(const std::string& path) {
    EXPECT_EQ(mkfifo(path.c_str(), 0644), 0);
    thread_ = std::thread([this, path] {
      const int fd = open(path.c_str(), O_RDONLY);
      char buffer[65536];
      for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) bytes_.append(buffer, static_cast<size_t>(got));
      close(fd);
    });
  }
  const std::string& bytes() {
    if (thread_.joinable()) thread_.join();
    return bytes_;
  }
  ~FifoReader() { bytes(); }

 private:
  std::thread thread_;
  std::string bytes_;
};

// ---- Verbatim: the build-buffer values themselves ---------------------------

struct VerbatimCase {
  int rate;
  int channels;
  uint32_t pass_frames;
};

TEST_F(RenderTest, VerbatimOutputHoldsTheModulesBuildBufferValues) {
  const std::vector<std::pair<PhaserParam, float>> settings = {
      {PhaserParam::Feedback, 0.9f}, {PhaserParam::Rate, 3.5f}, {PhaserParam::BaseFreq, 440.0f}};
  for (const VerbatimCase& c : {VerbatimCase{22050, 1, 1024}, VerbatimCase{44100, 2, 1024}, VerbatimCase{48000, 2, 37},
                                VerbatimCase{8000, 1, 128000}, VerbatimCase{44100, 2, 64000}}) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels at " + std::to_string(c.rate) + ", passes of " +
                 std::to_string(c.pass_frames));
    const std::vector<int32_t> source = awkward_values(static_cast<size_t>(c.channels) * 70001);
    write_audio(path("in.wav"), c.rate, c.channels, SF_FORMAT_WAV | SF_FORMAT_PCM_32, source);
    const ToolRun run = this->run({"--verbatim", "-q", "--pass-frames", std::to_string(c.pass_frames), "--feedback",
                                   "0.9", "--rate", "3.5", "--base-freq", "440", path("in.wav"), path("out.wav")});
    ASSERT_EQ(run.exit_code, 0) << run.error_text;
    EXPECT_EQ(run.error_text, "");
    const Audio out = read_audio(path("out.wav"));
    EXPECT_EQ(out.rate, c.rate);
    EXPECT_EQ(out.channels, c.channels);
    EXPECT_EQ(out.subtype, SF_FORMAT_PCM_32);
    EXPECT_EQ(out.ints, module_output(source, c.rate, c.channels, c.pass_frames, settings));
  }
}

// ---- Scaled: full scale with headroom, saturated on the way out --------------

TEST_F(RenderTest, DryMixGivesBackTheInputExactlyMonoAndStereo) {
  for (int channels : {1, 2}) {
    SCOPED_TRACE(std::to_string(channels) + " channels");
    std::vector<int32_t> source = awkward_values(static_cast<size_t>(channels) * 5000);
    for (int32_t& value : source) value &= ~0xFFFF;  // 16-bit samples in 32-bit form
    write_audio(path("in.wav"), 32000, channels, SF_FORMAT_WAV | SF_FORMAT_PCM_16, source);
    for (const char* format : {"pcm16", "float"}) {
      const ToolRun run = this->run({"--mix", "0", "--format", format, path("in.wav"), path("out.wav")});
      ASSERT_EQ(run.exit_code, 0) << run.error_text;
      EXPECT_NE(run.error_text.find("0 samples clipped"), std::string::npos) << run.error_text;
      const Audio out = read_audio(path("out.wav"));
      EXPECT_EQ(out.rate, 32000);
      EXPECT_EQ(out.channels, channels);
      std::vector<float> expected(source.size());
      for (size_t i = 0; i < source.size(); ++i) expected[i] = static_cast<float>(source[i] / 2147483648.0);
      EXPECT_EQ(out.floats, expected) << format;
    }
  }
}

// Feedback 0.99 on a full-scale square wave: the build buffer holds the
// resonance without wrapping; a float file keeps what is beyond full scale, and
// integers saturate there and count it.
TEST_F(RenderTest, FullScaleInputWithHighFeedbackNeverWrapsAndOnlyIntegersSaturate) {
  constexpr int rate = 44100;
  std::vector<int32_t> square(2 * rate);  // slow enough for the low resonance to build up
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / (rate / 2)) % 2 ? INT32_MIN : 0x7FFF0000;
  write_audio(path("in.wav"), rate, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, square);
  const std::vector<std::string> flags = {"--feedback", "0.99", "--mix", "1", path("in.wav")};
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), flags.begin(), flags.end());
    return more;
  };
  const ToolRun as_float = run(with({path("float.wav"), "--format", "float"}));
  ASSERT_EQ(as_float.exit_code, 0) << as_float.error_text;
  const ToolRun as_pcm24 = run(with({path("pcm24.wav"), "--format", "pcm24"}));
  ASSERT_EQ(as_pcm24.exit_code, 0) << as_pcm24.error_text;

  // The tool's scale, and a small one that cannot wrap, through the module itself.
  const std::vector<std::pair<PhaserParam, float>> settings = {{PhaserParam::Feedback, 0.99f},
                                                               {PhaserParam::Mix, 1.0f}};
  auto scaled_source = [&](double scale) {
    std::vector<int32_t> values(square.size());
    for (size_t i = 0; i < square.size(); ++i)
      values[i] = static_cast<int32_t>(std::lrint(square[i] / 2147483648.0 * scale));
    return values;
  };
  const std::vector<int32_t> at_tool_scale = module_output(scaled_source(build_scale), rate, 1, 1024, settings);
  const double small_scale = 4096.0;
  const std::vector<int32_t> at_small_scale = module_output(scaled_source(small_scale), rate, 1, 1024, settings);

  const Audio floats = read_audio(path("float.wav")), pcm24 = read_audio(path("pcm24.wav"));
  ASSERT_EQ(floats.floats.size(), square.size());
  ASSERT_EQ(pcm24.ints.size(), square.size());
  size_t clipped = 0;
  double peak = 0;
  for (size_t i = 0; i < square.size(); ++i) {
    const double value = at_tool_scale[i] / build_scale;
    ASSERT_NEAR(value, at_small_scale[i] / small_scale, 0.05) << "the build buffer wrapped at " << i;
    peak = std::max(peak, std::fabs(value));
    ASSERT_EQ(floats.floats[i], static_cast<float>(value)) << "at " << i;
    const int64_t in_24 = std::clamp<int64_t>(std::llrint(value * 8388608.0), -8388608, 8388607);
    clipped += in_24 != std::llrint(value * 8388608.0);
    ASSERT_EQ(pcm24.ints[i], static_cast<int32_t>(in_24 * 256)) << "at " << i;
  }
  EXPECT_GT(peak, 50.0);  // the resonance really was driven hard
  EXPECT_NE(as_float.error_text.find("; 0 samples clipped)"), std::string::npos) << as_float.error_text;
  EXPECT_NE(as_pcm24.error_text.find("; " + std::to_string(clipped) + " samples clipped; --gain "), std::string::npos)
      << as_pcm24.error_text;
}

// ---- Preferences --------------------------------------------------------------

TEST_F(RenderTest, ReportsEachValueTheModuleClampedAndTheValuesInForce) {
  write_audio(path("in.wav"), 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, std::vector<int32_t>(100, 0));
  struct Asked {
    const char* flag;
    PhaserParam param;
    float value;
    bool above;  // beyond the upper bound, otherwise below the lower
  };
  const Asked asked[] = {{"--feedback", PhaserParam::Feedback, 1.5f, true},
                         {"--rate", PhaserParam::Rate, 0.0f, false},
                         {"--range", PhaserParam::Range, 9.0f, true},
                         {"--base-freq", PhaserParam::BaseFreq, 5.0f, false},
                         {"--mix", PhaserParam::Mix, -0.25f, false}};
  std::vector<std::string> args;
  for (const Asked& a : asked) args.insert(args.end(), {a.flag, text_of(a.value)});
  args.insert(args.end(), {path("in.wav"), path("out.wav")});
  const ToolRun run = this->run(args);
  ASSERT_EQ(run.exit_code, 0) << run.error_text;
  for (const Asked& a : asked) {
    const PhaserParamInfo& info = phaser_params[static_cast<uint32_t>(a.param)];
    const float bound = a.above ? info.upper : info.lower;
    EXPECT_NE(
        run.error_text.find(std::string(info.name) + " " + text_of(a.value) + " is outside " + text_of(info.lower) +
                            " to " + text_of(info.upper) + "; the module clamped it to " + text_of(bound)),
        std::string::npos)
        << run.error_text;
    EXPECT_NE(run.error_text.find(std::string(info.name) + " " + text_of(bound)), std::string::npos);
  }

  const ToolRun within = this->run({"--feedback", "0.5", "--rate", "0.01", path("in.wav"), path("out.wav")});
  ASSERT_EQ(within.exit_code, 0) << within.error_text;
  EXPECT_EQ(within.error_text.find("clamped"), std::string::npos) << within.error_text;
  EXPECT_NE(within.error_text.find("Phaser Feedback 0.5, Phaser Rate 0.01 Hz"), std::string::npos) << within.error_text;
}

// A preset is its five values given as options: each by its slug or its name
// as the plug-ins show it renders the same bytes and says the same settings,
// an option given too overrides its one value wherever it stands, and of two
// presets the last counts, as of any repeated option.
TEST_F(RenderTest, PresetsRenderAsTheirValuesAndOptionsOverrideThem) {
  write_audio(path("in.wav"), 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, awkward_values(2 * 3000));
  // The output's bytes and what the tool said of the settings.
  const auto render = [&](std::vector<std::string> args) {
    args.insert(args.end(), {path("in.wav"), path("out.wav")});
    const ToolRun run = this->run(args);
    EXPECT_EQ(run.exit_code, 0) << run.error_text;
    return std::make_pair(bytes_of(path("out.wav")), run.error_text);
  };
  const auto values_of = [](const PhaserPreset& preset) {
    const char* flags[] = {"--feedback", "--rate", "--range", "--base-freq", "--mix"};  // by PhaserParam index
    std::vector<std::string> args;
    for (uint32_t i = 0; i < phaser_param_count; ++i) args.insert(args.end(), {flags[i], text_of(preset.values[i])});
    return args;
  };
  for (const PhaserPreset& preset : phaser_presets) {
    SCOPED_TRACE(preset.slug);
    const auto expected = render(values_of(preset));
    EXPECT_EQ(render({"--preset", preset.slug}), expected);
    EXPECT_EQ(render({"--preset", preset.name}), expected);
  }
  EXPECT_EQ(render({"--preset", "default"}).first, render({}).first);  // the module's own defaults

  const PhaserPreset& jet = phaser_presets[2];
  PhaserPreset drier_jet = jet;
  drier_jet.values[static_cast<uint32_t>(PhaserParam::Mix)] = 0.25f;
  const auto drier = render(values_of(drier_jet));
  EXPECT_EQ(render({"--preset", "DEEP_JET", "--mix", "0.25"}), drier);
  EXPECT_EQ(render({"--mix", "0.25", "--preset", "Deep-Jet"}), drier);
  EXPECT_EQ(render({"--preset", "fast-wobble", "--preset", jet.slug}), render(values_of(jet)));
}

// --list-presets prints the table under the options that set its values and
// stops; --help names both options.
TEST_F(RenderTest, PresetListIsTheTableAndHelpNamesIt) {
  Launch list{{"--list-presets"}};
  list.stdout_path = path("list.txt");
  ASSERT_EQ(run(list).exit_code, 0);
  std::istringstream lines(bytes_of(path("list.txt")));
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(lines, line);) {
    rows.emplace_back();
    for (size_t at = 0, gap; at < line.size(); at = line.find_first_not_of(' ', gap)) {
      gap = std::min(line.find("  ", at), line.size());
      rows.back().push_back(line.substr(at, gap - at));
    }
  }
  ASSERT_EQ(rows.size(), 1 + phaser_preset_count);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"slug", "name", "feedback", "rate (Hz)", "range (octaves)",
                                               "base-freq (Hz)", "mix"}));
  for (unsigned i = 0; i < phaser_preset_count; ++i) {
    const PhaserPreset& preset = phaser_presets[i];
    std::vector<std::string> row = {preset.slug, preset.name};
    for (const float value : preset.values) row.push_back(text_of(value));
    EXPECT_EQ(rows[1 + i], row);
  }

  Launch help{{"--help"}};
  help.stdout_path = path("help.txt");
  ASSERT_EQ(run(help).exit_code, 0);
  const std::string text = bytes_of(path("help.txt"));
  for (const char* words : {"--preset NAME", "deep-jet", "before or after --preset", "--list-presets"})
    EXPECT_NE(text.find(words), std::string::npos) << words;
}

// ---- Failures: one line, non-zero exit, nothing left behind --------------------

struct FailureCase {
  const char* what;
  std::vector<std::string> args;  // "@name" stands for a file in the test directory
  int exit_code;
  const char* message;
};

TEST_F(RenderTest, FailuresGiveOneLineAndLeaveNoOutput) {
  write_audio(path("mono16.wav"), 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, std::vector<int32_t>(500, 1 << 20));
  write_audio(path("stereo16.wav"), 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, std::vector<int32_t>(1000, 0));
  write_audio(path("three.wav"), 44100, 3, SF_FORMAT_WAV | SF_FORMAT_PCM_16, std::vector<int32_t>(300, 0));
  std::ofstream(path("text.wav")) << "not audio\n";
  std::ofstream(path("not_a_module.so")) << "not a module\n";
  fs::create_directory(dir_ / "sub");
  fs::create_symlink("mono16.wav", dir_ / "link.wav");
  fs::create_hard_link(dir_ / "mono16.wav", dir_ / "hard.wav");
  ASSERT_EQ(mkfifo(path("fifo.wav").c_str(), 0600), 0);
  const std::string input_bytes = bytes_of(path("mono16.wav"));
  const std::vector<std::string> inputs = {"mono16.wav", "stereo16.wav", "three.wav", "text.wav", "not_a_module.so",
                                           "sub",        "link.wav",     "hard.wav",  "fifo.wav"};
  const std::vector<FailureCase> cases = {
      {"missing input", {"@none.wav", "@out.wav"}, 1, "cannot read '@none.wav': No such file or directory"},
      {"input not audio", {"@text.wav", "@out.wav"}, 1, "cannot read '@text.wav': "},
      {"three channels", {"@three.wav", "@out.wav"}, 1, "'@three.wav' has 3 channels; only mono and stereo"},
      {"unknown output type", {"@mono16.wav", "@out.xyz"}, 1, "cannot tell the audio format of '@out.xyz'"},
      {"output type cannot hold the samples",
       {"--format", "float", "@mono16.wav", "@out.flac"},
       1,
       "'@out.flac': FLAC files hold pcm16 or pcm24 samples, not float (see --format)"},
      {"output directory missing",
       {"@mono16.wav", "@nowhere/out.wav"},
       1,
       "cannot write '@nowhere/out.wav': No such file or directory"},
      {"output is a directory", {"@mono16.wav", "@sub"}, 1, "cannot write '@sub': it is a directory"},
      {"spectrogram unwritable",
       {"--spectrogram", "@nowhere/out.png", "@mono16.wav", "@out.wav"},
       1,
       "cannot write '@nowhere/out.png'"},
      {"module missing",
       {"--module", "@none.so", "@mono16.wav", "@out.wav"},
       1,
       "cannot load filter module '@none.so'"},
      {"module not a module",
       {"--module", "@not_a_module.so", "@mono16.wav", "@out.wav"},
       1,
       "cannot load filter module '@not_a_module.so'"},
      {"verbatim of 16-bit input",
       {"--verbatim", "@mono16.wav", "@out.wav"},
       1,
       "--verbatim needs 32-bit integer PCM input, but '@mono16.wav' holds"},
      {"verbatim to another format",
       {"--verbatim", "--format", "pcm16", "@mono16.wav", "@out.wav"},
       2,
       "--verbatim writes pcm32 only"},
      {"verbatim of the demo",
       {"--verbatim", "--demo", "@out.wav"},
       2,
       "--verbatim needs a 32-bit integer PCM input file"},
      {"stereo passes beyond the scratch buffer",
       {"--pass-frames", "64001", "@stereo16.wav", "@out.wav"},
       2,
       "at most 64000 stereo frames"},
      {"passes beyond the scratch buffer",
       {"--pass-frames", "128001", "@mono16.wav", "@out.wav"},
       2,
       "--pass-frames: '128001' is not within 1 to 128000"},
      {"no pass frames", {"--pass-frames", "0", "@mono16.wav", "@out.wav"}, 2, "--pass-frames"},
      {"not a number", {"--feedback", "nan", "@mono16.wav", "@out.wav"}, 2, "--feedback: 'nan' is not a finite number"},
      {"unknown format", {"--format", "mp4", "@mono16.wav", "@out.wav"}, 2, "--format: 'mp4' is not a sample format"},
      {"unknown preset",
       {"--preset", "jet", "@mono16.wav", "@out.wav"},
       2,
       "--preset: 'jet' is not a preset (default, gentle-sweep, deep-jet, fast-wobble, high-shimmer)"},
      {"unknown option", {"--loud", "@mono16.wav", "@out.wav"}, 2, "--loud"},
      {"one file only", {"@mono16.wav"}, 2, "expected INPUT and OUTPUT"},
      {"demo with two files", {"--demo", "@mono16.wav", "@out.wav"}, 2, "--demo takes one file"},
      {"empty module path", {"--module", "", "@mono16.wav", "@out.wav"}, 2, "--module: an empty name is not a file"},
      {"empty spectrogram path",
       {"--spectrogram", "", "@mono16.wav", "@out.wav"},
       2,
       "--spectrogram: an empty name is not a file"},
      {"output device full",
       {"--type", "wav", "@mono16.wav", "/dev/full"},
       1,
       "cannot write '/dev/full': No space left on device"},
      {"standard output without a type", {"@mono16.wav", "-"}, 2, "writing to standard output needs --type"},
      {"unknown type",
       {"--type", "wav2", "@mono16.wav", "@out.wav"},
       2,
       "--type: 'wav2' is not a file type phaser-render knows"},
      {"a rate HTK's 100 ns sample periods cannot hold",
       {"@mono16.wav", "@out.htk"},
       1,
       "'@out.htk': HTK files hold a rate whose sample period is a whole number of 100 ns steps (one that divides "
       "10 MHz: 8000, 16000, 20000, 25000, 40000 or 50000 Hz...), not 44100 Hz"},
      {"type holding none of the formats",
       {"@mono16.wav", "@out.wve"},
       1,
       "WVE files hold none of the sample formats phaser-render writes"},
      {"number with a space",
       {"--feedback", " 0.5", "@mono16.wav", "@out.wav"},
       2,
       "--feedback: ' 0.5' is not a number"},
      {"hexadecimal number",
       {"--pass-frames", "0x10", "@mono16.wav", "@out.wav"},
       2,
       "--pass-frames: '0x10' is not a number"},
      {"count not a number",
       {"--pass-frames", "abc", "@mono16.wav", "@out.wav"},
       2,
       "--pass-frames: 'abc' is not a number"},
      {"count not whole",
       {"--pass-frames", "2.5", "@mono16.wav", "@out.wav"},
       2,
       "--pass-frames: '2.5' is not a whole number"},
      {"beyond float range", {"--rate", "1e39", "@mono16.wav", "@out.wav"}, 2, "--rate: '1e39' is out of range"},
      {"gain not a number", {"--gain", "loud", "@mono16.wav", "@out.wav"}, 2, "--gain: 'loud' is not a number"},
      {"normalize with a gain",
       {"--normalize", "--gain", "-3", "@mono16.wav", "@out.wav"},
       2,
       "--normalize finds the gain itself"},
      {"normalize from standard input", {"--normalize", "-", "@out.wav"}, 2, "--normalize renders its one input twice"},
      {"normalize from a named pipe",
       {"--normalize", "@fifo.wav", "@out.wav"},
       2,
       "--normalize renders its one input twice: not standard input or a pipe"},
      {"gain with verbatim", {"--verbatim", "--gain", "-3", "@mono16.wav", "@out.wav"}, 2, "--gain does not apply"},
      {"output is the input", {"@mono16.wav", "@mono16.wav"}, 2, "the input and the output are the same file"},
      {"output is a link to the input", {"@mono16.wav", "@link.wav"}, 2, "the input and the output are the same file"},
      {"output is a hard link to the input",
       {"@mono16.wav", "@hard.wav"},
       2,
       "the input and the output are the same file ('@hard.wav')"},
      {"output is the input spelt otherwise",
       {"@mono16.wav", "@sub/../mono16.wav"},
       2,
       "the input and the output are the same file"},
      {"spectrogram is the input",
       {"--spectrogram", "@link.wav", "@mono16.wav", "@out.wav"},
       2,
       "the input and --spectrogram are the same file"},
      {"spectrogram is the output, neither there yet",
       {"--spectrogram", "@sub/../same.wav", "@mono16.wav", "@same.wav"},
       2,
       "the output and --spectrogram are the same file"},
  };
  auto expand = [&](std::string text) {
    for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, dir_.string() + "/");
    return text;
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args;
    for (const std::string& arg : c.args) args.push_back(expand(arg));
    const ToolRun run = this->run(args);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.error_text.rfind("phaser-render: ", 0), 0u) << run.error_text;
    EXPECT_NE(run.error_text.find(expand(c.message)), std::string::npos) << run.error_text;
    EXPECT_EQ(std::count(run.error_text.begin(), run.error_text.end(), '\n'), 1) << run.error_text;
    EXPECT_EQ(files_besides(inputs), std::vector<std::string>{});
  }
  EXPECT_EQ(bytes_of(path("mono16.wav")), input_bytes);
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.wav"));
}

TEST_F(RenderTest, FailedRenderLeavesAnExistingOutputAlone) {
  write_audio(path("in.wav"), 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, std::vector<int32_t>(500, 0));
  std::ofstream(path("out.wav")) << "earlier result";
  const ToolRun run = this->run({"--module", path("none.so"), path("in.wav"), path("out.wav")});
  EXPECT_EQ(run.exit_code, 1);
  std::stringstream kept;
  kept << std::ifstream(path("out.wav")).rdbuf();
  EXPECT_EQ(kept.str(), "earlier result");
  EXPECT_EQ(files_besides({"in.wav", "out.wav"}), std::vector<std::string>{});
}

// The plug-ins are opened only for the work that needs them: a program with
// none beside it renders a plain file, and refuses FLAC (its MD5 is one) and
// pictures with the reason, leaving nothing behind.
TEST_F(RenderTest, APlugInIsNeededOnlyForItsWork) {
  write_audio(path("in.wav"), 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, awkward_values(2 * 3000));
  fs::copy_file(PHASER_RENDER_PATH, path("phaser-render"));
  // The host library it starts with, found beside it as where it is installed.
  const fs::path host_library = fs::path(PHASER_RENDER_PATH).parent_path() / "libqrx32.so";
  fs::copy_file(host_library, path("libqrx32.so"));
  const struct {
    std::vector<std::string> files;
    const char* said;  // the start of stderr; empty: the render succeeds
  } cases[] = {
      {{"in.wav", "out.wav"}, ""},
      {{"in.wav", "out.flac"}, "phaser-render: cannot write FLAC: "},
      {{"--spectrogram", "out.png", "in.wav", "out.wav"}, "phaser-render: cannot draw pictures: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files.back());
    Launch launch({path("phaser-render"), "-q", "--module", PHASER_FILTER_PATH});
    for (const std::string& file : c.files) launch.args.push_back(file.starts_with("--") ? file : path(file));
    const ToolRun run = finish_tool(start_tool(launch, errors_path()), errors_path());
    const bool succeeds = *c.said == '\0';
    EXPECT_EQ(run.exit_code, succeeds ? 0 : 1);
    EXPECT_EQ(run.error_text.rfind(c.said, 0), 0u) << run.error_text;
    std::vector<std::string> kept = {"in.wav", "libqrx32.so", "phaser-render"};
    if (succeeds) kept.push_back(c.files.back());
    EXPECT_EQ(files_besides(kept), std::vector<std::string>{});
    fs::remove(path(c.files.back()));
  }
}

// ---- What users of other audio tools type -------------------------------------

SF_INFO info_of(const std::string& file) {
  SF_INFO info{};
  sf_close(sf_open(file.c_str(), SFM_READ, &info));
  return info;
}

TEST_F(RenderTest, OutputTypesAndFormatsFollowTheInputWhereTheyCan) {
  std::vector<int32_t> values = awkward_values(2 * 4800);
  write_audio(path("in16.wav"), 48000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, values);
  std::vector<double> samples(values.size());
  for (size_t i = 0; i < values.size(); ++i) samples[i] = values[i] / 2147483648.0;
  write_samples(path("float.wav"), 48000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, samples);
  write_samples(path("double.wav"), 48000, 2, SF_FORMAT_WAV | SF_FORMAT_DOUBLE, samples);
  write_audio(path("in32.wav"), 48000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_32, values);
  struct TypeCase {
    const char* input;
    std::string output;
    int format;        // major and subtype read back
    const char* said;  // a line the tool says about the choice, or ""
  };
  const std::string long_name = std::string(250, 'n') + ".wav";  // 254 characters, the folder's limit is 255
  const TypeCase cases[] = {
      {"in16.wav", "out.aifc", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, ""},
      {"in16.wav", "out.wave", SF_FORMAT_WAV | SF_FORMAT_PCM_16, ""},
      {"double.wav", "out.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, ""},
      {"float.wav", "out.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, "FLAC files hold no float samples; writing pcm24"},
      {"in32.wav", "out.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, "FLAC files hold no pcm32 samples; writing pcm24"},
      {"in16.wav", "out.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, "Ogg Opus files hold no pcm16 samples; writing opus"},
      {"in16.wav", "out.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, "Ogg files hold no pcm16 samples; writing vorbis"},
      {"in16.wav", long_name, SF_FORMAT_WAV | SF_FORMAT_PCM_16, ""},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.output);
    const ToolRun result = run({path(c.input), path(c.output)});
    ASSERT_EQ(result.exit_code, 0) << result.error_text;
    EXPECT_EQ(info_of(path(c.output)).format, c.format);
    EXPECT_EQ(result.error_text.find("hold no") != std::string::npos, *c.said != '\0') << result.error_text;
    EXPECT_NE(result.error_text.find(c.said), std::string::npos) << result.error_text;
    fs::remove(path(c.output));
  }
  // 64-bit float kept, holding the module's output exactly, beyond full scale too.
  ASSERT_EQ(run({path("double.wav"), path("double_out.wav")}).exit_code, 0);
  std::vector<int32_t> source(values.size());
  for (size_t i = 0; i < values.size(); ++i) source[i] = build_value(samples[i]);
  const std::vector<int32_t> module = module_output(source, 48000, 2, 1024, {});
  SF_INFO info{};
  SNDFILE* file = sf_open(path("double_out.wav").c_str(), SFM_READ, &info);
  EXPECT_EQ(sf_readf_double(file, samples.data(), info.frames), 4800);
  sf_close(file);
  EXPECT_TRUE(std::any_of(module.begin(), module.end(), [](int32_t v) { return std::abs(v) > build_scale; }));
  for (size_t i = 0; i < module.size(); ++i) ASSERT_EQ(samples[i], module[i] / build_scale) << i;
}

TEST_F(RenderTest, DashIsStandardInputAndOutputAndABareModuleNameIsInTheCurrentFolder) {
  write_audio(path("in.au"), 44100, 2, SF_FORMAT_AU | SF_FORMAT_PCM_16, awkward_values(2 * 6000));
  ASSERT_EQ(run({path("in.au"), path("expected.au")}).exit_code, 0);
  Launch piped{{"-", "-", "--type", "au"}};
  piped.stdin_path = path("in.au");
  piped.stdout_path = path("out.au");
  const ToolRun result = run(piped);
  ASSERT_EQ(result.exit_code, 0) << result.error_text;
  EXPECT_NE(result.error_text.find("wrote standard output"), std::string::npos) << result.error_text;
  EXPECT_EQ(read_audio(path("out.au")).ints, read_audio(path("expected.au")).ints);

  fs::copy_file(PHASER_FILTER_PATH, dir_ / "pf.so");
  Launch bare{{"--module", "pf.so", "in.au", "bare.au"}};
  bare.cwd = dir_.string();
  const ToolRun by_name = run(bare);
  ASSERT_EQ(by_name.exit_code, 0) << by_name.error_text;
  EXPECT_EQ(read_audio(path("bare.au")).ints, read_audio(path("expected.au")).ints);

  Launch version{{"--version"}};
  version.stdout_path = path("version.txt");
  EXPECT_EQ(run(version).exit_code, 0);
  EXPECT_EQ(bytes_of(path("version.txt")).rfind("phaser-render ", 0), 0u);
  for (const char* flag : {"--help", "--version"}) {
    Launch full{{flag}};
    full.stdout_path = "/dev/full";
    const ToolRun failed = run(full);
    EXPECT_EQ(failed.exit_code, 1) << flag;
    EXPECT_EQ(failed.error_text, "phaser-render: cannot write to standard output: No space left on device\n");
  }
}

// FLAC is written by the tool's own encoder on every thread: whatever the jobs,
// into a file or a pipe, libsndfile reads back the samples of the same render
// into WAV, and Debian's flac finds the file sound (its MD5 included). A full
// disk fails the render.
TEST_F(RenderTest, FlacOutputHoldsTheRendersSamplesIntoFilesAndPipes) {
  write_audio(path("in.wav"), 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, awkward_values(2 * 70001));
  write_audio(path("in24.wav"), 48000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_24, awkward_values(30000));
  const bool have_flac = std::system("flac --version >/dev/null 2>&1") == 0;
  for (const char* in : {"in.wav", "in24.wav"}) {
    SCOPED_TRACE(in);
    ASSERT_EQ(run({"-q", "--jobs", "1", path(in), path("expected.wav")}).exit_code, 0);
    const Audio expected = read_audio(path("expected.wav"));
    for (const char* jobs : {"1", "3"}) {
      ASSERT_EQ(run({"-q", "--jobs", jobs, path(in), path("out.flac")}).exit_code, 0);
      Launch piped{{"-q", "--jobs", jobs, "--type", "flac", path(in), "-"}};
      piped.stdout_path = path("piped.flac");
      ASSERT_EQ(run(piped).exit_code, 0);
      for (const char* out : {"out.flac", "piped.flac"}) {
        const Audio flac = read_audio(path(out));
        EXPECT_EQ(flac.subtype, expected.subtype) << out;
        EXPECT_TRUE(flac.ints == expected.ints) << out << " with --jobs " << jobs;
        if (have_flac) {
          EXPECT_EQ(std::system(("flac -s -t '" + path(out) + "' 2>/dev/null").c_str()), 0) << out;
        }
      }
    }
  }
  const ToolRun full = run({path("in.wav"), "/dev/full", "--type", "flac"});
  EXPECT_EQ(full.exit_code, 1);
  EXPECT_EQ(full.error_text, "phaser-render: cannot write '/dev/full': No space left on device\n");

  // Standard output a file that already holds bytes, its position past them (a
  // shell's group of commands into one file): the stream and its completed
  // header follow those bytes, which stay as they were.
  const std::string before = "written before the stream";
  for (const char* jobs : {"1", "3"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    ASSERT_EQ(run({"-q", "--jobs", jobs, path("in.wav"), path("alone.flac")}).exit_code, 0);
    std::ofstream(path("after.flac"), std::ios::binary) << before;
    const int fd = open(path("after.flac").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 0, SEEK_END), static_cast<off_t>(before.size()));
    Launch after{{"-q", "--jobs", jobs, "--type", "flac", path("in.wav"), "-"}};
    after.stdout_fd = fd;
    const ToolRun result = run(after);
    close(fd);
    ASSERT_EQ(result.exit_code, 0) << result.error_text;
    EXPECT_TRUE(bytes_of(path("after.flac")) == before + bytes_of(path("alone.flac")));
  }
}

TEST_F(RenderTest, SamplesThatAreNotNumbersAreCountedApartAndLowRatesWarned) {
  std::vector<double> samples(400, 0.25);
  samples[10] = samples[20] = std::numeric_limits<double>::quiet_NaN();
  samples[30] = -1.5000001;
  samples[40] = 2.0;
  samples[50] = 1.5;  // the input limit itself is kept, and all below it
  samples[60] = -1.25;
  write_samples(path("in.wav"), 4000, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT, samples);
  const ToolRun result = run({path("in.wav"), path("out.wav")});
  ASSERT_EQ(result.exit_code, 0) << result.error_text;
  EXPECT_NE(result.error_text.find("phaser-render: 2 input samples beyond 1.5 (+3.5 dBFS) were clipped to it\n"),
            std::string::npos)
      << result.error_text;
  EXPECT_NE(result.error_text.find("phaser-render: warning: 2 input samples were not a number and were taken as 0\n"),
            std::string::npos);
  EXPECT_NE(result.error_text.find("phaser-render: warning: at 4000 Hz (below 8000) the sweep moves in coarse steps"),
            std::string::npos);
}

// The gain applies to the module's output before conversion and saturation; at
// 0 dB the output is the one without it, bit for bit. A float file keeps every
// value; 24-bit integers saturate, and the clipping line names the gain that
// would have kept them.
TEST_F(RenderTest, GainScalesTheModulesOutputAndTheClippingLineNamesTheGainThatAvoidsIt) {
  std::vector<int32_t> noise = awkward_values(2 * 30000);
  for (int32_t& value : noise) value &= ~0xFFFF;
  write_audio(path("in.wav"), 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, noise);
  auto render = [&](const std::string& format, const std::string& gain, const std::string& out) {
    std::vector<std::string> args = {"--feedback", "0.95", "--format", format, path("in.wav"), path(out)};
    if (!gain.empty()) args.insert(args.end(), {"--gain", gain});
    return run(args);
  };
  const ToolRun plain = render("float", "", "plain.wav");
  ASSERT_EQ(plain.exit_code, 0) << plain.error_text;
  ASSERT_EQ(render("float", "0", "zero.wav").exit_code, 0);
  EXPECT_EQ(bytes_of(path("zero.wav")), bytes_of(path("plain.wav")));
  EXPECT_EQ(bytes_of(path("plain.wav")).find("PEAK"), std::string::npos) << "a peak chunk holds the time of writing";

  std::vector<int32_t> source(noise.size());
  for (size_t i = 0; i < noise.size(); ++i) source[i] = build_value(noise[i] / 2147483648.0);
  const std::vector<int32_t> module = module_output(source, 44100, 2, 1024, {{PhaserParam::Feedback, 0.95f}});
  EXPECT_NE(plain.error_text.find("; 0 samples clipped)"), std::string::npos) << plain.error_text;
  const Audio kept = read_audio(path("plain.wav"));
  ASSERT_EQ(kept.floats.size(), module.size());
  for (size_t i = 0; i < module.size(); ++i) ASSERT_EQ(kept.floats[i], static_cast<float>(module[i] / build_scale)) << i;

  const ToolRun pcm24 = render("pcm24", "", "pcm24.wav");
  ASSERT_EQ(pcm24.exit_code, 0) << pcm24.error_text;
  const size_t clipped = std::count_if(module.begin(), module.end(), [](int32_t v) {
    return 2 * int64_t{v} > 8388607 || 2 * int64_t{v} < -8388608;  // 24-bit full scale is 2 * build_scale
  });
  ASSERT_GT(clipped, 0u);
  const std::string said = "; " + std::to_string(clipped) + " samples clipped; --gain ";
  const size_t at = pcm24.error_text.find(said);
  ASSERT_NE(at, std::string::npos) << pcm24.error_text;
  const std::string suggested =
      pcm24.error_text.substr(at + said.size(), pcm24.error_text.find(' ', at + said.size()) - at - said.size());
  EXPECT_NE(pcm24.error_text.find("--gain " + suggested + " would have avoided it)"), std::string::npos);

  const ToolRun gained = render("pcm24", suggested, "gained.wav");
  ASSERT_EQ(gained.exit_code, 0);
  EXPECT_NE(gained.error_text.find("; 0 samples clipped)"), std::string::npos) << gained.error_text;
  ASSERT_EQ(render("float", suggested, "gained_float.wav").exit_code, 0);
  const double gain = std::pow(10.0, std::stod(suggested) / 20.0);
  const Audio out = read_audio(path("gained_float.wav"));
  ASSERT_EQ(out.floats.size(), module.size());
  double loudest = 0;
  for (size_t i = 0; i < module.size(); ++i) {
    ASSERT_EQ(out.floats[i], static_cast<float>(module[i] / build_scale * gain)) << i;
    loudest = std::max(loudest, std::fabs(module[i] / build_scale * gain));
  }
  EXPECT_GT(loudest, std::pow(10.0, -0.1 / 20));  // within a tenth of a dB of full scale

  // --normalize finds that gain by a first render, and gives what it gives.
  const ToolRun normalized =
      run({"--feedback", "0.95", "--format", "pcm24", "--normalize", path("in.wav"), path("normalized.wav")});
  ASSERT_EQ(normalized.exit_code, 0) << normalized.error_text;
  EXPECT_NE(normalized.error_text.find("--normalize: --gain " + suggested + " brings the peak to full scale"),
            std::string::npos)
      << normalized.error_text;
  EXPECT_EQ(bytes_of(path("normalized.wav")), bytes_of(path("gained.wav")));
}

// ---- Where outputs go: descriptors, devices, links, modes ----------------------

// With a standard descriptor closed, a file the tool opens would take its number
// and receive its messages: the output must come out as with all three open.
TEST_F(RenderTest, ClosedStandardDescriptorsNeverTakeTheOutput) {
  write_audio(path("in.wav"), 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, awkward_values(2 * 20000));
  ASSERT_EQ(run({path("in.wav"), path("expected.wav")}).exit_code, 0);
  const std::string expected = bytes_of(path("expected.wav"));
  for (const std::vector<int>& closed : std::vector<std::vector<int>>{{2}, {0, 2}, {1, 2}, {0, 1, 2}}) {
    SCOPED_TRACE("closed: " + ::testing::PrintToString(closed));
    Launch launch{{path("in.wav"), path("out.wav")}};
    launch.closed = closed;
    EXPECT_EQ(run(launch).exit_code, 0);
    EXPECT_EQ(bytes_of(path("out.wav")), expected);
    fs::remove(path("out.wav"));
  }
}

// A device or a named pipe is written into; replacing it would replace the node
// (as root, the system's /dev/null).
TEST_F(RenderTest, DevicesAndNamedPipesAreWrittenIntoNotReplaced) {
  write_audio(path("in.wav"), 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, awkward_values(3000));
  fs::create_symlink("/dev/null", dir_ / "null.wav");
  EXPECT_EQ(run({"--spectrogram", "/dev/null", path("in.wav"), path("null.wav")}).exit_code, 0);
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "null.wav"));

  FifoReader audio(path("out.au")), picture(path("out.png"));
  const ToolRun piped = run({"--spectrogram", path("out.png"), path("in.wav"), path("out.au")});
  EXPECT_EQ(piped.exit_code, 0) << piped.error_text;
  EXPECT_EQ(audio.bytes().substr(0, 4), ".snd");
  EXPECT_GE(audio.bytes().size(), 24u + 2 * 3000);
  EXPECT_EQ(picture.bytes().substr(0, 4), "\x89PNG");
  EXPECT_TRUE(fs::is_fifo(path("out.au")));

  // The pictures come after the audio is in place: one that cannot be written
  // is an error, and the audio stays.
  for (const char* picture : {"--spectrogram", "--response"}) {
    const ToolRun full = run({picture, "/dev/full", path("in.wav"), path("kept.wav")});
    EXPECT_EQ(full.exit_code, 1) << picture;
    EXPECT_NE(full.error_text.find("phaser-render: cannot write '/dev/full': No space left on device\n"),
              std::string::npos)
        << full.error_text;
    EXPECT_EQ(read_audio(path("kept.wav")).ints.size(), 3000u);
    fs::remove(path("kept.wav"));
  }
  EXPECT_EQ(files_besides({"in.wav", "null.wav", "out.au", "out.png"}), std::vector<std::string>{});
}

TEST_F(RenderTest, ReplacedOutputKeepsItsModeAndLinksLeadToTheirTarget) {
  write_audio(path("in.wav"), 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, awkward_values(3000));
  ASSERT_EQ(run({path("in.wav"), path("expected.wav")}).exit_code, 0);
  const std::string expected = bytes_of(path("expected.wav"));

  std::ofstream(path("old.wav")) << "earlier";
  fs::permissions(path("old.wav"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_directory(dir_ / "real");
  std::ofstream(path("real/target.wav")) << "earlier";
  fs::create_symlink("real/target.wav", dir_ / "link.wav");
  fs::create_symlink("real/new.wav", dir_ / "dangling.wav");
  for (const char* name : {"old.wav", "link.wav", "dangling.wav"}) {
    const ToolRun result = run({path("in.wav"), path(name)});
    EXPECT_EQ(result.exit_code, 0) << name << ": " << result.error_text;
  }
  EXPECT_EQ(bytes_of(path("old.wav")), expected);
  EXPECT_EQ(fs::status(path("old.wav")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.wav"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling.wav"));
  EXPECT_EQ(bytes_of(path("real/target.wav")), expected);
  EXPECT_EQ(bytes_of(path("real/new.wav")), expected);
  EXPECT_EQ(files_besides({"in.wav", "expected.wav", "old.wav", "real", "link.wav", "dangling.wav"}),
            std::vector<std::string>{});
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "real"), fs::directory_iterator()), 2);

  // A writable file in a folder that is not: refused, the file left as it was.
  fs::create_directory(dir_ / "ro");
  std::ofstream(path("ro/out.wav")) << "earlier";
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path("ro/out.wav").c_str(), 65534, 65534), 0);
  } else {
    fs::permissions(dir_ / "ro", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  }
  if (geteuid() == 0 && !nobody_can_run(path("in.wav")))
    GTEST_SKIP() << "an ordinary user cannot reach the tool, the module or the test folder here";
  Launch launch{{path("in.wav"), path("ro/out.wav")}};
  launch.as_nobody = true;
  const ToolRun refused = run(launch);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.error_text.find("its folder '" + path("ro") + "' is not writable"), std::string::npos)
      << refused.error_text;
  EXPECT_EQ(bytes_of(path("ro/out.wav")), "earlier");
}

// ---- Inputs cut short, outputs of unknown length -------------------------------

// The first `frames` frames of a file (WAV, or another type of plain samples
// at the end) whose header promises `promised`.
std::string cut_wav(const std::string& scratch, int channels, size_t promised, size_t frames,
                    int major = SF_FORMAT_WAV) {
  write_audio(scratch, 44100, channels, major | SF_FORMAT_PCM_16, awkward_values(promised * channels));
  const std::string whole = bytes_of(scratch);
  return whole.substr(0, whole.size() - (promised - frames) * channels * 2);
}

// A header that promised more than its file holds from the start: the render,
// on one job as on the threads, goes as far as the file does and says so; the
// room set aside on the disk for the promised length is given back. (A stream
// that ends early fails: EveryTypeThroughAPipeRendersAsItsFileAndFailsWhenCutShort.)
TEST_F(RenderTest, InputCutShortIsRenderedWithAWarning) {
  struct CutCase {
    std::string name;
    int major;
    const char* jobs;
  };
  const CutCase cases[] = {
      {path("cut.wav"), SF_FORMAT_WAV, "1"},   {path("cut.wav"), SF_FORMAT_WAV, "4"},
      {path("cut.aiff"), SF_FORMAT_AIFF, "1"}, {path("cut.aiff"), SF_FORMAT_AIFF, "4"},
      {path("cut.au"), SF_FORMAT_AU, "4"},     {path("cut.w64"), SF_FORMAT_W64, "1"},
      {path("cut.w64"), SF_FORMAT_W64, "4"},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name + " --jobs " + c.jobs);
    std::ofstream(c.name, std::ios::binary) << cut_wav(path("whole"), 2, 44100, 2000, c.major);
    const ToolRun result = run({"-q", "--jobs", c.jobs, c.name, path("out.wav")});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.error_text,
              "phaser-render: warning: '" + c.name + "' ends after 2000 of the 44100 frames its header promises\n");
    EXPECT_EQ(read_audio(path("out.wav")).ints.size(), 2u * 2000);
    struct stat out {};
    ASSERT_EQ(stat(path("out.wav").c_str(), &out), 0);
    EXPECT_LE(out.st_blocks * 512, out.st_size + 65536) << "the 176 KB set aside for the promised frames stayed";
  }
}

// STREAMINFO's 36-bit total of frames: the low nibble of byte 21, then bytes 22 to 25.
uint64_t streaminfo_total(const std::string& flac) {
  uint64_t total = static_cast<unsigned char>(flac.at(21)) & 0x0F;
  for (size_t i = 22; i < 26; ++i) total = total << 8 | static_cast<unsigned char>(flac.at(i));
  return total;
}

// A file's samples as libsndfile decodes them to its end, whatever length its header states.
std::vector<int32_t> decoded_to_end(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  EXPECT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
  std::vector<int32_t> values;
  if (file == nullptr) return values;
  std::vector<int32_t> piece(4096 * static_cast<size_t>(info.channels));
  for (sf_count_t got; (got = sf_readf_int(file, piece.data(), 4096)) > 0;)
    values.insert(values.end(), piece.begin(), piece.begin() + got * info.channels);
  sf_close(file);
  return values;
}

// FLAC into a pipe: STREAMINFO, written before the samples and never
// completed, states the length only where the input surely holds it; a FLAC
// file whose STREAMINFO promises more than its frames gives none (0), as a
// stream of unknown length does. Debian's flac finds each stream sound, and
// libsndfile decodes from it the samples of the same render into a file.
TEST_F(RenderTest, FlacIntoAPipeStatesOnlyALengthTheInputHolds) {
  write_audio(path("whole.flac"), 44100, 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, awkward_values(2 * 20000));
  std::string promising = bytes_of(path("whole.flac"));
  promising[21] = static_cast<char>(promising[21] & 0xF0);
  promising.replace(22, 4, std::string("\x00\x00\x9C\x40", 4));  // 40000 frames
  std::ofstream(path("promising.flac"), std::ios::binary) << promising;
  std::ofstream(path("cut.wav"), std::ios::binary) << cut_wav(path("scratch"), 2, 44100, 2000, SF_FORMAT_WAV);
  const bool have_flac = std::system("flac --version >/dev/null 2>&1") == 0;
  struct StatedCase {
    const char* input;
    size_t frames;
    uint64_t stated;
  };
  for (const StatedCase& c : {StatedCase{"whole.flac", 20000, 20000}, StatedCase{"promising.flac", 20000, 0},
                              StatedCase{"cut.wav", 2000, 2000}}) {
    for (const char* jobs : {"1", "4"}) {
      SCOPED_TRACE(std::string(c.input) + ", --jobs " + jobs);
      ASSERT_EQ(run({"-q", "--jobs", jobs, path(c.input), path("file.flac")}).exit_code, 0);
      FifoReader pipe(path("pipe"));
      Launch launch{{"-q", "--jobs", jobs, "--type", "flac", path(c.input), "-"}};
      launch.stdout_path = path("pipe");
      const ToolRun result = run(launch);
      std::ofstream(path("streamed.flac"), std::ios::binary) << pipe.bytes();
      fs::remove(path("pipe"));
      ASSERT_EQ(result.exit_code, 0) << result.error_text;
      EXPECT_EQ(streaminfo_total(bytes_of(path("streamed.flac"))), c.stated);
      const std::vector<int32_t> streamed = decoded_to_end(path("streamed.flac"));
      EXPECT_EQ(streamed.size(), 2 * c.frames);
      EXPECT_TRUE(streamed == decoded_to_end(path("file.flac")));
      if (have_flac) {
        EXPECT_EQ(std::system(("flac -s -t '" + path("streamed.flac") + "' 2>/dev/null").c_str()), 0);
      }
    }
  }
}

// A WAV output whose length is not known beforehand (here: AU read from a pipe) may
// outgrow what a WAV header describes, so it is begun as RF64; libsndfile writes
// it as WAV at the end when it stayed small. A known short one is plain WAV.
TEST_F(RenderTest, WavOutputOfUnknownLengthIsBegunAsRf64) {
  write_audio(path("in.au"), 44100, 2, SF_FORMAT_AU | SF_FORMAT_PCM_16, awkward_values(2 * 5000));
  ASSERT_EQ(run({path("in.au"), path("known.wav")}).exit_code, 0);
  std::string streamed = bytes_of(path("in.au"));
  streamed.replace(8, 4, "\xFF\xFF\xFF\xFF");  // the data size as a stream writer gives it: unknown
  PipeInput pipe;
  pipe.feed(streamed);
  pipe.close_end();
  Launch launch{{"/dev/stdin", path("unknown.wav")}};
  launch.stdin_fd = pipe.read_end();
  ASSERT_EQ(run(launch).exit_code, 0);
  EXPECT_EQ(info_of(path("known.wav")).format & SF_FORMAT_TYPEMASK, SF_FORMAT_WAV);
  EXPECT_EQ(info_of(path("unknown.wav")).format & SF_FORMAT_TYPEMASK, SF_FORMAT_WAVEX);  // RF64 turned back into WAV
  EXPECT_EQ(bytes_of(path("unknown.wav")).substr(0, 4), "RIFF");
  EXPECT_EQ(read_audio(path("unknown.wav")).ints, read_audio(path("known.wav")).ints);
}

// FLAC through a pipe is read by libsndfile as from a file: the same output and
// pictures, on one job and on the threads, also of a stream whose STREAMINFO
// leaves its length unsaid (0, as a pipe writer gives).
TEST_F(RenderTest, FlacFromAPipeRendersAsTheSameFile) {
  struct FlacCase {
    int subtype;
    int channels;
    bool length_unsaid;
  };
  const FlacCase cases[] = {{SF_FORMAT_PCM_16, 1, false}, {SF_FORMAT_PCM_16, 2, false}, {SF_FORMAT_PCM_24, 1, false},
                            {SF_FORMAT_PCM_24, 2, false}, {SF_FORMAT_PCM_S8, 2, false}, {SF_FORMAT_PCM_16, 2, true}};
  for (const FlacCase& c : cases) {
    write_audio(path("in.flac"), 44100, c.channels, SF_FORMAT_FLAC | c.subtype,
                awkward_values(static_cast<size_t>(c.channels) * 40000));
    std::string flac = bytes_of(path("in.flac"));
    if (c.length_unsaid) {  // STREAMINFO's 36-bit total: the low nibble of byte 21, then bytes 22 to 25
      flac[21] = static_cast<char>(flac[21] & 0xF0);
      flac.replace(22, 4, 4, '\0');
      std::ofstream(path("in.flac"), std::ios::binary) << flac;
    }
    for (const std::vector<std::string>& jobs : {std::vector<std::string>{"--jobs", "1"}, std::vector<std::string>{}}) {
      SCOPED_TRACE(std::to_string(c.subtype) + " " + std::to_string(c.channels) + " channels" +
                   (c.length_unsaid ? ", length unsaid" : "") + (jobs.empty() ? ", the threads" : ", --jobs 1"));
      const auto launch = [&](const std::string& input, const char* folder) {
        fs::remove_all(dir_ / folder);
        fs::create_directories(dir_ / folder);
        Launch in_folder{{"-q", "--spectrogram", "out.png", input, "out.wav"}};
        in_folder.args.insert(in_folder.args.begin(), jobs.begin(), jobs.end());
        in_folder.cwd = path(folder);  // the same name in both: the pictures' titles are the output's name
        return in_folder;
      };
      ASSERT_EQ(run(launch(path("in.flac"), "file")).exit_code, 0);
      const ToolRun piped = run_piped(launch("-", "pipe"), flac);
      ASSERT_EQ(piped.exit_code, 0) << piped.error_text;
      EXPECT_EQ(piped.error_text, "");
      EXPECT_EQ(bytes_of(path("pipe/out.wav")), bytes_of(path("file/out.wav")));
      EXPECT_EQ(bytes_of(path("pipe/out.png")), bytes_of(path("file/out.png")));
    }
  }
}

// A FLAC pipe whose writer is slow to start, and slow within the marker the
// input's type is told by: it is waited for, and read as the file is.
TEST_F(RenderTest, FlacFromAPipeIsWaitedForWhenItsBytesComeLate) {
  write_audio(path("in.flac"), 44100, 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, awkward_values(2 * 20000));
  const std::string flac = bytes_of(path("in.flac"));
  ASSERT_EQ(run({"-q", path("in.flac"), path("file.wav")}).exit_code, 0);
  PipeInput pipe;
  Launch launch{{"-q", "-", path("pipe.wav")}};
  launch.stdin_fd = pipe.read_end();
  const pid_t pid = start(launch);
  usleep(200000);  // the tool waits on the empty pipe
  pipe.feed(flac.substr(0, 2));
  usleep(50000);
  pipe.feed(flac.substr(2));
  pipe.close_end();
  const ToolRun result = finish(pid);
  ASSERT_EQ(result.exit_code, 0) << result.error_text;
  EXPECT_EQ(bytes_of(path("pipe.wav")), bytes_of(path("file.wav")));
}

// A FLAC pipe that ends early or breaks fails the render with one line (a
// broken one with libsndfile's reason for the same file) and leaves no output,
// on one job as on the threads.
TEST_F(RenderTest, FlacFromAPipeCutShortOrBrokenFails) {
  write_audio(path("in.flac"), 44100, 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, awkward_values(2 * 40000));
  const std::string flac = bytes_of(path("in.flac"));
  std::string broken = flac;
  for (size_t i = flac.size() / 2; i < flac.size() / 2 + 400; ++i) broken[i] = static_cast<char>(broken[i] ^ 0x55);
  std::ofstream(path("broken.flac"), std::ios::binary) << broken;
  const std::string as_file = run({"-q", path("broken.flac"), path("out.wav")}).error_text;
  const std::string file_reason = as_file.substr(as_file.find("': ") + 3);
  struct BrokenCase {
    const char* what;
    std::string bytes;
    std::string reason;
  };
  const BrokenCase cases[] = {{"cut short", flac.substr(0, flac.size() * 3 / 5), "it ends after "},
                              {"broken", broken, file_reason}};
  for (const BrokenCase& c : cases) {
    for (const char* jobs : {"1", "4"}) {
      SCOPED_TRACE(std::string(c.what) + ", --jobs " + jobs);
      const ToolRun result = run_piped(Launch{{"-q", "--jobs", jobs, "-", path("out.wav")}}, c.bytes);
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(result.error_text.rfind("phaser-render: cannot read standard input: " + c.reason, 0), 0u)
          << result.error_text;
      EXPECT_EQ(std::count(result.error_text.begin(), result.error_text.end(), '\n'), 1) << result.error_text;
      EXPECT_EQ(files_besides({"in.flac", "broken.flac"}), std::vector<std::string>{});
    }
  }
}

// A header's size field, found by its chunk's name: `skip` bytes past the name.
void set_size(std::string& bytes, const char* chunk, size_t skip, const std::string& size) {
  const size_t at = bytes.find(chunk);
  ASSERT_NE(at, std::string::npos) << chunk;
  bytes.replace(at + skip, size.size(), size);
}

// Every type libsndfile writes, through standard input: the render is the
// file's, byte for byte, on one job and on the threads; a stream that ends
// before the length its header promises fails in one line and leaves nothing.
// Headers that leave the length unsaid, as sox and ffmpeg write them into a
// pipe, are read to their end, cut short or not (libsndfile reads no CAF whose
// length is unsaid, from a file or a pipe; ffmpeg's RF64 leaves its sizes 0).
TEST_F(RenderTest, EveryTypeThroughAPipeRendersAsItsFileAndFailsWhenCutShort) {
  struct PipeCase {
    const char* name;
    int major;
    std::function<void(std::string&)> unsaid;  // leaves the length unsaid, as a stream writer does; or none
  };
  const auto all_ones = [](const char* chunk, size_t skip, size_t bytes) {
    return [=](std::string& header) { set_size(header, chunk, skip, std::string(bytes, '\xFF')); };
  };
  const PipeCase cases[] = {
      {"wav", SF_FORMAT_WAV, nullptr},
      {"aiff", SF_FORMAT_AIFF, nullptr},
      {"au", SF_FORMAT_AU, nullptr},
      {"caf", SF_FORMAT_CAF, nullptr},
      {"w64", SF_FORMAT_W64, nullptr},
      {"flac", SF_FORMAT_FLAC, nullptr},
      {"wav of ffmpeg", SF_FORMAT_WAV, all_ones("data", 4, 4)},
      {"wav of sox", SF_FORMAT_WAV, [](std::string& h) { set_size(h, "data", 4, std::string("\x00\xF0\xFF\x7F", 4)); }},
      {"aiff of sox", SF_FORMAT_AIFF, [](std::string& h) { set_size(h, "SSND", 4, std::string("\x7F\x00\x00\x08", 4)); }},
      {"aiff of ffmpeg", SF_FORMAT_AIFF, [](std::string& h) { set_size(h, "SSND", 4, std::string(4, '\0')); }},
      {"au", SF_FORMAT_AU, [](std::string& h) { h.replace(8, 4, 4, '\xFF'); }},
      {"w64 of ffmpeg", SF_FORMAT_W64, all_ones("data", 16, 8)},
      {"rf64", SF_FORMAT_RF64, nullptr},
      {"rf64 of ffmpeg", SF_FORMAT_RF64, [](std::string& h) { h.replace(20, 16, 16, '\0'); }},  // ds64's sizes
  };
  for (const PipeCase& c : cases) {
    write_audio(path("in"), 44100, 2, c.major | SF_FORMAT_PCM_16, awkward_values(2 * 6000));
    std::string stream = bytes_of(path("in"));
    if (c.unsaid) c.unsaid(stream);
    const std::string cut = stream.substr(0, stream.size() * 3 / 5);
    for (const char* jobs : {"1", "4"}) {
      SCOPED_TRACE(std::string(c.name) + (c.unsaid ? ", length unsaid" : "") + ", --jobs " + jobs);
      ASSERT_EQ(run({"-q", "--jobs", jobs, path("in"), path("file.wav")}).exit_code, 0);
      const ToolRun piped = run_piped(Launch{{"-q", "--jobs", jobs, "-", path("pipe.wav")}}, stream);
      ASSERT_EQ(piped.exit_code, 0) << piped.error_text;
      EXPECT_EQ(piped.error_text, "");
      if (c.unsaid)  // begun as RF64, not knowing how long it is: the same samples
        EXPECT_EQ(read_audio(path("pipe.wav")).ints, read_audio(path("file.wav")).ints);
      else
        EXPECT_EQ(bytes_of(path("pipe.wav")), bytes_of(path("file.wav")));
      fs::remove(path("pipe.wav"));
      const ToolRun short_one = run_piped(Launch{{"-q", "--jobs", jobs, "-", path("pipe.wav")}}, cut);
      if (c.unsaid) {
        EXPECT_EQ(short_one.exit_code, 0) << short_one.error_text;
        EXPECT_EQ(short_one.error_text, "");
        EXPECT_GT(read_audio(path("pipe.wav")).ints.size(), 0u);
        continue;
      }
      EXPECT_EQ(short_one.exit_code, 1);
      EXPECT_EQ(short_one.error_text.rfind("phaser-render: cannot read standard input: it ends after ", 0), 0u)
          << short_one.error_text;
      EXPECT_NE(short_one.error_text.find(" of the 6000 frames its header promises\n"), std::string::npos)
          << short_one.error_text;
      EXPECT_EQ(files_besides({"in", "file.wav"}), std::vector<std::string>{});
    }
  }
  // A pipe given by name is a stream too.
  write_audio(path("in.wav"), 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, awkward_values(2 * 6000));
  const std::string wav = bytes_of(path("in.wav"));
  const ToolRun named = run_piped(Launch{{"-q", "/dev/stdin", path("out.wav")}}, wav.substr(0, wav.size() / 2));
  EXPECT_EQ(named.exit_code, 1);
  EXPECT_EQ(named.error_text,
            "phaser-render: cannot read '/dev/stdin': it ends after 2994 of the 6000 frames its header promises\n");
}

// A stream that ends within its header, in the size of its sound data, fails
// in one line and leaves nothing: libsndfile takes the fields it could not
// read as zero, and the render would give an empty file for a cut one.
TEST_F(RenderTest, StreamEndingWithinItsHeaderFails) {
  struct HeaderCase {
    const char* name;
    int major;
    const char* marker;   // of the sound data's chunk
    size_t size_at;       // where its size is, past the marker
  };
  for (const HeaderCase& c : {HeaderCase{"wav", SF_FORMAT_WAV, "data", 4}, HeaderCase{"w64", SF_FORMAT_W64, "data", 16},
                              HeaderCase{"aiff", SF_FORMAT_AIFF, "SSND", 4}}) {
    SCOPED_TRACE(c.name);
    write_audio(path("in"), 44100, 2, c.major | SF_FORMAT_PCM_16, awkward_values(2 * 1000));
    const std::string whole = bytes_of(path("in"));
    const size_t marker = whole.find(c.marker);
    ASSERT_NE(marker, std::string::npos);
    const ToolRun result = run_piped(Launch{{"-q", "-", path("out.wav")}}, whole.substr(0, marker + c.size_at + 2));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.error_text, "phaser-render: cannot read standard input: it ends within its header\n");
    EXPECT_EQ(files_besides({"in"}), std::vector<std::string>{});
  }
}

// A whole stream with fewer samples than a chunk's header (none, or a mono
// frame) renders through a pipe as its file does, neither failed nor warned of:
// it is not taken for one cut within its header (RF64's reader reads on past
// its data chunk's header for more chunks, and comes short there at the end),
// nor for one cut short (libsndfile notes W64's size rounded up to 8 bytes).
TEST_F(RenderTest, TinyWholeStreamThroughAPipeRendersAsItsFile) {
  for (const int major : {SF_FORMAT_WAV, SF_FORMAT_RF64, SF_FORMAT_AIFF, SF_FORMAT_AU, SF_FORMAT_CAF, SF_FORMAT_W64}) {
    for (const size_t frames : {0, 1}) {
      SCOPED_TRACE(std::to_string(major) + ", " + std::to_string(frames) + " frames");
      write_audio(path("in"), 44100, 1, major | SF_FORMAT_PCM_16, std::vector<int32_t>(frames, 1 << 28));
      const ToolRun file = run({"-q", path("in"), path("file.wav")});
      ASSERT_EQ(file.exit_code, 0) << file.error_text;
      EXPECT_EQ(file.error_text, "");  // not warned of as cut short
      const ToolRun piped = run_piped(Launch{{"-q", "-", path("pipe.wav")}}, bytes_of(path("in")));
      ASSERT_EQ(piped.exit_code, 0) << piped.error_text;
      EXPECT_EQ(piped.error_text, "");
      EXPECT_EQ(bytes_of(path("pipe.wav")), bytes_of(path("file.wav")));
      fs::remove(path("pipe.wav"));
    }
  }
}

// A FLAC file may begin with an ID3v2 tag, which libsndfile skips: through a
// pipe it renders as the file does, also with a tag larger than the pipe holds,
// or than it holds in the small pieces its writer writes (which is not waited
// on for the bytes behind the tag).
TEST_F(RenderTest, FlacWithAnId3TagThroughAPipeRendersAsTheFile) {
  write_audio(path("in.flac"), 44100, 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, awkward_values(2 * 6000));
  const std::string frame = std::string("TIT2\0\0\0\6\0\0\0title", 16);  // a title, then padding
  struct Case {
    size_t tag_bytes;    // after the tag's header of ten; 7 bits a byte in the header
    size_t write_piece;  // of the writer
  };
  for (const Case& c : {Case{64, 1 << 20}, Case{60000, 3000}, Case{200000, 1 << 20}}) {
    SCOPED_TRACE(c.tag_bytes);
    std::string tag = std::string("ID3\4\0\0", 6) + frame + std::string(c.tag_bytes - frame.size(), '\0');
    tag.insert(6, {char(c.tag_bytes >> 21 & 127), char(c.tag_bytes >> 14 & 127), char(c.tag_bytes >> 7 & 127),
                   char(c.tag_bytes & 127)});
    std::ofstream(path("tagged.flac"), std::ios::binary) << tag + bytes_of(path("in.flac"));
    for (const char* jobs : {"1", "4"}) {
      SCOPED_TRACE(jobs);
      ASSERT_EQ(run({"-q", "--jobs", jobs, path("tagged.flac"), path("file.wav")}).exit_code, 0);
      PipeInput pipe;
      Launch launch{{"-q", "--jobs", jobs, "-", path("pipe.wav")}};
      launch.stdin_fd = pipe.read_end();
      const pid_t pid = start(launch);
      const bool taken = pipe.feed_in_pieces(bytes_of(path("tagged.flac")), c.write_piece);
      if (!taken) kill(pid, SIGKILL);
      pipe.close_end();
      const ToolRun piped = finish(pid);
      ASSERT_TRUE(taken) << "the tool stopped reading";
      ASSERT_EQ(piped.exit_code, 0) << piped.error_text;
      EXPECT_EQ(bytes_of(path("pipe.wav")), bytes_of(path("file.wav")));
    }
  }
}

// A parent may leave its pipe non-blocking (event loops do): an empty pipe is
// waited for, read by libsndfile itself or through the kept head, and the
// pipe's flags, which the parent shares, are left as they were.
TEST_F(RenderTest, NonBlockingStandardInputIsWaitedForAndLeftNonBlocking) {
  for (const int major : {SF_FORMAT_WAV, SF_FORMAT_CAF, SF_FORMAT_FLAC}) {
    SCOPED_TRACE(major);
    write_audio(path("in"), 44100, 2, major | SF_FORMAT_PCM_16, awkward_values(2 * 6000));
    const std::string bytes = bytes_of(path("in"));
    for (const char* jobs : {"1", "4"}) {
      ASSERT_EQ(run({"-q", "--jobs", jobs, path("in"), path("file.wav")}).exit_code, 0);
      PipeInput pipe;
      ASSERT_EQ(fcntl(pipe.read_end(), F_SETFL, fcntl(pipe.read_end(), F_GETFL) | O_NONBLOCK), 0);
      Launch launch{{"-q", "--jobs", jobs, "-", path("pipe.wav")}};
      launch.stdin_fd = pipe.read_end();
      const pid_t pid = start(launch);
      for (const size_t at : {size_t{0}, size_t{100}, bytes.size() / 2}) {  // the tool finds it empty between
        usleep(30000);
        pipe.feed(bytes.substr(at, (at == 0 ? 100 : at == 100 ? bytes.size() / 2 - 100 : bytes.size())));
      }
      pipe.close_end();
      const ToolRun result = finish(pid);
      ASSERT_EQ(result.exit_code, 0) << result.error_text;
      EXPECT_EQ(bytes_of(path("pipe.wav")), bytes_of(path("file.wav")));
      EXPECT_NE(fcntl(pipe.read_end(), F_GETFL) & O_NONBLOCK, 0);
    }
  }
}

// A stream whose header gives its length is rendered once that much has come,
// though its writer keeps the pipe open: neither a CAF reader's look for the
// chunks after the samples (which libsndfile reads into its header when they
// are few) nor libFLAC's last read, which asks for more than the last frame
// holds, is a wait for the stream's end.
TEST_F(RenderTest, StreamOfAGivenLengthEndsThoughItsWriterStaysOpen) {
  struct GivenLengthCase {
    int major;
    size_t frames;
  };
  for (const GivenLengthCase c : {GivenLengthCase{SF_FORMAT_WAV, 30000}, GivenLengthCase{SF_FORMAT_CAF, 30000},
                                  GivenLengthCase{SF_FORMAT_CAF, 2000}, GivenLengthCase{SF_FORMAT_FLAC, 30000},
                                  GivenLengthCase{SF_FORMAT_FLAC, 500}}) {
    SCOPED_TRACE(std::to_string(c.major) + ", " + std::to_string(c.frames) + " frames");
    write_audio(path("in"), 44100, 2, c.major | SF_FORMAT_PCM_16, awkward_values(2 * c.frames));
    ASSERT_EQ(run({"-q", path("in"), path("file.wav")}).exit_code, 0);
    PipeInput pipe;
    Launch launch{{"-q", "-", path("pipe.wav")}};
    launch.stdin_fd = pipe.read_end();
    const pid_t pid = start(launch);
    pipe.feed(bytes_of(path("in")));
    const bool ended = ended_in_time(pid);
    pipe.close_end();
    const ToolRun result = finish(pid);
    ASSERT_TRUE(ended) << "the tool waited for the writer's end";
    ASSERT_EQ(result.exit_code, 0) << result.error_text;
    EXPECT_EQ(bytes_of(path("pipe.wav")), bytes_of(path("file.wav")));
  }
}

// A named pipe left non-blocking whose writer has gone, holding fewer bytes
// than a type's marker, fails in one line rather than waiting for the rest
// (a description of it opened anew would not say that the writer has gone).
TEST_F(RenderTest, NonBlockingNamedPipeWithoutWriterEndsTheWait) {
  const std::string fifo = path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_EQ(write(writer, "fL", 2), 2);
  close(writer);
  Launch launch{{"-q", "-", path("out.wav")}};
  launch.stdin_fd = reader;
  const pid_t pid = start(launch);
  const bool ended = ended_in_time(pid);
  const ToolRun result = finish(pid);
  close(reader);
  ASSERT_TRUE(ended) << "the tool waited for ever";
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.error_text, "phaser-render: cannot read standard input: Format not recognised\n");
}

// A stream whose writer wrote nothing is said to be empty, as an empty file
// is, whatever it is and however it is named; nothing is left behind.
TEST_F(RenderTest, EmptyStreamsAreSaidToBeEmpty) {
  struct EmptyCase {
    const char* what;
    std::function<int()> reader;  // a descriptor for standard input, its writers gone
    const char* input;
  };
  const auto pipe_end = [](bool non_blocking) {
    return [non_blocking] {
      int ends[2];
      EXPECT_EQ(pipe2(ends, O_CLOEXEC | (non_blocking ? O_NONBLOCK : 0)), 0);
      close(ends[1]);
      return ends[0];
    };
  };
  const auto socket_end = [](bool non_blocking) {
    return [non_blocking] {
      int ends[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0), 0, ends), 0);
      close(ends[1]);
      return ends[0];
    };
  };
  const EmptyCase cases[] = {
      {"pipe", pipe_end(false), "-"},
      {"non-blocking pipe", pipe_end(true), "-"},
      {"pipe given by name", pipe_end(false), "/dev/stdin"},
      {"socket", socket_end(false), "-"},
      {"non-blocking socket", socket_end(true), "-"},
  };
  for (const EmptyCase& c : cases) {
    for (const char* jobs : {"1", "4"}) {
      SCOPED_TRACE(std::string(c.what) + ", --jobs " + jobs);
      Launch launch{{"-q", "--jobs", jobs, c.input, path("out.wav")}};
      launch.stdin_fd = c.reader();
      const ToolRun result = run(launch);
      close(launch.stdin_fd);
      EXPECT_EQ(result.exit_code, 1);
      const std::string name = c.input == std::string("-") ? "standard input" : "'" + std::string(c.input) + "'";
      EXPECT_EQ(result.error_text, "phaser-render: cannot read " + name + ": it is empty\n");
      EXPECT_EQ(files_besides({}), std::vector<std::string>{});
    }
  }
  // A named pipe whose writer opens it and goes without writing.
  const std::string fifo = path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] { close(open(fifo.c_str(), O_WRONLY | O_CLOEXEC)); });
  const ToolRun named = run({"-q", fifo, path("out.wav")});
  writer.join();
  EXPECT_EQ(named.exit_code, 1);
  EXPECT_EQ(named.error_text, "phaser-render: cannot read '" + fifo + "': it is empty\n");
  EXPECT_EQ(files_besides({"fifo"}), std::vector<std::string>{});
}

// A socket on standard input (a service's connection, socat) is read as a
// pipe is, also non-blocking; a terminal, where the audio was not redirected,
// is refused in one line rather than read.
TEST_F(RenderTest, SocketsAreReadAsPipesAndTerminalsRefused) {
  for (const int major : {SF_FORMAT_WAV, SF_FORMAT_FLAC}) {
    write_audio(path("in"), 44100, 2, major | SF_FORMAT_PCM_16, awkward_values(2 * 6000));
    const std::string bytes = bytes_of(path("in"));
    ASSERT_EQ(run({"-q", "--jobs", "1", path("in"), path("file.wav")}).exit_code, 0);
    for (const bool non_blocking : {false, true}) {
      SCOPED_TRACE(std::to_string(major) + (non_blocking ? ", non-blocking" : ""));
      int ends[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
      if (non_blocking) {
        ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
      }
      Launch launch{{"-q", "--jobs", "1", "-", path("socket.wav")}};
      launch.stdin_fd = ends[1];
      const pid_t pid = start(launch);
      close(ends[1]);
      for (const size_t at : {size_t{0}, size_t{2}}) {  // empty at first, then only within the marker
        usleep(30000);
        const size_t part = at == 0 ? 2 : bytes.size() - 2;
        EXPECT_EQ(write(ends[0], bytes.data() + at, part), static_cast<ssize_t>(part));
      }
      close(ends[0]);
      const ToolRun result = finish(pid);
      ASSERT_EQ(result.exit_code, 0) << result.error_text;
      EXPECT_EQ(bytes_of(path("socket.wav")), bytes_of(path("file.wav")));
    }
  }
  // A connection reset within a FLAC header fails with the system's reason, not
  // as a header libsndfile cannot read.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int sender = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int received = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  Launch reset_launch{{"-q", "-", path("reset.wav")}};
  reset_launch.stdin_fd = received;
  const pid_t pid = start(reset_launch);
  close(listener);
  write_audio(path("in.flac"), 44100, 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, awkward_values(2 * 6000));
  EXPECT_EQ(write(sender, bytes_of(path("in.flac")).data(), 20), 20);
  int unread = 20;  // until the tool has read them and waits for the rest of the header
  for (int waited = 0; waited < 1000 && ioctl(received, FIONREAD, &unread) == 0 && unread > 0; ++waited) usleep(10000);
  EXPECT_EQ(unread, 0);
  const linger at_once{1, 0};
  setsockopt(sender, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
  close(sender);
  close(received);
  const ToolRun reset = finish(pid);
  EXPECT_EQ(reset.error_text, "phaser-render: cannot read standard input: Connection reset by peer\n");
  EXPECT_FALSE(fs::exists(path("reset.wav")));
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  const int side = open(ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(side, 0);
  Launch launch{{"-q", "-", path("out.wav")}};
  launch.stdin_fd = side;
  const ToolRun result = run(launch);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.error_text,
            "phaser-render: cannot read standard input: it is a terminal (give a file, or pipe the audio in)\n");
  EXPECT_FALSE(fs::exists(path("out.wav")));
  close(side);
  close(terminal);
}

// ---- Signals ------------------------------------------------------------------

struct SignalCase {
  int signal;
  bool ignored;  // by the caller, before the tool starts
};

// The tool waits for the rest of its input on a pipe while the signal comes.
TEST_F(RenderTest, FatalSignalsRemoveTheTempFileAndIgnoredOnesStayIgnored) {
  std::string cut = cut_wav(path("whole.wav"), 1, 44100, 2000);
  cut.replace(40, 4, "\xFF\xFF\xFF\xFF");  // the data size a stream writer leaves unsaid: read to the end
  fs::remove(path("whole.wav"));
  for (const SignalCase& c :
       {SignalCase{SIGTERM, false}, SignalCase{SIGINT, false}, SignalCase{SIGHUP, false}, SignalCase{SIGQUIT, false},
        SignalCase{SIGUSR1, false}, SignalCase{SIGHUP, true}, SignalCase{SIGINT, true}}) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.ignored ? ", ignored" : ""));
    PipeInput pipe;
    pipe.feed(cut);
    Launch launch{{"-q", "/dev/stdin", path("out.wav")}};
    launch.stdin_fd = pipe.read_end();
    if (c.ignored) launch.ignored_signals = {c.signal};
    const pid_t pid = start(launch);
    for (int i = 0; i < 1000 && files_besides({}).empty(); ++i) usleep(10000);
    ASSERT_EQ(files_besides({}).size(), 1u);  // the temporary output
    usleep(50000);                            // let it reach the blocked read
    kill(pid, c.signal);
    usleep(50000);
    pipe.close_end();
    const ToolRun result = finish(pid);
    if (c.ignored) {
      EXPECT_EQ(result.exit_code, 0) << result.error_text;
      EXPECT_EQ(files_besides({}), std::vector<std::string>{"out.wav"});
    } else {
      EXPECT_EQ(result.signal, c.signal);
      EXPECT_EQ(files_besides({}), std::vector<std::string>{});
    }
    fs::remove(path("out.wav"));
  }
}

// Standard output into a regular file is written in place, and a signal leaves
// what was written there: without room set aside past it for the frames the
// header promised, which nothing would give back.
TEST_F(RenderTest, SignalLeavesNoRoomSetAsideInStandardOutputsFile) {
  const std::string cut = cut_wav(path("whole.wav"), 2, 44100, 2000);
  fs::remove(path("whole.wav"));
  PipeInput pipe;
  pipe.feed(cut);
  Launch launch{{"-q", "--type", "wav", "/dev/stdin", "-"}};
  launch.stdin_fd = pipe.read_end();
  launch.stdout_path = path("out.wav");
  const pid_t pid = start(launch);
  struct stat out {};
  for (int i = 0; i < 1000 && (stat(path("out.wav").c_str(), &out) != 0 || out.st_size == 0); ++i) usleep(10000);
  ASSERT_GT(out.st_size, 0);  // the header: the output is open
  usleep(50000);              // let it reach the blocked read
  kill(pid, SIGTERM);
  pipe.close_end();
  EXPECT_EQ(finish(pid).signal, SIGTERM);
  ASSERT_EQ(stat(path("out.wav").c_str(), &out), 0);
  EXPECT_LE(out.st_blocks * 512, out.st_size + 65536) << "the 176 KB set aside for the promised frames stayed";
}

// Messages that cannot be written (stderr a pipe nobody reads) lose nothing.
TEST_F(RenderTest, ClosedPipeOnStderrDoesNotStopTheRender) {
  write_audio(path("in.wav"), 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, awkward_values(3000));
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  Launch launch{{"--spectrogram", path("out.png"), path("in.wav"), path("out.wav")}};
  launch.stderr_fd = ends[1];
  const ToolRun result = run(launch);
  close(ends[1]);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(read_audio(path("out.wav")).ints.size(), 3000u);
  EXPECT_EQ(files_besides({"in.wav"}), (std::vector<std::string>{"out.png", "out.wav"}));
}

// ---- Pictures ------------------------------------------------------------------

// The spectrogram's layout: a plot 960 wide and 590 high at (90, 60), frequency
// on a log scale from 20 Hz at the bottom to Nyquist at the top.
struct PlotPixels {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
  double brightness(int x, int y) const {  // of the plot's pixel
    const uint32_t p = pixels[static_cast<size_t>(60 + y) * width + 90 + x];
    return ((p >> 16 & 255) + (p >> 8 & 255) + (p & 255)) / 765.0;
  }
};

PlotPixels read_png(const std::string& file) {
  PlotPixels picture;
  cairo_surface_t* png = cairo_image_surface_create_from_png(file.c_str());
  if (cairo_surface_status(png) == CAIRO_STATUS_SUCCESS) {
    picture.width = cairo_image_surface_get_width(png);
    picture.height = cairo_image_surface_get_height(png);
    const int stride = cairo_image_surface_get_stride(png);
    for (int y = 0; y < picture.height; ++y) {
      const auto* row = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(png) + y * stride);
      picture.pixels.insert(picture.pixels.end(), row, row + picture.width);
    }
  }
  cairo_surface_destroy(png);
  return picture;
}

// A tone for the first half, silence after: seen at its height, and for its
// time, whether the length is known beforehand or the audio comes from a pipe
// whose header does not say (the picture is gathered as the audio streams).
TEST_F(RenderTest, SpectrogramShowsAToneAtItsFrequencyForItsTime) {
  constexpr int rate = 48000;
  constexpr double tone_hz = 1500;  // away from the grid lines at 1k and 2k
  // 24 s: at one column per 10 ms the streamed summary halves its columns once.
  std::vector<int32_t> values(static_cast<size_t>(rate) * 24, 0);
  for (size_t i = 0; i < values.size() / 2; ++i)
    values[i] = static_cast<int32_t>(std::lrint(0.5 * 2147483647.0 * std::sin(2 * M_PI * tone_hz * i / rate)));
  write_audio(path("in.au"), rate, 1, SF_FORMAT_AU | SF_FORMAT_PCM_16, values);
  std::string streamed = bytes_of(path("in.au"));
  streamed.replace(8, 4, "\xFF\xFF\xFF\xFF");
  std::ofstream(path("streamed.au"), std::ios::binary) << streamed;
  const int tone_row = static_cast<int>(std::lround(590 * (1 - std::log(tone_hz / 20) / std::log(rate / 2.0 / 20))));
  for (const char* input : {"in.au", "streamed.au"}) {
    SCOPED_TRACE(input);
    Launch launch{{"--mix", "0", "--spectrogram", path("out.png"), "/dev/stdin", path("out.au")}};
    const int fd = open(path(input).c_str(), O_RDONLY);
    PipeInput pipe;  // the file's bytes through a pipe: a stream of unknown length for streamed.au
    if (std::string(input) == "streamed.au") {
      pipe.feed(streamed.substr(0, 60000));
      launch.stdin_fd = pipe.read_end();
    } else {
      launch.stdin_fd = fd;
    }
    const pid_t pid = start(launch);
    if (launch.stdin_fd != fd) {
      pipe.feed(streamed.substr(60000));  // the tool reads while this is written
      pipe.close_end();
    }
    const ToolRun result = finish(pid);
    close(fd);
    ASSERT_EQ(result.exit_code, 0) << result.error_text;
    const PlotPixels picture = read_png(path("out.png"));
    ASSERT_EQ(picture.width, 1200);
    for (int x : {20, 240, 460, 500, 720, 940}) {
      int brightest = 0;
      for (int y = 0; y < 590; ++y)
        if (picture.brightness(x, y) > picture.brightness(x, brightest)) brightest = y;
      SCOPED_TRACE("column " + std::to_string(x));
      if (x < 480) {
        EXPECT_NEAR(brightest, tone_row, 3);
        EXPECT_GT(picture.brightness(x, tone_row), 0.6);  // -6 dBFS: orange to pale yellow
      } else {
        EXPECT_LT(picture.brightness(x, tone_row), 0.2);  // silence, where the tone has stopped
      }
    }
  }
}

// The frame is drawn while the audio streams, for the length the header
// promises: a FLAC file whose STREAMINFO promises twice the samples it holds
// gets the time axis of what came, as a file of that length has it (the strip
// below the plot, its ticks and labels).
TEST_F(RenderTest, SpectrogramOfAFileShorterThanPromisedHasTheTimeAxisOfWhatCame) {
  constexpr int rate = 16000, frames = 3 * rate / 4;
  std::vector<int32_t> values(frames);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int32_t>(static_cast<uint32_t>(i * 2654435761u) >> 8) - (1 << 23);
  write_audio(path("short.flac"), rate, 1, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, values);
  std::string flac = bytes_of(path("short.flac"));
  ASSERT_EQ(flac.substr(0, 4), "fLaC");
  // STREAMINFO's 36-bit total of samples ends at byte 26, after the rate, channels and depth.
  uint64_t fields = 0;
  for (int b = 18; b < 26; ++b) fields = fields << 8 | static_cast<unsigned char>(flac[b]);
  ASSERT_EQ(fields & ((uint64_t{1} << 36) - 1), uint64_t{frames});
  fields += frames;
  for (int b = 25; b >= 18; --b, fields >>= 8) flac[b] = static_cast<char>(fields & 255);
  std::ofstream(path("promising.flac"), std::ios::binary) << flac;
  for (const char* input : {"promising.flac", "short.flac"}) {
    const ToolRun result = run({"-q", "--spectrogram", path(std::string(input) + ".png"), path(input), path("out.wav")});
    ASSERT_EQ(result.exit_code, 0) << result.error_text;
  }
  const PlotPixels promising = read_png(path("promising.flac.png")), short_file = read_png(path("short.flac.png"));
  ASSERT_EQ(promising.width, 1200);
  ASSERT_EQ(short_file.pixels.size(), promising.pixels.size());
  const auto below_plot = [](const PlotPixels& picture) {
    return std::vector<uint32_t>(picture.pixels.begin() + 651 * picture.width, picture.pixels.end());
  };
  EXPECT_TRUE(below_plot(promising) == below_plot(short_file));
}

// Wet and dry at mix 0.5 without feedback: four first-order all-passes of
// corner p = pi f / rate (the bilinear map of an analogue corner) cancel the dry
// signal where their phase is an odd multiple of pi, at rate / pi *
// atan(p tan(pi/8)) and atan(p tan(3 pi/8)); at mix 0 there is nothing to cancel.
TEST_F(RenderTest, ResponsePictureFindsTheNotchesWhereTheAllPassChainPutsThem) {
  struct ResponseCase {
    int rate;
    float base_freq, range;
  };
  const std::vector<int32_t> silence(100, 0);
  for (const ResponseCase& c :
       {ResponseCase{44100, 200, 4}, ResponseCase{48000, 1000, 2}, ResponseCase{8000, 100, 1}}) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, base " + text_of(c.base_freq) + ", range " + text_of(c.range));
    write_audio(path("in.wav"), c.rate, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, silence);
    const ToolRun result = run({"--feedback", "0", "--mix", "0.5", "--base-freq", text_of(c.base_freq), "--range",
                                text_of(c.range), "--response", path("response.png"), path("in.wav"), path("out.wav")});
    ASSERT_EQ(result.exit_code, 0) << result.error_text;
    EXPECT_EQ(read_png(path("response.png")).width, 1200);
    const char* points[] = {"bottom", "middle", "top"};
    for (int point = 0; point < 3; ++point) {
      const double corner = c.base_freq * std::pow(2.0, c.range * point / 2.0);
      const double p = M_PI * corner / c.rate;
      std::vector<double> expected;
      for (double phase : {M_PI / 8, 3 * M_PI / 8})
        if (const double hz = c.rate / M_PI * std::atan(p * std::tan(phase)); hz >= 20) expected.push_back(hz);
      // "...; middle: 331.1 Hz, 1919.1 Hz; ..."
      const std::string label = std::string(points[point]) + ":";
      const size_t at = result.error_text.find(label);
      ASSERT_NE(at, std::string::npos) << result.error_text;
      std::istringstream found(result.error_text.substr(at + label.size()));
      const double tolerance = 1.5 * c.rate / 65536.0;
      for (const double hz : expected) {
        double measured = 0;
        std::string unit;
        found >> measured >> unit;
        EXPECT_NEAR(measured, hz, tolerance) << points[point] << " in " << result.error_text;
      }
    }
  }
  write_audio(path("in.wav"), 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, silence);
  const ToolRun dry = run({"--mix", "0", "--response", path("response.png"), path("in.wav"), path("out.wav")});
  EXPECT_NE(dry.error_text.find("bottom: none; middle: none; top: none"), std::string::npos) << dry.error_text;
}

// In stereo both channels share one chain, left then right through it each
// frame: a centred sound has other notches than a mono one, and the left
// channel leaks into the right. The stereo picture's notches and crosstalk peak
// are where the DFT of the real stereo path puts them, within one bin: an
// impulse through phaser-render with the sweep all but still (0.01 octaves,
// 0.01 Hz), for both channels at once and for the left alone.
TEST_F(RenderTest, StereoResponsePictureIsTheStereoPathWithItsCrosstalk) {
  constexpr int rate = 44100, frames = 65536;
  const double bin = static_cast<double>(rate) / frames;
  const std::vector<std::string> settings = {"--base-freq", "500", "--range", "0.01", "--rate",  "0.01",
                                             "--feedback",  "0",   "--mix",   "0.5",  "--format", "double"};
  auto render = [&](const std::vector<double>& samples, int channels, const std::string& png) {
    write_samples(path("in.wav"), rate, channels, SF_FORMAT_WAV | SF_FORMAT_FLOAT, samples);
    std::vector<std::string> args = settings;
    args.insert(args.end(), {"--response", path(png), path("in.wav"), path("out.wav")});
    const ToolRun result = run(args);
    EXPECT_EQ(result.exit_code, 0) << result.error_text;
    std::vector<double> out(samples.size());
    SF_INFO info{};
    SNDFILE* file = sf_open(path("out.wav").c_str(), SFM_READ, &info);
    EXPECT_EQ(sf_readf_double(file, out.data(), frames), frames);
    sf_close(file);
    return std::make_pair(result.error_text, out);
  };
  // |DFT| in dB of one channel, at bin k.
  auto level_db = [&](const std::vector<double>& out, int channels, int channel, long k, double impulse) {
    double re = 0, im = 0;
    for (int n = 0; n < frames; ++n) {
      const double angle = -2 * M_PI * static_cast<double>(k) * n / frames;
      re += out[static_cast<size_t>(n) * channels + channel] * std::cos(angle);
      im += out[static_cast<size_t>(n) * channels + channel] * std::sin(angle);
    }
    return 20 * std::log10(std::hypot(re, im) / impulse);
  };
  // The bin within ten of `hz` where the level is lowest (or highest).
  auto extreme_bin = [&](const std::vector<double>& out, int channels, int channel, double hz, bool lowest) {
    const long centre = std::lround(hz / bin);
    long best = centre;
    double best_db = level_db(out, channels, channel, centre, 1);
    for (long k = centre - 10; k <= centre + 10; ++k)
      if (const double db = level_db(out, channels, channel, k, 1); lowest ? db < best_db : db > best_db) best = k, best_db = db;
    return best;
  };
  auto numbers_after = [](const std::string& text, const std::string& label) {
    std::vector<double> found;
    const size_t at = text.find(label);
    EXPECT_NE(at, std::string::npos) << label << " in " << text;
    std::istringstream in(text.substr(at + label.size()));
    double hz;
    std::string unit;
    while (in >> hz >> unit && unit.rfind("Hz", 0) == 0) found.push_back(hz);
    return found;
  };

  const double impulse = 0.25;
  std::vector<double> centred(2 * frames, 0.0), left_only(2 * frames, 0.0), mono(frames, 0.0);
  centred[0] = centred[1] = left_only[0] = mono[0] = impulse;
  const auto [stereo_line, stereo_out] = render(centred, 2, "stereo.png");
  const auto [mono_line, mono_out] = render(mono, 1, "mono.png");
  const std::vector<double> stereo_notches = numbers_after(stereo_line, "(L=R in, left out) at the sweep's bottom:");
  const std::vector<double> mono_notches = numbers_after(mono_line, "response at the sweep's bottom:");
  ASSERT_EQ(stereo_notches.size(), 2u) << stereo_line;
  ASSERT_EQ(mono_notches.size(), 2u) << mono_line;
  EXPECT_GT(stereo_notches[0], 1.5 * mono_notches[0]) << "a centred sound is not the mono one";
  for (const double hz : stereo_notches) {
    EXPECT_NEAR(extreme_bin(stereo_out, 2, 0, hz, true) * bin, hz, bin) << stereo_line;
    EXPECT_LT(level_db(stereo_out, 2, 0, std::lround(hz / bin), impulse), -30) << "a real notch at " << hz;
  }
  for (const double hz : mono_notches) EXPECT_NEAR(extreme_bin(mono_out, 1, 0, hz, true) * bin, hz, bin) << mono_line;
  EXPECT_NE(bytes_of(path("stereo.png")), bytes_of(path("mono.png")));

  // "...; L to R crosstalk peaks at the bottom: -6.0 dB at 2425.2 Hz; ..."
  const auto [crosstalk_line, crosstalk_out] = render(left_only, 2, "crosstalk.png");
  const std::string label = "crosstalk peaks at the bottom: ";
  const size_t at = crosstalk_line.find(label);
  ASSERT_NE(at, std::string::npos) << crosstalk_line;
  double peak_db = 0, peak_hz = 0;
  ASSERT_EQ(std::sscanf(crosstalk_line.c_str() + at + label.size(), "%lf dB at %lf Hz", &peak_db, &peak_hz), 2);
  // The peak is broad: its level, not its bin, is what can be told apart.
  const long peak_bin = extreme_bin(crosstalk_out, 2, 1, peak_hz, false);
  EXPECT_NEAR(level_db(crosstalk_out, 2, 1, peak_bin, impulse), peak_db, 0.05);
  EXPECT_NEAR(level_db(crosstalk_out, 2, 1, std::lround(peak_hz / bin), impulse), peak_db, 0.05);
  EXPECT_LT(peak_db, -3.0);
  EXPECT_GT(peak_db, -12.0);  // a real leak, well above rounding
}

// The settings line gives the sweep's true cycle, which the float per-frame
// factor makes a third shorter than 1 / rate here. Measured from the render:
// with feedback 0 and mix 0.5 a sine is cancelled whenever a notch crosses it,
// once rising and once falling each cycle.
TEST_F(RenderTest, SettingsLineGivesTheSweepsTrueCycleAsTheRenderShowsIt) {
  constexpr int rate = 192000;
  constexpr double seconds = 11.0, base = 1000;
  // The first notch (see the test above) halfway up the range's 0.1 octaves.
  const double p = M_PI * base * std::pow(2.0, 0.05) / rate, tone = rate / M_PI * std::atan(p * std::tan(M_PI / 8));
  std::vector<double> sine(static_cast<size_t>(seconds * rate));
  for (size_t i = 0; i < sine.size(); ++i) sine[i] = 0.5 * std::sin(2 * M_PI * tone * static_cast<double>(i) / rate);
  write_samples(path("in.wav"), rate, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT, sine);
  const ToolRun result = run({"--rate", "0.1", "--range", "0.1", "--base-freq", "1000", "--feedback", "0", "--mix",
                              "0.5", "--format", "float", path("in.wav"), path("out.wav")});
  ASSERT_EQ(result.exit_code, 0) << result.error_text;
  double said = 0;
  const size_t at = result.error_text.find("Phaser Rate 0.1 Hz (cycle ");
  ASSERT_NE(at, std::string::npos) << result.error_text;
  ASSERT_EQ(std::sscanf(result.error_text.c_str() + at, "Phaser Rate 0.1 Hz (cycle %lf s at 192000 Hz)", &said), 1);
  EXPECT_LT(said, 0.75 * 10.0) << "1 / rate is 10 s";

  // The level in blocks of 64 frames; a dip is the quietest block within a
  // fifth of a cycle either side.
  const Audio out = read_audio(path("out.wav"));
  constexpr size_t block = 64;
  std::vector<double> level(out.floats.size() / block);
  for (size_t b = 0; b < level.size(); ++b)
    for (size_t i = 0; i < block; ++i) level[b] += std::fabs(out.floats[b * block + i]);
  const auto reach = static_cast<size_t>(0.2 * said * rate / block);
  std::vector<double> dips;  // seconds
  for (size_t b = reach; b + reach < level.size(); ++b)
    if (std::min_element(level.begin() + (b - reach), level.begin() + (b + reach + 1)) - level.begin() ==
        static_cast<ptrdiff_t>(b))
      dips.push_back((b + 0.5) * block / rate);
  // Two crossings a cycle, rising and falling in turn.
  ASSERT_GE(dips.size(), 3u);
  const size_t cycles = (dips.size() - 1) / 2;
  EXPECT_NEAR((dips[2 * cycles] - dips[0]) / cycles, said, 2.0 * block / rate);

  // Where the factor rounds to 1 the line says so, and a rate twice as fast
  // sounds the same.
  write_samples(path("short.wav"), 48000, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT, std::vector<double>(sine.begin(), sine.begin() + 48000));
  for (const char* slow : {"0.01", "0.02"}) {
    const ToolRun still = run({"--rate", slow, "--range", "0.1", path("short.wav"), path(std::string(slow) + ".wav")});
    EXPECT_NE(still.error_text.find(std::string("Phaser Rate ") + slow + " Hz (the sweep does not move at 48000 Hz)"),
              std::string::npos)
        << still.error_text;
  }
  EXPECT_EQ(bytes_of(path("0.01.wav")), bytes_of(path("0.02.wav")));
}

// ---- The demo ------------------------------------------------------------------

TEST_F(RenderTest, DemoWritesAWavAndItsSpectrogram) {
  const ToolRun run = this->run({"--demo", "--spectrogram", path("demo.png"), path("demo.wav")});
  ASSERT_EQ(run.exit_code, 0) << run.error_text;
  EXPECT_NE(run.error_text.find("wrote " + path("demo.wav")), std::string::npos) << run.error_text;
  EXPECT_NE(run.error_text.find("wrote " + path("demo.png")), std::string::npos) << run.error_text;

  const Audio out = read_audio(path("demo.wav"));
  EXPECT_EQ(out.rate, 44100);
  EXPECT_EQ(out.channels, 2);
  EXPECT_EQ(out.subtype, SF_FORMAT_PCM_16);
  EXPECT_GE(out.ints.size(), size_t{2 * 44100 * 3});
  EXPECT_GT(*std::max_element(out.ints.begin(), out.ints.end()), 1 << 28);  // audible, not silence

  cairo_surface_t* png = cairo_image_surface_create_from_png(path("demo.png").c_str());
  EXPECT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
  EXPECT_GE(cairo_image_surface_get_width(png), 800);
  EXPECT_GE(cairo_image_surface_get_height(png), 400);
  cairo_surface_destroy(png);
  EXPECT_EQ(files_besides({"demo.wav", "demo.png"}), std::vector<std::string>{});

  const ToolRun quiet = this->run({"--demo", "--quiet", path("demo.wav")});
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.error_text, "");
}

// ---- Every type written through checked writes ----------------------------------

// Every type phaser-render writes, by extension.
const std::vector<std::string> every_type = {"wav", "rf64", "aiff", "au",  "caf", "w64",
                                             "raw", "flac", "ogg",  "opus", "mp3"};

// Two seconds of stereo noise at 48 kHz, with the extremes of 16 bits: large
// enough that every type's output spans many pages of a disk.
void write_noise(const std::string& file, size_t frames = 96000) {
  write_audio(file, 48000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, awkward_values(2 * frames));
}

// A tmpfs of `bytes` at `dir` for the test, unmounted at the end; not mounted
// where mounting is not allowed (CI without the rights).
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, size_t bytes) : dir_(dir) {
    fs::create_directories(dir);
    const std::string size = "size=" + std::to_string(bytes);
    mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Fills the disk so that only `room` bytes (whole pages) stay free.
  void leave_free(size_t room) const {
    const std::string filler = dir_ + "/filler";
    fs::remove(filler);
    struct statvfs disk {};
    ASSERT_EQ(statvfs(dir_.c_str(), &disk), 0);
    const size_t page = disk.f_frsize, free_pages = disk.f_bavail, room_pages = room / page;
    if (free_pages <= room_pages) return;
    std::ofstream(filler, std::ios::binary) << std::string((free_pages - room_pages) * page, '\0');
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// A full disk at the header, halfway and in the last pages (the encoders' final
// flush): every type fails in one line with the system's reason, and the file
// it was to replace stays as it was, with nothing else left on the disk.
TEST_F(RenderTest, EveryTypeOnAFullDiskFailsAndKeepsTheFileItWasToReplace) {
  write_noise(path("in.wav"));
  SmallDisk disk(path("disk"), 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  for (const std::string& type : every_type) {
    SCOPED_TRACE(type);
    ASSERT_EQ(run({"-q", path("in.wav"), path("whole." + type)}).exit_code, 0);
    const size_t size = fs::file_size(path("whole." + type));
    std::vector<size_t> rooms = {0, size / 2};
    for (size_t short_by = 4096; short_by <= 12288 && short_by < size; short_by += 4096)
      rooms.push_back(size - short_by);
    const std::string kept = path("disk/keep." + type);
    for (const size_t room : rooms) {
      SCOPED_TRACE("room for " + std::to_string(room) + " of " + std::to_string(size) + " bytes");
      std::ofstream(kept) << "earlier";
      disk.leave_free(room);
      const ToolRun full = run({"-q", path("in.wav"), kept});
      EXPECT_EQ(full.exit_code, 1);
      EXPECT_EQ(full.error_text, "phaser-render: cannot write '" + kept + "': No space left on device\n");
      EXPECT_EQ(bytes_of(kept), "earlier");
      EXPECT_EQ(std::distance(fs::directory_iterator(path("disk")), fs::directory_iterator()), 2);  // and the filler
    }
    fs::remove(kept);
  }
}

// A spectrogram that does not fit on its disk (drawn on the plug-in's loading
// thread after the render): the run fails with the system's reason, the audio
// is in place, and no part of the picture is left.
TEST_F(RenderTest, SpectrogramOnAFullDiskFailsAndKeepsTheAudio) {
  write_noise(path("in.wav"));
  SmallDisk disk(path("disk"), 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  disk.leave_free(8192);
  const std::string png = path("disk/out.png");
  const ToolRun full = run({"-q", "--spectrogram", png, path("in.wav"), path("out.wav")});
  EXPECT_EQ(full.exit_code, 1);
  EXPECT_EQ(full.error_text, "phaser-render: cannot write '" + png + "': No space left on device\n");
  EXPECT_EQ(read_audio(path("out.wav")).ints.size(), 2u * 96000);
  EXPECT_EQ(std::distance(fs::directory_iterator(path("disk")), fs::directory_iterator()), 1);  // the filler
}

// The device that is always full: for every type, the same one line, nothing
// more from the encoders.
TEST_F(RenderTest, EveryTypeIntoAFullDeviceFailsInOneLine) {
  write_noise(path("in.wav"), 4800);
  for (const std::string& type : every_type) {
    SCOPED_TRACE(type);
    Launch launch{{"-q", "--type", type, path("in.wav"), "/dev/full"}};
    launch.stdout_path = path("stdout");
    const ToolRun full = run(launch);
    EXPECT_EQ(full.exit_code, 1);
    EXPECT_EQ(full.error_text, "phaser-render: cannot write '/dev/full': No space left on device\n");
    EXPECT_EQ(bytes_of(path("stdout")), "");  // libsndfile says nothing on standard output either
  }
}

// The encoders are fed in writes of one size and Ogg streams get one serial
// number, so that each type's bytes follow from the input alone: the same for a
// second render, for threads cutting the stream at other places, and for more
// jobs than the cap (which is said).
TEST_F(RenderTest, EveryTypeGivesTheSameBytesForEveryJobCount) {
  write_noise(path("in.wav"), 48000);
  setenv("PHASER_RENDER_SEGMENT_FRAMES", "7001", 1);
  struct TypeCase {
    std::string type;
    std::vector<std::string> format;  // --format, or none: the input's own
  };
  std::vector<TypeCase> cases;
  for (const std::string& type : every_type) cases.push_back({type, {}});
  // libsndfile gives RF64 float files a PEAK chunk whatever it is told.
  cases.insert(cases.end(), {{"rf64", {"--format", "float"}}, {"rf64", {"--format", "double"}}});
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.type + (c.format.empty() ? "" : " " + c.format[1]));
    std::vector<std::string> serial = {"-q", "--jobs", "1", path("in.wav"), path("serial." + c.type)};
    serial.insert(serial.begin(), c.format.begin(), c.format.end());
    ASSERT_EQ(run(serial).exit_code, 0);
    const std::string expected = bytes_of(path("serial." + c.type));
    for (const char* jobs : {"1", "3", "4096"}) {
      SCOPED_TRACE(std::string("--jobs ") + jobs);
      std::vector<std::string> args = {"--jobs", jobs, path("in.wav"), path("again." + c.type)};
      args.insert(args.begin(), c.format.begin(), c.format.end());
      const ToolRun result = run(args);
      EXPECT_EQ(result.exit_code, 0) << result.error_text;
      EXPECT_TRUE(bytes_of(path("again." + c.type)) == expected);
      EXPECT_EQ(result.error_text.find("--jobs 4096 is more than 4 times the ") != std::string::npos,
                std::string(jobs) == "4096")
          << result.error_text;
    }
    // A PEAK chunk holds the samples' peaks as libsndfile reads them, and for a
    // time (the second it was written, a renders' difference) 0.
    const size_t peak = expected.find("PEAK");
    EXPECT_EQ(peak != std::string::npos, !c.format.empty());
    if (peak == std::string::npos) continue;
    EXPECT_EQ(expected.substr(peak + 12, 4), std::string(4, '\0'));
    const Audio audio = read_audio(path("serial." + c.type));
    double found[2] = {}, peaks[2] = {};
    for (size_t i = 0; i < audio.floats.size(); ++i) found[i % 2] = std::max<double>(found[i % 2], std::fabs(audio.floats[i]));
    SF_INFO info{};
    SNDFILE* file = sf_open(path("serial." + c.type).c_str(), SFM_READ, &info);
    EXPECT_EQ(sf_command(file, SFC_GET_MAX_ALL_CHANNELS, peaks, sizeof peaks), SF_TRUE);
    sf_close(file);
    for (int channel : {0, 1}) EXPECT_FLOAT_EQ(static_cast<float>(peaks[channel]), static_cast<float>(found[channel]));
  }
  unsetenv("PHASER_RENDER_SEGMENT_FRAMES");
}

// A pipe takes the types whose first header stands for any length; the others
// are refused before a byte is written. A descriptor's link to a pipe is the pipe.
TEST_F(RenderTest, PipesTakeTheTypesThatNeedNoSeekBackAndRefuseTheRest) {
  write_noise(path("in.wav"), 9600);
  const std::vector<std::string> streamable = {"au", "raw", "ogg", "opus", "mp3", "flac"};
  for (const std::string& type : every_type) {
    SCOPED_TRACE(type);
    ASSERT_EQ(run({"-q", path("in.wav"), path("file." + type)}).exit_code, 0);
    const std::string file = bytes_of(path("file." + type));
    FifoReader pipe(path("pipe"));
    Launch launch{{"-q", "--type", type, path("in.wav"), "-"}};
    launch.stdout_path = path("pipe");
    const ToolRun result = run(launch);
    const std::string streamed = pipe.bytes();
    fs::remove(path("pipe"));
    if (std::find(streamable.begin(), streamable.end(), type) == streamable.end()) {
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_NE(result.error_text.find("files cannot be written into a pipe (au, raw, ogg, opus, mp3 and flac can)\n"),
                std::string::npos)
          << result.error_text;
      EXPECT_EQ(streamed, "");
      continue;
    }
    EXPECT_EQ(result.exit_code, 0) << result.error_text;
    if (type == "au") {  // the length in the header: unknown on the pipe
      EXPECT_EQ(streamed.substr(8, 4), "\xFF\xFF\xFF\xFF");
      EXPECT_TRUE(streamed.substr(12) == file.substr(12));
    } else if (type == "flac") {  // STREAMINFO as first written: no total, no checksum, no frame sizes
      EXPECT_EQ(streamed.substr(0, 4), "fLaC");
      EXPECT_TRUE(streamed.substr(42) == file.substr(42));
    } else if (type == "mp3") {  // the file's first frame is rewritten at the end with what it holds
      std::ofstream(path("streamed.mp3"), std::ios::binary) << streamed;
      EXPECT_GE(read_audio(path("streamed.mp3")).ints.size(), 2u * 9600);
    } else {
      EXPECT_TRUE(streamed == file);
    }
  }
  for (const char* link : {"/dev/stdout", "/dev/fd/1"}) {
    SCOPED_TRACE(link);
    FifoReader pipe(path("pipe"));
    Launch launch{{"-q", "--type", "au", path("in.wav"), link}};
    launch.stdout_path = path("pipe");
    const ToolRun result = run(launch);
    EXPECT_EQ(result.exit_code, 0) << result.error_text;
    EXPECT_EQ(pipe.bytes().size(), bytes_of(path("file.au")).size());
    fs::remove(path("pipe"));
  }
}

// Where libsndfile lays a type's samples plainly, the render's threads lay them
// out as the file's bytes and the writer writes them as they are: the file is
// the one libsndfile makes itself of the same samples, handed them by the
// serial render (--jobs 1), in every sample format, mono and stereo, at 0 dB
// and with a gain that saturates, into a file and into a pipe, with the same
// count of clipped samples.
TEST_F(RenderTest, PlainSamplesWrittenAsTheirBytesMakeLibsndfilesOwnFile) {
  struct TypeCase {
    const char* type;
    std::vector<const char*> formats;
    std::vector<int> channels;
  };
  const std::vector<const char*> all = {"pcm16", "pcm24", "pcm32", "float", "double"};
  const TypeCase cases[] = {
      {"wav", all, {1, 2}},
      {"rf64", {"pcm16", "pcm24", "pcm32"}, {1, 2}},
      {"w64", all, {1, 2}},
      {"aiff", all, {1, 2}},
      {"au", all, {1, 2}},
      {"caf", all, {1, 2}},
      {"raw", all, {1, 2}},
      {"sf", {"pcm16", "pcm32", "float"}, {1, 2}},
      {"mat", {"pcm16", "pcm32", "float", "double"}, {1, 2}},
      {"paf", {"pcm16"}, {1, 2}},
      {"pvf", {"pcm16", "pcm32"}, {1, 2}},
      {"avr", {"pcm16"}, {1, 2}},
      {"mpc", {"pcm16"}, {1, 2}},
      {"voc", {"pcm16"}, {1, 2}},
      {"htk", {"pcm16"}, {1}},
      {"iff", {"pcm16"}, {1}},
  };
  for (int channels : {1, 2})
    write_audio(path("in" + std::to_string(channels) + ".wav"), 16000, channels, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                awkward_values(channels * 5001));  // 16 kHz: a whole number of HTK's 100 ns steps
  // Segments of 1000 frames: the file is written in several pieces.
  std::vector<std::string> environment = {"PHASER_RENDER_SEGMENT_FRAMES=1000"};
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string(*e).rfind("PHASER_RENDER_", 0) != 0) environment.emplace_back(*e);
  const auto render = [&](const std::string& type, const std::string& format, int channels, const char* jobs,
                          const std::string& out, std::string& said) {
    const std::string in = path("in" + std::to_string(channels) + ".wav");
    std::vector<std::string> args = {"--type", type, "--format", format, "--verbose", in, out};
    if (jobs != nullptr) args.insert(args.begin(), {"--jobs", jobs});
    if (channels == 2) args.insert(args.begin(), {"--gain", "3.5"});
    Launch launch{args};
    launch.environment = environment;
    std::optional<FifoReader> pipe;
    if (out == "-") {
      pipe.emplace(path("pipe"));
      launch.stdout_path = path("pipe");
    }
    const ToolRun result = run(launch);
    EXPECT_EQ(result.exit_code, 0) << result.error_text;
    said = result.error_text;
    if (!pipe) return bytes_of(out);
    std::string streamed = pipe->bytes();
    fs::remove(path("pipe"));
    return streamed;
  };
  const auto wrote_line = [](const std::string& said) { return said.substr(std::min(said.find("wrote "), said.size())); };
  for (const TypeCase& c : cases)
    for (const char* format : c.formats)
      for (int channels : c.channels) {
        std::vector<std::string> outs = {path(std::string("out.") + c.type)};
        if (std::string(c.type) == "au" || std::string(c.type) == "raw") outs.push_back("-");
        for (const std::string& out : outs) {
          SCOPED_TRACE(std::string(c.type) + " " + format + (channels == 1 ? " mono" : " stereo") +
                       (out == "-" ? " into a pipe" : ""));
          std::string serial_said, threaded_said;
          const std::string serial = render(c.type, format, channels, "1", out, serial_said);
          const std::string threaded = render(c.type, format, channels, nullptr, out, threaded_said);
          EXPECT_GT(serial.size(), 5000u * channels);
          EXPECT_TRUE(serial == threaded) << "the threads' bytes differ from libsndfile's";
          EXPECT_NE(threaded_said.find("laid out as the file's bytes"), std::string::npos) << threaded_said;
          EXPECT_EQ(wrote_line(threaded_said), wrote_line(serial_said));
        }
      }
}

// An AU header's data size is 32 bits unsigned; sox writes the true size into a
// pipe. From 2 GiB up libsndfile gives no frames at all: the samples that follow
// are read to their end (here fewer than promised: said for a file, a failure
// for a stream, as for any stream that ends early). A size of all ones is a
// stream of unknown length, which warns of nothing.
TEST_F(RenderTest, AuHeadersPromisingTwoGibibytesOrMoreAreReadToTheEnd) {
  const std::vector<int32_t> values = awkward_values(2 * 8000);  // within what a pipe holds
  write_audio(path("small.au"), 48000, 2, SF_FORMAT_AU | SF_FORMAT_PCM_16, values);
  ASSERT_EQ(run({"-q", path("small.au"), path("expected.wav")}).exit_code, 0);
  const std::vector<int32_t> expected = read_audio(path("expected.wav")).ints;
  const std::string small = bytes_of(path("small.au"));
  struct AuCase {
    const char* size;  // the header's data size, big-endian
    bool from_a_pipe;
    const char* promised_frames;  // none for a stream of unknown length
  };
  for (const AuCase& c :
       {AuCase{"\xA0\x00\x00\x00", false, "671088640"}, AuCase{"\xA0\x00\x00\x00", true, "671088640"},
        AuCase{"\x80\x00\x00\x00", true, "536870912"}, AuCase{"\xFF\xFF\xFF\xFF", true, nullptr}}) {
    SCOPED_TRACE(std::string(c.promised_frames ? c.promised_frames : "unknown") +
                 (c.from_a_pipe ? " from a pipe" : ""));
    std::string header = small;
    header.replace(8, 4, c.size, 4);
    std::ofstream(path("big.au"), std::ios::binary) << header;
    PipeInput pipe;
    pipe.feed(header);
    pipe.close_end();
    Launch launch{{"-q", c.from_a_pipe ? "-" : path("big.au"), path("out.wav")}};
    launch.stdin_fd = pipe.read_end();
    const ToolRun result = run(launch);
    const std::string ends = " ends after 8000 of the " + std::string(c.promised_frames ? c.promised_frames : "") +
                             " frames its header promises\n";
    if (c.from_a_pipe && c.promised_frames) {
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(result.error_text, "phaser-render: cannot read standard input: it" + ends);
      EXPECT_FALSE(fs::exists(path("out.wav")));
      continue;
    }
    EXPECT_EQ(result.exit_code, 0) << result.error_text;
    EXPECT_EQ(read_audio(path("out.wav")).ints, expected);
    EXPECT_EQ(result.error_text, c.promised_frames ? "phaser-render: warning: '" + path("big.au") + "'" + ends : "");
    fs::remove(path("out.wav"));
  }
  // Unknown length with 16-byte frames: libsndfile's "unknown" lies just under 2^59 frames.
  std::vector<double> samples(2 * 2400, 0.25);
  write_samples(path("double.au"), 48000, 2, SF_FORMAT_AU | SF_FORMAT_DOUBLE, samples);
  std::string streamed = bytes_of(path("double.au"));
  streamed.replace(8, 4, "\xFF\xFF\xFF\xFF");
  PipeInput pipe;
  pipe.feed(streamed);
  pipe.close_end();
  Launch launch{{"-q", "-", path("out.wav")}};
  launch.stdin_fd = pipe.read_end();
  const ToolRun unknown = run(launch);
  EXPECT_EQ(unknown.exit_code, 0);
  EXPECT_EQ(unknown.error_text, "");
}

// Messages in the tool's own words: what is wrong, with the type and the reason.
TEST_F(RenderTest, MessagesSayWhatIsWrongWithTheInputOrTheType) {
  write_noise(path("in.wav"), 4800);
  write_samples(path("fast.wav"), 768000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, std::vector<double>(7680, 0.1));
  write_samples(path("silent_fast.wav"), 1048576, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, {});  // beyond 20 bits
  std::ofstream(path("empty.wav")).flush();
  fs::create_symlink("loop.wav", dir_ / "loop.wav");
  struct MessageCase {
    const char* what;
    std::vector<std::string> args;
    std::vector<int> closed;  // standard descriptors closed at start
    int exit_code;
    std::string message;
  };
  const std::vector<MessageCase> cases = {
      {"closed standard input", {"-", path("out.wav")}, {0}, 1, "cannot read standard input: it is closed"},
      {"closed standard output",
       {"--type", "au", path("in.wav"), "-"},
       {1},
       1,
       "cannot write standard output: it is closed"},
      {"empty standard input", {"-", path("out.wav")}, {}, 1, "cannot read standard input: it is empty"},
      {"empty file",
       {path("empty.wav"), path("out.wav")},
       {},
       1,
       "cannot read '" + path("empty.wav") + "': it is empty"},
      {"a rate Vorbis does not take",
       {"-q", path("fast.wav"), path("out.ogg")},
       {},
       1,
       "cannot write '" + path("out.ogg") + "': libsndfile writes no Ogg Vorbis of 768000 Hz mono audio"},
      {"a rate Opus does not take",
       {"-q", path("fast.wav"), path("out.opus")},
       {},
       1,
       "cannot write '" + path("out.opus") + "': libsndfile writes no Ogg Opus of 768000 Hz mono audio (Opus only"},
      {"a rate FLAC's frames cannot state",
       {"-q", path("fast.wav"), path("out.flac")},
       {},
       1,
       "'" + path("out.flac") + "': FLAC files hold a rate their frames can state: up to 65535 Hz, or a multiple of "
       "10 Hz up to 655350 Hz, not 768000 Hz"},
      {"a rate FLAC's frames cannot state, of no audio",
       {"-q", path("silent_fast.wav"), path("out.flac")},
       {},
       1,
       "'" + path("out.flac") + "': FLAC files hold a rate their frames can state"},
      {"a rate FLAC's frames cannot state, of no audio, to standard output",
       {"-q", "--type", "flac", path("silent_fast.wav"), "-"},
       {},
       1,
       "standard output: FLAC files hold a rate their frames can state"},
      {"MP3 samples asked of WAV",
       {"--format", "mp3", path("in.wav"), path("out.wav")},
       {},
       1,
       "WAV files hold pcm16, pcm24, float, pcm32 or double samples, not mp3"},
      {"a link to itself",
       {path("in.wav"), path("loop.wav")},
       {},
       1,
       "cannot write '" + path("loop.wav") + "': Too many levels of symbolic links"},
      {"pictures to standard output",
       {"--spectrogram", "-", path("in.wav"), path("out.wav")},
       {},
       2,
       "--spectrogram: pictures are written to files, not standard output"},
      {"gain beyond what the conversion holds",
       {"--gain", "121", path("in.wav"), path("out.wav")},
       {},
       2,
       "--gain: '121' is beyond 120 dB either way"},
      {"gain that overflows", {"--gain", "1e308", path("in.wav"), path("out.wav")}, {}, 2, "beyond 120 dB"},
      {"a batch whose passes the scratch buffer cannot hold",
       {"--pass-frames", "100000", path("in.wav"), path("fast.wav"), "--output-dir", path("batch")},
       {},
       2,
       "at most 64000 stereo frames"},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.what);
    Launch launch{c.args};
    launch.closed = c.closed;
    const ToolRun result = run(launch);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.error_text.rfind("phaser-render: ", 0), 0u) << result.error_text;
    EXPECT_NE(result.error_text.find(c.message), std::string::npos) << result.error_text;
    EXPECT_EQ(std::count(result.error_text.begin(), result.error_text.end(), '\n'), 1) << result.error_text;
    EXPECT_EQ(files_besides({"in.wav", "fast.wav", "silent_fast.wav", "empty.wav", "loop.wav"}),
              std::vector<std::string>{});
  }
}

// An input of no audio, or of a few frames, gives a file of that many where
// the type has one, which reads back as such (FLAC's header then leaves the
// length unsaid; PAF's 24-bit samples come in blocks of ten frames, the last
// padded with silence). libsndfile makes no valid Opus or MP3 file of no audio:
// those are refused rather than left as a file no reader takes, into a pipe as
// into a file.
TEST_F(RenderTest, AnInputOfNoAudioGivesAnEmptyFileOrAClearRefusal) {
  struct TypeCase {
    std::string type;
    const char* format;  // nullptr: the input's own
  };
  std::vector<TypeCase> cases;
  for (const std::string& type : every_type) cases.push_back({type, nullptr});
  // AIFF's float header is begun longer (with a PEAK chunk) than it ends.
  cases.insert(cases.end(), {{"aiff", "float"}, {"aiff", "double"}, {"paf", "pcm24"}});
  const std::vector<std::string> refused = {"opus", "mp3"};
  for (const size_t frames : {0, 13}) {
    write_audio(path("in.wav"), 48000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                frames == 0 ? std::vector<int32_t>{} : awkward_values(2 * frames));
    for (const TypeCase& c : cases) {
      SCOPED_TRACE(c.type + " " + (c.format ? c.format : "") + " of " + std::to_string(frames) + " frames");
      const std::string out = path("out." + c.type);
      std::vector<std::string> args = {"-q", path("in.wav"), out};
      if (c.format) args.insert(args.begin(), {"--format", c.format});
      const ToolRun result = run(args);
      const bool refusable = std::find(refused.begin(), refused.end(), c.type) != refused.end();
      if (frames == 0 && refusable) {
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.error_text.find("the input holds no audio, and libsndfile makes no valid"),
                  std::string::npos)
            << result.error_text;
        EXPECT_FALSE(fs::exists(out));
        continue;
      }
      ASSERT_EQ(result.exit_code, 0) << result.error_text;
      const SF_INFO info = info_of(out);
      const bool blocks = c.type == "paf";
      const auto held = static_cast<sf_count_t>(blocks ? (frames + 9) / 10 * 10 : frames);
      if (refusable || c.type == "ogg") {
        EXPECT_GE(info.frames, held);
      } else if (c.type == "flac" && frames == 0) {
        EXPECT_EQ(info.channels, 2);  // its length: unsaid
      } else if (c.type != "raw") {
        EXPECT_EQ(info.frames, held);
      }
      if (blocks && frames > 10) {  // silence after the audio, not the block before's samples again
        const std::vector<int32_t> read = read_audio(out).ints;
        ASSERT_EQ(read.size(), 2u * held);
        EXPECT_TRUE(std::all_of(read.begin() + 2 * frames, read.end(), [](int32_t v) { return v == 0; }));
        // (which are not silence here)
        EXPECT_TRUE(std::any_of(read.begin() + 6, read.begin() + 2 * frames, [](int32_t v) { return v != 0; }));
      }
      fs::remove(out);
    }
    for (const std::string type : {"au", "raw", "ogg", "opus", "mp3", "flac"}) {
      SCOPED_TRACE(type + " into a pipe, of " + std::to_string(frames) + " frames");
      FifoReader pipe(path("pipe"));
      Launch launch{{"-q", "--type", type, path("in.wav"), "-"}};
      launch.stdout_path = path("pipe");
      const ToolRun result = run(launch);
      pipe.bytes();
      fs::remove(path("pipe"));
      const bool refusal = frames == 0 && std::find(refused.begin(), refused.end(), type) != refused.end();
      EXPECT_EQ(result.exit_code, refusal ? 1 : 0) << result.error_text;
      EXPECT_EQ(result.error_text.find("the input holds no audio, and libsndfile makes no valid") != std::string::npos,
                refusal)
          << result.error_text;
    }
  }
}

// Standard output that is the input would be the input overwritten; a name with
// a newline is shown on the one line that says it was written.
TEST_F(RenderTest, StandardOutputIsNotTheInputAndNamesStayOnOneLine) {
  write_noise(path("in.wav"), 4800);
  write_noise(path("self.wav"), 4800);
  Launch self{{"--type", "wav", path("self.wav"), "-"}};
  self.stdout_path = path("self.wav");
  const ToolRun refused = run(self);
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_NE(refused.error_text.find("standard output is the input file"), std::string::npos) << refused.error_text;
  const ToolRun written = run({path("in.wav"), path("two\nlines.wav")});
  EXPECT_EQ(written.exit_code, 0) << written.error_text;
  EXPECT_NE(written.error_text.find("phaser-render: wrote " + path("two\\nlines.wav") + " (0.10 s,"), std::string::npos)
      << written.error_text;
}

// MP3 input into a type of plain samples gives plain samples; into Ogg, Vorbis.
TEST_F(RenderTest, CompressedInputIntoAPlainTypeGivesPlainSamples) {
  write_noise(path("in.wav"), 9600);
  ASSERT_EQ(run({"-q", path("in.wav"), path("in.mp3")}).exit_code, 0);
  for (const auto& [output, subtype] :
       {std::pair{"out.wav", SF_FORMAT_PCM_16}, std::pair{"out.ogg", SF_FORMAT_VORBIS}}) {
    SCOPED_TRACE(output);
    const ToolRun result = run({"-q", path("in.mp3"), path(output)});
    EXPECT_EQ(result.exit_code, 0) << result.error_text;
    EXPECT_EQ(read_audio(path(output)).subtype, subtype);
  }
}

// An output beyond the caller's file size limit (ulimit -f) is a failed write
// like a full disk: one line, no file, and the tool does not die of SIGXFSZ.
TEST_F(RenderTest, AFileSizeLimitFailsTheRenderLikeAFullDisk) {
  write_samples(path("silence.flac"), 48000, 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, std::vector<double>(2 * 96000));
  rlimit before{};
  getrlimit(RLIMIT_FSIZE, &before);
  const rlimit small{100000, before.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);  // the tool inherits it
  const ToolRun result = run({"-q", path("silence.flac"), path("out.wav")});
  setrlimit(RLIMIT_FSIZE, &before);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.error_text, "phaser-render: cannot write '" + path("out.wav") + "': File too large\n");
  EXPECT_EQ(files_besides({"silence.flac"}), std::vector<std::string>{});
}

// A fatal signal during a batch removes the temporary file of every render in
// progress (the inputs are pipes that stop halfway, so all wait at once).
TEST_F(RenderTest, SignalDuringABatchRemovesEveryTemporaryFile) {
  const std::string cut = cut_wav(path("whole.wav"), 1, 44100, 2000);
  fs::remove(path("whole.wav"));
  constexpr int inputs = 12;
  std::vector<int> writers;
  std::vector<std::string> args = {"-q", "--jobs", std::to_string(inputs), "--output-dir", path("out")};
  for (int i = 0; i < inputs; ++i) {
    const std::string fifo = path("in" + std::to_string(i) + ".wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    writers.push_back(open(fifo.c_str(), O_RDWR | O_CLOEXEC));  // open for writing without waiting for a reader
    ASSERT_EQ(write(writers.back(), cut.data(), cut.size()), ssize_t(cut.size()));
    args.push_back(fifo);
  }
  const pid_t pid = start(Launch{args});
  cpu_set_t cores;
  sched_getaffinity(0, sizeof cores, &cores);
  const size_t at_once = std::min<size_t>(inputs, std::max(8, 4 * CPU_COUNT(&cores)));
  auto temporary_files = [&] {
    std::error_code error;
    return static_cast<size_t>(std::distance(fs::directory_iterator(path("out"), error), fs::directory_iterator()));
  };
  for (int i = 0; i < 1000 && temporary_files() < at_once; ++i) usleep(10000);
  EXPECT_EQ(temporary_files(), at_once);
  kill(pid, SIGTERM);
  const ToolRun result = finish(pid);
  for (const int fd : writers) close(fd);
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_EQ(temporary_files(), 0u);
}

// The byte sink every output goes through: the first failure kept with its
// reason, nothing after it written, only what was written counted.
TEST(CheckedOutputTest, KeepsTheFirstFailureAndCountsWhatWasWritten) {
  signal(SIGPIPE, SIG_IGN);
  const std::string block(100000, 'x');  // more than a pipe holds
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  struct SinkCase {
    const char* what;
    int fd;
    int error;
  };
  for (const SinkCase& c : {SinkCase{"a full device", open("/dev/full", O_WRONLY), ENOSPC},
                            SinkCase{"a pipe nobody reads", ends[1], EPIPE}}) {
    SCOPED_TRACE(c.what);
    CheckedOutput out(c.fd);
    EXPECT_EQ(out.write(block.data(), block.size()), 0u);
    EXPECT_EQ(out.error(), c.error);
    EXPECT_EQ(out.write("more", 4), 0u);
    EXPECT_EQ(out.bytes_written(), 0u);
    EXPECT_FALSE(out.close());
    EXPECT_EQ(out.reason(), std::strerror(c.error));
  }
  // A non-blocking pipe read slowly: every byte arrives, in order; a pipe cannot seek.
  ASSERT_EQ(pipe(ends), 0);
  fcntl(ends[1], F_SETFL, O_NONBLOCK);
  std::string got;
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0; usleep(100)) got.append(buffer, size_t(n));
  });
  CheckedOutput out(ends[1]);
  EXPECT_EQ(out.write(block.data(), block.size()), block.size());
  EXPECT_FALSE(out.seekable());
  EXPECT_TRUE(out.close());
  reader.join();
  close(ends[0]);
  EXPECT_TRUE(got == block);
  CheckedOutput device(open("/dev/null", O_WRONLY));
  EXPECT_TRUE(device.seekable());  // a device that seeks
  EXPECT_EQ(device.write("abc", 3), 3u);
  EXPECT_EQ(device.bytes_written(), 3u);
  // A file opened to append writes at its end wherever it seeks to: a stream.
  CheckedOutput appended(open("/dev/null", O_WRONLY | O_APPEND));
  EXPECT_FALSE(appended.seekable());
  EXPECT_TRUE(appended.appends());
}

}  // namespace
