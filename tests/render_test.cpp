// phaser-render end to end: the tool is run as a program on small generated
// files, and its output is checked against the module driven directly.
#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audio_io.h"  // build_scale: the tool's mapping of full scale
#include "qrx32/filter_host.h"

namespace fs = std::filesystem;
extern char** environ;

namespace {

struct ToolRun {
  int exit_code;
  std::string error_text;  // what the tool wrote on stderr
};

// A fresh directory per test, removed afterwards.
class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / ("render_test_" + std::to_string(getpid()) + "_" + test->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Runs the tool with the test's module; stdout is discarded.
  ToolRun run(std::vector<std::string> args) const {
    args.insert(args.begin(), {PHASER_RENDER_PATH, "--module", PHASER_FILTER_PATH});
    const std::string errors = (dir_.parent_path() / (dir_.filename().string() + ".stderr")).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    std::stringstream text;
    text << std::ifstream(errors).rdbuf();
    fs::remove(errors);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
  }

  // Names in the test directory other than `keep`: leftovers of a failed run.
  std::vector<std::string> files_besides(const std::vector<std::string>& keep) const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (std::find(keep.begin(), keep.end(), name) == keep.end()) found.push_back(name);
    }
    return found;
  }

  fs::path dir_;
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
// resonance without wrapping, and what is beyond full scale saturates.
TEST_F(RenderTest, FullScaleInputWithHighFeedbackSaturatesAndNeverWraps) {
  constexpr int rate = 44100;
  std::vector<int32_t> square(2 * rate);  // slow enough for the low resonance to build up
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / (rate / 2)) % 2 ? INT32_MIN : 0x7FFF0000;
  write_audio(path("in.wav"), rate, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, square);
  const ToolRun run =
      this->run({"--feedback", "0.99", "--mix", "1", "--format", "float", path("in.wav"), path("out.wav")});
  ASSERT_EQ(run.exit_code, 0) << run.error_text;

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

  const Audio out = read_audio(path("out.wav"));
  ASSERT_EQ(out.floats.size(), square.size());
  size_t clipped = 0;
  double peak = 0;
  for (size_t i = 0; i < square.size(); ++i) {
    const double value = at_tool_scale[i] / build_scale;
    ASSERT_NEAR(value, at_small_scale[i] / small_scale, 0.05) << "the build buffer wrapped at " << i;
    peak = std::max(peak, std::fabs(value));
    clipped += std::fabs(value) > 1.0;
    ASSERT_EQ(out.floats[i], static_cast<float>(std::clamp(value, -1.0, 1.0))) << "at " << i;
  }
  EXPECT_GT(peak, 50.0);  // the resonance really was driven hard
  EXPECT_NE(run.error_text.find("; " + std::to_string(clipped) + " samples clipped"), std::string::npos)
      << run.error_text;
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
  const std::vector<std::string> inputs = {"mono16.wav", "stereo16.wav",    "three.wav",
                                           "text.wav",   "not_a_module.so", "sub"};
  const std::vector<FailureCase> cases = {
      {"missing input", {"@none.wav", "@out.wav"}, 1, "cannot read '@none.wav': No such file or directory"},
      {"input not audio", {"@text.wav", "@out.wav"}, 1, "cannot read '@text.wav': "},
      {"three channels", {"@three.wav", "@out.wav"}, 1, "'@three.wav' has 3 channels; only mono and stereo"},
      {"unknown output type", {"@mono16.wav", "@out.xyz"}, 1, "cannot tell the audio format of '@out.xyz'"},
      {"output type cannot hold the samples",
       {"--format", "float", "@mono16.wav", "@out.flac"},
       1,
       "cannot hold float samples"},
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
       1,
       "at most 64000 stereo frames"},
      {"passes beyond the scratch buffer",
       {"--pass-frames", "128001", "@mono16.wav", "@out.wav"},
       2,
       "--pass-frames: Value 128001 not in range 1 to 128000"},
      {"no pass frames", {"--pass-frames", "0", "@mono16.wav", "@out.wav"}, 2, "--pass-frames"},
      {"not a number", {"--feedback", "nan", "@mono16.wav", "@out.wav"}, 2, "--feedback: 'nan' is not a finite number"},
      {"unknown format", {"--format", "mp3", "@mono16.wav", "@out.wav"}, 2, "--format: mp3 not in"},
      {"unknown option", {"--loud", "@mono16.wav", "@out.wav"}, 2, "--loud"},
      {"one file only", {"@mono16.wav"}, 2, "expected INPUT and OUTPUT"},
      {"demo with two files", {"--demo", "@mono16.wav", "@out.wav"}, 2, "--demo takes one file"},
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

}  // namespace
