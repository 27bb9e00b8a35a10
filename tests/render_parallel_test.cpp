// phaser-render on several threads against itself on one (--jobs 1, the passes
// through the loaded module): for every case the output files must be the same
// bytes, also with segments, lead-ins and checkpoints forced short so that cuts
// fall everywhere. The counts that --verbose prints show the scheme at work.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "tool_launch.h"

namespace fs = std::filesystem;
extern char** environ;

namespace {

// The forced lengths: a segment, its lead-in, the checkpoint spacing (empty: the
// tool's own); and whether every segment is speculated on, whichever thread comes
// first, so that the counts follow from the signal alone.
struct Cuts {
  std::string segment, lead_in, checkpoint;
  bool speculate_every = false;
};
const Cuts own_cuts{};
const Cuts short_cuts{"1000", "300", "50"};

class RenderParallel : public ScratchDirTest {
 protected:
  RenderParallel() : ScratchDirTest("render_parallel_") {}

  // `settings`: more testing variables, NAME=VALUE each.
  ToolRun run(std::vector<std::string> args, const Cuts& cuts = own_cuts,
              const std::vector<std::string>& settings = {}) const {
    return finish_tool(start(std::move(args), cuts, settings), path("stderr.txt"));
  }
  pid_t start(std::vector<std::string> args, const Cuts& cuts = own_cuts,
              const std::vector<std::string>& settings = {}) const {
    args.insert(args.begin(), {PHASER_RENDER_PATH, "--module", PHASER_FILTER_PATH});
    Launch launch(std::move(args));
    launch.environment.emplace();
    for (char** e = environ; *e != nullptr; ++e)
      if (std::string(*e).rfind("PHASER_RENDER_", 0) != 0) launch.environment->emplace_back(*e);
    if (!cuts.segment.empty()) launch.environment->push_back("PHASER_RENDER_SEGMENT_FRAMES=" + cuts.segment);
    if (!cuts.lead_in.empty()) launch.environment->push_back("PHASER_RENDER_LEAD_IN_FRAMES=" + cuts.lead_in);
    if (!cuts.checkpoint.empty()) launch.environment->push_back("PHASER_RENDER_CHECKPOINT_FRAMES=" + cuts.checkpoint);
    if (cuts.speculate_every) launch.environment->push_back("PHASER_RENDER_SPECULATE_EVERY_SEGMENT=1");
    launch.environment->insert(launch.environment->end(), settings.begin(), settings.end());
    return start_tool(std::move(launch), path("stderr.txt"));
  }

  // What the serial render (--jobs 1, through the module) of `in` gives: the
  // output's bytes and what it said of the input.
  struct Serial {
    std::string bytes, input_lines;
  };
  Serial render_serial(const std::vector<std::string>& options, const std::string& in, const std::string& type) {
    std::vector<std::string> serial = options;
    serial.insert(serial.end(), {"--jobs", "1", path(in), path("serial." + type)});
    const ToolRun one = run(serial);
    EXPECT_EQ(one.exit_code, 0) << one.error_text;
    Serial result{bytes_of(path("serial." + type)), input_lines(one.error_text)};
    EXPECT_GT(result.bytes.size(), 40u);
    return result;
  }

  // Renders `in` on `jobs` threads with `cuts`: the file must be the serial
  // render's, byte for byte. Returns the --verbose text of the threaded run.
  std::string expect_serial_bytes(const Serial& expected, const std::vector<std::string>& options, const Cuts& cuts,
                                  int jobs, const std::string& in, const std::string& type) {
    std::vector<std::string> threaded = options;
    threaded.insert(threaded.end(), {"--verbose", "--jobs", std::to_string(jobs), path(in), path("threaded." + type)});
    const ToolRun many = run(threaded, cuts);
    EXPECT_EQ(many.exit_code, 0) << many.error_text;
    EXPECT_TRUE(expected.bytes == bytes_of(path("threaded." + type)))
        << "outputs differ; threaded run said:\n" << many.error_text;
    EXPECT_EQ(input_lines(many.error_text), expected.input_lines) << "what the input held is said alike";
    return many.error_text;
  }

  // Renders `in` serially and on `jobs` threads with each of `cuts`: every
  // threaded file must be the serial one. Returns the last threaded run's --verbose text.
  std::string expect_same_bytes(const std::vector<std::string>& options, std::initializer_list<const Cuts*> cuts,
                                int jobs = 3, const std::string& in = "in.wav", const std::string& type = "wav") {
    const Serial expected = render_serial(options, in, type);
    std::string said;
    for (const Cuts* c : cuts) {
      SCOPED_TRACE(c == &own_cuts ? "own segments" : c == &short_cuts ? "short segments" : "forced lengths");
      said = expect_serial_bytes(expected, options, *c, jobs, in, type);
    }
    return said;
  }
  std::string expect_same_bytes(const std::vector<std::string>& options, const Cuts& cuts, int jobs = 3,
                                const std::string& in = "in.wav", const std::string& type = "wav") {
    return expect_same_bytes(options, {&cuts}, jobs, in, type);
  }

  // The names in the test's folder, in order.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The lines about input samples that did not map as they were.
  static std::string input_lines(const std::string& text) {
    std::string lines, line;
    std::istringstream in(text);
    while (std::getline(in, line))
      if (line.find("input samples") != std::string::npos) lines += line + "\n";
    return lines;
  }
};

// A signal maker: frames -> interleaved samples, full scale 1.0.
using Signal = std::function<std::vector<double>(size_t frames, int channels, int rate)>;

// Pink-ish noise (a few first-order sections over white noise) near -12 dBFS.
std::vector<double> noise(size_t frames, int channels, int) {
  std::mt19937 random(7);
  std::normal_distribution<double> white(0.0, 1.0);
  std::vector<double> out(frames * channels);
  double b[3][2] = {};
  for (size_t i = 0; i < out.size(); ++i) {
    const int c = static_cast<int>(i % channels);
    const double w = white(random);
    b[0][c] = 0.99 * b[0][c] + 0.1 * w;
    b[1][c] = 0.9 * b[1][c] + 0.2 * w;
    b[2][c] = 0.5 * b[2][c] + 0.3 * w;
    out[i] = std::clamp(0.12 * (b[0][c] + b[1][c] + b[2][c] + 0.2 * w), -1.0, 1.0);
  }
  return out;
}

// Notes with envelopes, digital silence between phrases, and a silent tail.
std::vector<double> music(size_t frames, int channels, int rate) {
  std::vector<double> out(frames * channels, 0.0);
  const size_t note = static_cast<size_t>(rate) / 5, tail = frames / 4;
  for (size_t f = 0; f + tail < frames; ++f) {
    const size_t n = f / note;
    if (n % 4 == 3) continue;  // a rest of digital silence
    const double t = static_cast<double>(f % note) / rate;
    const double pitch = 110.0 * std::pow(2.0, static_cast<double>((n * 5) % 12) / 12.0);
    const double value =
        0.5 * std::exp(-6.0 * t) * (std::sin(2 * M_PI * pitch * t) + 0.3 * std::sin(6 * M_PI * pitch * t));
    for (int c = 0; c < channels; ++c) out[f * channels + c] = c == 0 ? value : -0.7 * value;
  }
  return out;
}

// Clicks and full-scale steps on silence.
std::vector<double> transients(size_t frames, int channels, int rate) {
  std::vector<double> out(frames * channels, 0.0);
  const size_t every = static_cast<size_t>(rate) / 7 + 13;
  for (size_t f = 0; f < frames; ++f) {
    const size_t k = f % every;
    const double value = k == 0 ? 1.0 : k == 1 ? -1.0 : (f / every) % 3 == 0 && k < 200 ? 0.9 : 0.0;
    for (int c = 0; c < channels; ++c) out[f * channels + c] = c == 0 ? value : -value;
  }
  return out;
}

struct Case {
  const char* name;
  Signal signal;
  size_t frames;
  int channels;
  int rate;
  std::vector<std::string> options;
};

TEST_F(RenderParallel, EveryCaseGivesTheSerialBytes) {
  const Case cases[] = {
      {"defaults on noise", noise, 150000, 2, 44100, {}},
      {"feedback 0", noise, 90000, 2, 44100, {"--feedback", "0"}},
      {"feedback 0.5", noise, 90000, 2, 44100, {"--feedback", "0.5"}},
      {"feedback 0.95", music, 90000, 2, 44100, {"--feedback", "0.95"}},
      {"feedback 0.99", noise, 90000, 1, 44100, {"--feedback", "0.99"}},
      {"feedback 1", noise, 90000, 2, 44100, {"--feedback", "1"}},
      {"music with silent gaps and tail", music, 140000, 2, 44100, {}},
      {"transients, mono", transients, 70000, 1, 48000, {"--feedback", "0.9", "--rate", "4"}},
      {"shorter than a segment", noise, 999, 2, 44100, {}},
      {"exactly one segment", noise, 1000, 1, 44100, {}},
      {"one segment and one frame", noise, 1001, 2, 44100, {}},
      {"three segments less one frame", music, 2999, 2, 44100, {}},
      {"8000 Hz", music, 40000, 2, 8000, {"--rate", "3", "--range", "3"}},
      {"96000 Hz", noise, 150000, 2, 96000, {"--base-freq", "2000"}},
      {"another pass size", noise, 90000, 2, 44100, {"--pass-frames", "333"}},
      {"clamped settings",
       transients,
       60000,
       2,
       22050,
       {"--feedback", "3", "--rate", "100", "--range", "0", "--base-freq", "5", "--mix=-1"}},
  };
  for (const Case& c : cases) {
    const std::vector<double> samples = c.signal(c.frames, c.channels, c.rate);
    write_samples(path("in.wav"), c.rate, c.channels, SF_FORMAT_WAV | SF_FORMAT_PCM_16, samples);
    SCOPED_TRACE(c.name);
    expect_same_bytes(c.options, {&own_cuts, &short_cuts});
  }
}

// Each way in and out: integer PCM read as integers, float and FLAC through the
// source's own conversion, verbatim values, saturated float output.
TEST_F(RenderParallel, EverySampleFormatGivesTheSerialBytes) {
  struct FormatCase {
    const char* name;
    const char* in;
    int format;
    std::vector<std::string> options;
    const char* out_type;
  };
  const FormatCase cases[] = {
      {"24-bit WAV", "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, {}, "wav"},
      {"32-bit WAV", "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, {}, "wav"},
      {"8-bit WAV", "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, {"--format", "pcm24"}, "wav"},
      {"big-endian AIFF", "in.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, {}, "aiff"},
      {"24-bit FLAC", "in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, {}, "flac"},
      // Into AU: a WAV float file's peak chunk holds the second it was written.
      {"float beyond full scale", "in.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, {"--feedback", "0.99"}, "au"},
      {"verbatim", "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, {"--verbatim"}, "wav"},
  };
  for (const FormatCase& c : cases) {
    std::vector<double> samples = music(12000, 2, 44100);
    if ((c.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT) {
      for (size_t i = 0; i < samples.size(); i += 97) samples[i] = i % 2 ? 1.7 : -3.0;  // beyond full scale
      samples[5] = std::nan("");
    }
    write_samples(path(c.in), 44100, 2, c.format, samples);
    SCOPED_TRACE(c.name);
    expect_same_bytes(c.options, {&own_cuts, &short_cuts}, 4, c.in, c.out_type);
  }
}

// Plain PCM and float files are decoded by the workers straight from the file
// mapped into memory, wherever libsndfile found the samples in each container:
// the serial render's bytes for every container and sample format, also for a
// WAV with a chunk after its samples and one cut short in the middle of a frame.
TEST_F(RenderParallel, MappedInputOfEveryContainerGivesTheSerialBytes) {
  const std::vector<double> samples = music(12000, 2, 44100);
  const struct {
    const char* extension;
    int type;
  } containers[] = {{"wav", SF_FORMAT_WAV}, {"aiff", SF_FORMAT_AIFF}, {"au", SF_FORMAT_AU},
                    {"caf", SF_FORMAT_CAF}, {"w64", SF_FORMAT_W64},   {"rf64", SF_FORMAT_RF64}};
  const struct {
    const char* name;
    int subtype;
  } encodings[] = {{"pcm16", SF_FORMAT_PCM_16}, {"pcm24", SF_FORMAT_PCM_24}, {"float", SF_FORMAT_FLOAT}};
  for (const auto& container : containers)
    for (const auto& encoding : encodings) {
      const std::string in = std::string("in-") + encoding.name + "." + container.extension;
      write_samples(path(in), 44100, 2, container.type | encoding.subtype, samples);
      SCOPED_TRACE(in);
      const std::string said = expect_same_bytes({}, {&own_cuts, &short_cuts}, 4, in, "au");
      EXPECT_NE(said.find("decoded from the file mapped into memory"), std::string::npos) << said;
    }

  write_samples(path("in.wav"), 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, samples);
  std::string whole = bytes_of(path("in.wav"));
  // A chunk after the samples ("LIST" of 4 bytes), counted in the RIFF size.
  std::string trailed = whole + std::string("LIST\x04\0\0\0INFO", 12);
  const auto riff_size = static_cast<uint32_t>(trailed.size() - 8);
  for (int i = 0; i < 4; ++i) trailed[4 + i] = static_cast<char>(riff_size >> (8 * i));
  std::ofstream(path("trailed.wav"), std::ios::binary).write(trailed.data(), static_cast<std::streamsize>(trailed.size()));
  std::ofstream(path("cut.wav"), std::ios::binary).write(whole.data(), static_cast<std::streamsize>(whole.size() - 3001));
  for (const char* in : {"trailed.wav", "cut.wav"}) {
    SCOPED_TRACE(in);
    expect_same_bytes({}, {&own_cuts, &short_cuts}, 4, in, "wav");
  }
}

// A file cut short while it is rendered (here by a testing switch, once the
// first block is written, while most of the input is still to be read) fails
// the render with one line, from its mapped samples on the threads as from
// libsndfile's reads on one job, and the output it would have replaced stays as
// it was, with no temporary file left beside it.
TEST_F(RenderParallel, InputCutShortWhileMappedFailsAndKeepsTheOldOutput) {
  for (const char* jobs : {"2", "1"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    // 98 segments, a window of a few of them held at once, or 25 blocks of which
    // the serial render reads a few ahead: the rest are read after the cut.
    write_samples(path("in.wav"), 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, music(400000, 2, 44100));
    std::ofstream(path("out.wav")) << "the old output";
    const ToolRun cut = run({"-q", "--jobs", jobs, path("in.wav"), path("out.wav")}, Cuts{"4096", "", ""},
                            {"PHASER_RENDER_CUT_INPUT_AFTER_FIRST_SEGMENT=1000"});
    EXPECT_EQ(cut.exit_code, 1);
    EXPECT_EQ(cut.signal, 0);
    EXPECT_EQ(cut.error_text,
              "phaser-render: cannot read '" + path("in.wav") + "': the file was cut short while it was being read\n");
    EXPECT_EQ(fs::file_size(path("in.wav")), 1000u);
    EXPECT_EQ(bytes_of(path("out.wav")), "the old output");
    EXPECT_EQ(files(), (std::vector<std::string>{"in.wav", "out.wav"}));
  }
}

// A SIGBUS another program sends while the input is mapped is no fault in the
// mapping: it still removes the temporary output and kills, as any fatal signal.
TEST_F(RenderParallel, SigbusSentWhileMappedStillKillsAndRemovesTheTempFile) {
#ifdef __SANITIZE_THREAD__
  // ThreadSanitizer takes every SIGBUS for a fault and runs the handlers at once,
  // wherever the thread is, its own runtime included: about one run in ten under
  // load the tool then died by SIGSEGV before any handler ran (the release build,
  // in the same loop, never). The other builds run this test.
  GTEST_SKIP() << "a SIGBUS sent to a program under ThreadSanitizer is handled inside its runtime";
#endif
  write_samples(path("in.wav"), 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, noise(2000000, 2, 44100));
  // At feedback 1 the render goes at the serial pace: a tenth of a second or more.
  const pid_t pid = start({"-q", "--feedback", "1", "--jobs", "2", path("in.wav"), path("out.wav")});
  const auto mapped = [&] {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);)
      if (line.find(path("in.wav")) != std::string::npos) return true;
    return false;
  };
  for (int i = 0; i < 10000 && !mapped(); ++i) usleep(1000);
  ASSERT_TRUE(mapped());
  kill(pid, SIGBUS);
  const ToolRun killed = finish_tool(pid, path("stderr.txt"));
  EXPECT_EQ(killed.signal, SIGBUS) << killed.error_text;
  EXPECT_EQ(files(), std::vector<std::string>{"in.wav"});
}

// FLAC input (8, 16 and 24 bits) longer than a few of the stretches its decoders
// take apart, into WAV and FLAC: the serial render's bytes. Broken (cut short, a
// frame overwritten, junk in place of frames), it fails as the serial render
// does, with the decoder's own reason.
TEST_F(RenderParallel, FlacInputDecodedAtOnceGivesTheSerialBytes) {
  write_samples(path("in.flac"), 44100, 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, noise(300001, 2, 44100));
  write_samples(path("in24.flac"), 48000, 1, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, music(200001, 1, 48000));
  write_samples(path("in8.flac"), 22050, 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_S8, music(150001, 2, 22050));
  std::vector<std::string> inputs = {"in.flac", "in24.flac", "in8.flac"};
  // Blocks of 4608 frames, as other encoders write: a decoder's stretch then ends
  // inside a frame, and the next one it takes must seek.
  write_samples(path("for4608.wav"), 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, music(300001, 2, 44100));
  if (std::system(("flac -s -b 4608 -o '" + path("in4608.flac") + "' '" + path("for4608.wav") + "' 2>/dev/null").c_str()) == 0)
    inputs.push_back("in4608.flac");
  for (const std::string& in : inputs)
    for (const char* type : {"wav", "flac"}) {
      SCOPED_TRACE(std::string(in) + " into " + type);
      expect_same_bytes({}, {&own_cuts, &short_cuts}, 6, in, type);
    }
  {  // two jobs: the engine's one worker beside the output's one encoding thread
    SCOPED_TRACE("in.flac into flac on two jobs");
    const std::string said = expect_same_bytes({}, {&own_cuts, &short_cuts}, 2, "in.flac", "flac");
    EXPECT_NE(said.find("the engine ran on 1 of the 2 jobs"), std::string::npos) << said;
  }
  const std::string whole = bytes_of(path("in.flac"));
  const size_t middle = whole.size() / 2;
  const struct {
    const char* what;
    std::string bytes;
  } broken[] = {
      {"cut short", whole.substr(0, middle)},
      {"a frame overwritten", whole.substr(0, middle) + std::string(16, '\x55') + whole.substr(middle + 16)},
      {"junk for frames", whole.substr(0, middle) + std::string(20000, '\x5a') + whole.substr(middle + 20000)},
  };
  // Into FLAC too: the output's threads and its MD5 stop on the failure, the samples they held freed.
  for (const auto& file : broken)
    for (const char* out : {"out.wav", "out.flac"}) {
      SCOPED_TRACE(std::string(file.what) + " into " + out);
      std::ofstream(path("broken.flac"), std::ios::binary)
          .write(file.bytes.data(), static_cast<std::streamsize>(file.bytes.size()));
      const ToolRun serial = run({"-q", "--jobs", "1", path("broken.flac"), path(out)});
      const ToolRun threaded = run({"-q", "--jobs", "6", path("broken.flac"), path(out)});
      EXPECT_EQ(serial.exit_code, 1);
      EXPECT_EQ(threaded.exit_code, 1);
      EXPECT_NE(serial.error_text.find("cannot read"), std::string::npos) << serial.error_text;
      EXPECT_EQ(threaded.error_text, serial.error_text);
      EXPECT_FALSE(fs::exists(path(out)));
    }
}

// The spectrogram's columns are taken by the threads, from one segment where
// the window lies within it and in order across the cuts: the picture's bytes
// are the serial render's, whether segments are longer than a window, shorter,
// or both kinds of column occur, and whether the drawing plug-in is there from
// the start or comes while the audio streams (its stretches kept until then).
TEST_F(RenderParallel, SpectrogramIsTheSerialRendersPicture) {
  write_samples(path("in.wav"), 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, music(150000, 2, 44100));
  ASSERT_EQ(run({"-q", "--jobs", "1", "--spectrogram", path("serial.png"), path("in.wav"), path("serial.wav")})
                .exit_code,
            0);
  const std::string serial = bytes_of(path("serial.png"));
  ASSERT_EQ(serial.substr(1, 3), "PNG");
  for (const Cuts& cuts : {own_cuts, short_cuts, Cuts{"5000", "", ""}})
    for (const bool loaded_first : {false, true}) {
      SCOPED_TRACE("segments of " + (cuts.segment.empty() ? std::string("the tool's own length") : cuts.segment) +
                   (loaded_first ? ", the plug-in loaded first" : ""));
      const ToolRun threaded =
          run({"-q", "--jobs", "3", "--spectrogram", path("threaded.png"), path("in.wav"), path("serial.wav")}, cuts,
              {loaded_first ? "PHASER_RENDER_LOAD_PICTURES_FIRST=1" : "PHASER_RENDER_LOAD_PICTURES_FIRST=0"});
      ASSERT_EQ(threaded.exit_code, 0) << threaded.error_text;
      EXPECT_TRUE(bytes_of(path("threaded.png")) == serial);
    }
}

struct Tally {
  long accepted, recomputed, rejoined, direct, rounds;
};

Tally tally_of(const std::string& verbose) {
  static const std::regex counts(
      R"((\d+) accepted at once, (\d+) recomputed \((\d+) re-runs rejoined at a checkpoint\), (\d+) run first from the true memories;.* at most (\d+) rounds)");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(verbose, m, counts)) << verbose;
  if (m.empty()) return {};
  return {std::stol(m[1]), std::stol(m[2]), std::stol(m[3]), std::stol(m[4]), std::stol(m[5])};
}

// At the defaults on noise the chain forgets well within the lead-in: every
// speculative run is right at once. At feedback 1 it never forgets: no
// speculation is accepted and every segment is recomputed from the true
// memories. Every segment but the first is speculated on (a testing switch), so
// that the counts do not depend on which thread reaches a segment first; the
// bytes are compared with the serial render as everywhere.
TEST_F(RenderParallel, CountsShowSpeculationAcceptedWhereTheChainForgetsAndRecomputedWhereItDoesNot) {
  write_samples(path("in.wav"), 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, noise(264000, 2, 44100));
  // The tool's longest lead-in, 32768 frames, throughout (its own starts shorter,
  // and may be found too short once on noise before it grows).
  const Cuts eight_segments{"33000", "32768", "", true};
  const Tally forgetting = tally_of(expect_same_bytes({}, eight_segments, 4));
  EXPECT_EQ(forgetting.recomputed, 0);
  EXPECT_EQ(forgetting.accepted, 7);
  EXPECT_EQ(forgetting.direct, 1);
  EXPECT_EQ(forgetting.rounds, 1);

  const Tally never = tally_of(expect_same_bytes({"--feedback", "1"}, eight_segments, 4));
  EXPECT_EQ(never.accepted, 0);
  EXPECT_EQ(never.rejoined, 0);
  EXPECT_EQ(never.recomputed, 7);
  EXPECT_EQ(never.direct, 1);

  // Digital silence after sound: the true memories never come back to zero
  // there, so those segments are left to the frontier, not speculated on.
  std::vector<double> then_silence = noise(240000, 2, 44100);
  std::fill(then_silence.begin() + 2 * 40000, then_silence.end(), 0.0);
  write_samples(path("quiet.wav"), 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, then_silence);
  const std::string quiet = expect_same_bytes({}, Cuts{"20000", "5000", "", true}, 4, "quiet.wav");
  const std::smatch silent = [&] {
    std::smatch m;
    std::regex_search(quiet, m, std::regex(R"((\d+) of digital silence after sound left to the frontier)"));
    return m;
  }();
  ASSERT_FALSE(silent.empty()) << quiet;
  EXPECT_EQ(std::stol(silent[1]), 9) << "segments 3 to 11: silent, after a silent segment, after sound";
  // The first silent segment, whose lead-in still has sound, is speculated on;
  // its run from zero memories cannot meet the true memories' subnormal cycle.
  EXPECT_EQ(tally_of(quiet).recomputed, 1);

  // Ten-frame lead-ins at feedback 0.5: speculation starts wrong, and each re-run
  // from the true memories meets it at a checkpoint soon after the cut.
  const Tally rejoining =
      tally_of(expect_same_bytes({"--feedback", "0.5"}, Cuts{"12000", "10", "500", true}, 4));
  EXPECT_EQ(rejoining.accepted + rejoining.recomputed + rejoining.direct, 22);
  EXPECT_GE(rejoining.recomputed, 20);
  EXPECT_EQ(rejoining.rejoined, rejoining.recomputed);
  EXPECT_EQ(rejoining.rounds, 2);
}

// Several inputs in one call render at once into a folder, sharing the cores:
// each file the bytes its own serial render gives. Inputs that would land on one
// name, or on themselves, are a usage error before anything is written.
TEST_F(RenderParallel, SeveralInputsRenderIntoAFolderAsEachAlone) {
  fs::create_directories(path("a"));
  fs::create_directories(path("b"));
  write_samples(path("a/tune.wav"), 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, music(50000, 2, 44100));
  write_samples(path("b/noise.wav"), 8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_24, noise(30000, 1, 8000));
  write_samples(path("b/clicks.flac"), 48000, 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, transients(20000, 2, 48000));
  const std::vector<std::string> inputs = {"a/tune.wav", "b/noise.wav", "b/clicks.flac"};
  for (const std::string& in : inputs) {
    const std::string name = fs::path(in).filename().string();
    ASSERT_EQ(run({"-q", "--feedback", "0.9", "--jobs", "1", path(in), path("alone-" + name)}).exit_code, 0);
  }
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    fs::remove_all(path("out"));
    std::vector<std::string> args = {"--feedback", "0.9", "--jobs", jobs, "--output-dir", path("out")};
    for (const std::string& in : inputs) args.push_back(path(in));
    const ToolRun batch = run(args, short_cuts);
    ASSERT_EQ(batch.exit_code, 0) << batch.error_text;
    for (const std::string& in : inputs) {
      const std::string name = fs::path(in).filename().string();
      EXPECT_TRUE(bytes_of(path("alone-" + name)) == bytes_of(path("out/" + name))) << name;
      EXPECT_NE(batch.error_text.find("wrote " + path("out/" + name)), std::string::npos) << batch.error_text;
    }
  }
  const ToolRun same_name = run({"--output-dir", path("out"), path("a/tune.wav"), path("a/../a/tune.wav")});
  EXPECT_EQ(same_name.exit_code, 2) << same_name.error_text;
  const ToolRun onto_itself = run({"--output-dir", path("a"), path("a/tune.wav")});
  EXPECT_EQ(onto_itself.exit_code, 2) << onto_itself.error_text;
  EXPECT_NE(onto_itself.error_text.find("same file"), std::string::npos) << onto_itself.error_text;
}

}  // namespace

// The testing lengths are read with the arguments: one that is not a count is
// refused before anything is opened, whatever the job count.
TEST_F(RenderParallel, ALengthThatIsNoCountIsRefusedAtTheStart) {
  write_samples(path("in.wav"), 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, music(2000, 1, 44100));
  const struct {
    Cuts cuts;
    const char* said;
  } cases[] = {
      {{"0", "", ""}, "PHASER_RENDER_SEGMENT_FRAMES must be a whole number of frames, at least 1, not '0'"},
      {{"", "12x", ""}, "PHASER_RENDER_LEAD_IN_FRAMES must be a whole number of frames, at least 0, not '12x'"},
      {{"", "", "-5"}, "PHASER_RENDER_CHECKPOINT_FRAMES must be a whole number of frames, at least 1, not '-5'"},
  };
  for (const auto& c : cases)
    for (const char* jobs : {"1", "3"}) {
      SCOPED_TRACE(std::string(c.said) + ", --jobs " + jobs);
      const ToolRun refused = run({"--jobs", jobs, path("in.wav"), path("out.wav")}, c.cuts);
      EXPECT_EQ(refused.exit_code, 1);
      EXPECT_EQ(refused.error_text, std::string("phaser-render: ") + c.said + "\n");
      EXPECT_FALSE(fs::exists(path("out.wav")));
    }
}
