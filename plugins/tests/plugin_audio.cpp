// plugin-audio: the test suite's float WAV files for the plug-in hosts, and the
// comparison of what the hosts wrote with what phaser-render wrote.
//
//   plugin-audio signal OUT CHANNELS RATE FRAMES [--24-bit]
//   plugin-audio compare EXPECTED ACTUAL [FROM]
//   plugin-audio compare-saturated EXPECTED ACTUAL
//   plugin-audio compare-floor16 EXPECTED_FLOAT ACTUAL_PCM16
//   plugin-audio channel IN CHANNEL OUT
//   plugin-audio pad IN OUT FRAMES          (FRAMES silent frames, then IN)
//   plugin-audio preroll EXPORT AT IN MOST SETTING...
//   plugin-audio controls
//
// The signal holds noise and a chord, samples beyond full scale and beyond the
// input limit, values half way between two 32-bit domain steps, tiny and
// subnormal values, and silence; without --24-bit also NaN and infinities. With
// it, every sample is a multiple of 2^-24 within [-1, 1], which sox carries
// unchanged: it holds samples as 32-bit integers (so it also saturates what a
// plug-in gives beyond full scale) and hands them to a LADSPA plug-in rounded to
// 24 bits. `compare` wants the same rate, channels, frames and bits (with FROM,
// EXPECTED's frames from FROM on and as many as ACTUAL has);
// `compare-saturated` the same, with the expected samples first saturated at
// full scale, as sox does;
// `compare-floor16` wants each 16-bit sample to be the float one times 32768,
// rounded down, and -32768 where that is beyond 16 bits: how applyplugin
// writes its output. `channel` writes channel CHANNEL (1 or 2) of a float file
// as a mono float file, every bit kept (sox would saturate it at full scale).
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "phaser/float_block.h"
#include "plugins/plugin_layout.h"

namespace {

struct Audio {
  int rate = 0, channels = 0;
  std::vector<float> samples;  // interleaved
  std::vector<short> pcm16;    // for a 16-bit file read as such
};

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "plugin-audio: %s\n", message.c_str());
  std::exit(1);
}

Audio read(const std::string& path, bool as_pcm16) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) fail("cannot read '" + path + "': " + sf_strerror(nullptr));
  Audio audio;
  audio.rate = info.samplerate;
  audio.channels = info.channels;
  const size_t count = static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels);
  sf_count_t got;
  if (as_pcm16) {
    if ((info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16) fail("'" + path + "' is not 16-bit PCM");
    audio.pcm16.resize(count);
    got = sf_readf_short(file, audio.pcm16.data(), info.frames);
  } else {
    if ((info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_FLOAT) fail("'" + path + "' is not 32-bit float");
    audio.samples.resize(count);
    got = sf_readf_float(file, audio.samples.data(), info.frames);
  }
  sf_close(file);
  if (got != info.frames) fail("cannot read all of '" + path + "'");
  return audio;
}

uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

void check_shape(const Audio& a, const Audio& b, size_t a_count, size_t b_count) {
  if (a.rate != b.rate || a.channels != b.channels)
    fail("rate or channels differ: " + std::to_string(a.rate) + "/" + std::to_string(a.channels) + " against " +
         std::to_string(b.rate) + "/" + std::to_string(b.channels));
  if (a_count != b_count) fail("sample counts differ: " + std::to_string(a_count) + " against " + std::to_string(b_count));
}

int compare(const std::string& expected_path, const std::string& actual_path, bool saturated, size_t from_frame) {
  Audio e = read(expected_path, false);
  const Audio a = read(actual_path, false);
  const size_t skip = from_frame * static_cast<size_t>(e.channels);
  if (from_frame != 0) {
    if (skip + a.samples.size() > e.samples.size()) fail("'" + expected_path + "' is too short");
    e.samples.erase(e.samples.begin(), e.samples.begin() + static_cast<std::ptrdiff_t>(skip));
    e.samples.resize(a.samples.size());
  }
  if (saturated)
    for (float& sample : e.samples) sample = sample > 1.0f ? 1.0f : sample < -1.0f ? -1.0f : sample;
  check_shape(e, a, e.samples.size(), a.samples.size());
  size_t differ = 0, first = 0;
  for (size_t i = 0; i < e.samples.size(); ++i)
    if (bits(e.samples[i]) != bits(a.samples[i]) && differ++ == 0) first = i;
  if (differ == 0) return 0;
  std::fprintf(stderr, "plugin-audio: %zu of %zu samples differ; the first, sample %zu: %.9g expected, %.9g\n", differ,
               e.samples.size(), first, e.samples[first], a.samples[first]);
  return 1;
}

int compare_floor16(const std::string& expected_path, const std::string& actual_path) {
  const Audio e = read(expected_path, false), a = read(actual_path, true);
  check_shape(e, a, e.samples.size(), a.pcm16.size());
  size_t differ = 0;
  for (size_t i = 0; i < e.samples.size(); ++i) {
    // What lies beyond 16 bits, full scale 1.0 (32768) included, becomes -32768:
    // the value the conversion gives for any it cannot hold.
    const double scaled = std::floor(static_cast<double>(e.samples[i]) * 32768.0);
    const auto want = static_cast<short>(scaled >= -32768.0 && scaled <= 32767.0 ? scaled : -32768.0);
    if (want != a.pcm16[i] && differ++ == 0)
      std::fprintf(stderr, "plugin-audio: sample %zu: %d expected, %d\n", i, want, a.pcm16[i]);
  }
  if (differ == 0) return 0;
  std::fprintf(stderr, "plugin-audio: %zu of %zu samples differ\n", differ, e.samples.size());
  return 1;
}

int write_floats(const std::string& path, int rate, int channels, const std::vector<float>& samples) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) fail("cannot write '" + path + "': " + sf_strerror(nullptr));
  sf_command(file, SFC_SET_CLIPPING, nullptr, SF_FALSE);
  const auto frames = static_cast<sf_count_t>(samples.size() / static_cast<size_t>(channels));
  const sf_count_t written = sf_writef_float(file, samples.data(), frames);
  if (sf_close(file) != 0 || written != frames) fail("cannot write '" + path + "'");
  return 0;
}

// A repeatable uniform value in [-1, 1).
double noise(uint64_t& state) {
  state = state * 6364136223846793005u + 1442695040888963407u;
  return static_cast<double>(state >> 11) * 0x1p-52 - 1.0;
}

int signal(const std::string& path, int channels, int rate, long frames, bool on_grid) {
  if (channels < 1 || channels > 2 || rate < 1 || frames < 1000) fail("bad signal shape");
  std::vector<float> samples(static_cast<size_t>(frames) * static_cast<size_t>(channels));
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const double specials[] = {1.5, -1.5, 3.0, -1e30, 1.0, -1.0, 0.999, nan, inf, -inf, 0x1p-140, -0x1p-149};
  const double pi = 3.14159265358979323846;
  for (int c = 0; c < channels; ++c) {
    uint64_t state = 12345u + static_cast<uint64_t>(c) * 977u;
    for (long i = 0; i < frames; ++i) {
      const double t = static_cast<double>(i) / rate;
      double v;
      if (i < frames / 2) {  // noise swelling from silence to full scale, with a chord
        const double level = static_cast<double>(i) / static_cast<double>(frames / 2);
        v = level * (0.6 * noise(state) + 0.13 * std::sin(2 * pi * (220 + 110 * c) * t) +
                     0.13 * std::sin(2 * pi * 277.2 * t) + 0.13 * std::sin(2 * pi * 329.6 * t));
      } else if (i < frames / 2 + 600) {  // beyond full scale, and what is not a number
        v = specials[(i + c) % (sizeof specials / sizeof specials[0])];
        if (on_grid && !(std::fabs(v) <= 1.0)) v = v > 0 ? 1.0 : -1.0;
      } else if (i < frames / 2 + 1600) {  // half way between two domain steps, both ways of even
        v = (static_cast<double>((i * 37 + c * 11) % 2001) - 1000.0 + 0.5) * 0x1p-22;
      } else if (i < frames * 3 / 4) {  // quiet
        v = 0x1p-12 * noise(state);
      } else {  // silence: the chain rings out
        v = 0.0;
      }
      if (on_grid) v = std::nearbyint(v * 0x1p24) * 0x1p-24;
      samples[static_cast<size_t>(i) * static_cast<size_t>(channels) + static_cast<size_t>(c)] = static_cast<float>(v);
    }
  }
  return write_floats(path, rate, channels, samples);
}

int channel(const std::string& in_path, int channel, const std::string& out_path) {
  const Audio in = read(in_path, false);
  if (channel < 1 || channel > in.channels) fail("'" + in_path + "' has no channel " + std::to_string(channel));
  std::vector<float> samples;
  for (size_t i = static_cast<size_t>(channel - 1); i < in.samples.size(); i += static_cast<size_t>(in.channels))
    samples.push_back(in.samples[i]);
  return write_floats(out_path, in.rate, 1, samples);
}

// `frames` silent frames, then the file.
int pad(const std::string& in_path, const std::string& out_path, long frames) {
  if (frames < 0) fail("bad frame count");
  Audio audio = read(in_path, false);
  audio.samples.insert(audio.samples.begin(), static_cast<size_t>(frames) * static_cast<size_t>(audio.channels), 0.0f);
  return write_floats(out_path, audio.rate, audio.channels, audio.samples);
}

// How many silent frames a plug-in instance ran before the first frame of IN
// reached it, from a host's export that holds the result of IN from frame `at`
// on (a mono result in the export's first channel). Silence leaves the stage
// memories at zero and only moves the sweep on, so each count up to `most` is
// tried by running IN's first frames from where that many silent frames leave
// the sweep; the first count that gives the export's values is printed. It
// only lines the signals up: the whole export is then checked against
// phaser-render.
int preroll(const std::string& export_path, long at, const std::string& in_path, char** settings, long most) {
  const Audio exported = read(export_path, false), in = read(in_path, false);
  // Enough frames that near counts, whose sweeps differ little, tell apart on the
  // quiet start of a signal; most counts fail within the first step.
  constexpr size_t probe_frames = 2048, step = 16;
  const auto channels = static_cast<size_t>(in.channels), out_channels = static_cast<size_t>(exported.channels);
  if (channels > 2 || out_channels < channels || in.samples.size() < probe_frames * channels ||
      exported.samples.size() < (static_cast<size_t>(at) + probe_frames) * out_channels)
    fail("the files are too short or their channels do not fit");
  const bool stereo = channels == 2;
  const double rate = exported.rate;
  // The settings taken in as a plug-in's first run takes its controls.
  Phaser silent;
  phaser_init(silent, rate);
  for (const PhaserParamInfo& info : phaser_params)
    phaser_change_param(silent, info.index, std::strtof(settings[static_cast<uint32_t>(info.index)], nullptr), rate);
  float in_buffers[2][probe_frames], out_buffers[2][probe_frames];
  for (size_t c = 0; c < channels; ++c)
    for (size_t i = 0; i < probe_frames; ++i) in_buffers[c][i] = in.samples[i * channels + c];
  int32_t merged[2 * step], results[2 * step];
  for (long count = 0; count <= most; ++count) {
    Phaser probe = silent;
    bool same = true;
    for (size_t done = 0; same && done < probe_frames; done += step) {
      const float* const ins[2] = {in_buffers[0] + done, in_buffers[1] + done};
      float* const outs[2] = {out_buffers[0] + done, out_buffers[1] + done};
      phaser_run_float_block(probe, rate, stereo, ins, outs, step, {merged, results});
      for (size_t i = done; same && i < done + step; ++i)
        for (size_t c = 0; c < channels; ++c)
          same = same && bits(out_buffers[c][i]) == bits(exported.samples[(static_cast<size_t>(at) + i) * out_channels + c]);
    }
    if (same) {
      std::printf("%ld\n", count);
      return 0;
    }
    phaser_advance_sweep(silent, 1);
  }
  fail("no count of silent frames up to " + std::to_string(most) + " gives the export's values");
}

// The plug-ins' controls as the parameter table and plugin_layout.h give them,
// one a line: NAME|LOWER|UPPER|DEFAULT|LOGARITHMIC|UNIT.
int controls() {
  for (const PhaserParamInfo& info : phaser_params)
    std::printf("%s|%.9g|%.9g|%.9g|%s|%s\n", plugin_port_name(info), info.lower, info.upper, info.default_value,
                plugin_param_logarithmic(info.index) ? "true" : "false", info.unit);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "signal" && (argc == 6 || (argc == 7 && std::strcmp(argv[6], "--24-bit") == 0)))
    return signal(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atol(argv[5]), argc == 7);
  if (command == "compare" && (argc == 4 || argc == 5))
    return compare(argv[2], argv[3], false, argc == 5 ? std::strtoul(argv[4], nullptr, 10) : 0);
  if (command == "compare-saturated" && argc == 4) return compare(argv[2], argv[3], true, 0);
  if (command == "compare-floor16" && argc == 4) return compare_floor16(argv[2], argv[3]);
  if (command == "channel" && argc == 5) return channel(argv[2], std::atoi(argv[3]), argv[4]);
  if (command == "pad" && argc == 5) return pad(argv[2], argv[3], std::atol(argv[4]));
  if (command == "preroll" && argc == 6 + static_cast<int>(phaser_param_count))
    return preroll(argv[2], std::atol(argv[3]), argv[4], argv + 6, std::atol(argv[5]));
  if (command == "controls" && argc == 2) return controls();
  std::fprintf(stderr,
               "usage: plugin-audio signal OUT CHANNELS RATE FRAMES [--24-bit]\n"
               "       plugin-audio compare EXPECTED ACTUAL [FROM]\n"
               "       plugin-audio compare-saturated EXPECTED ACTUAL\n"
               "       plugin-audio compare-floor16 EXPECTED_FLOAT ACTUAL_PCM16\n"
               "       plugin-audio channel IN CHANNEL OUT\n"
               "       plugin-audio pad IN OUT FRAMES\n"
               "       plugin-audio preroll EXPORT AT IN MOST SETTING...\n"
               "       plugin-audio controls\n");
  return 2;
}
