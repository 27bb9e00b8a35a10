// The module's mixing pass, driven through the loaded module file, beside the
// phaser core called directly with no host: nanoseconds per value, values per
// second, and at the end a table of module/core ratios, what the interface costs.
#include <benchmark/benchmark.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/module_rig.h"
#include "phaser/phaser_lanes.h"
#include "bench/summary_reporter.h"

namespace {

constexpr int32_t output_rate = 44100;
constexpr size_t pass_sizes[] = {64, 256, 1024, 16000};
constexpr size_t extremes_pass = 1024;
constexpr size_t render_frames = 60 * 44100;  // one minute at 44.1 kHz
constexpr size_t render_pass = 1024;

// One setting of the five parameters, named for the benchmark.
struct Setting {
  std::string name;
  Settings params;
};

// Each parameter at its lower and its upper bound, the others at their defaults.
std::vector<Setting> extreme_settings() {
  std::vector<Setting> settings;
  for (const PhaserParamInfo& info : phaser_params) {
    for (const float value : {info.lower, info.upper}) {
      if (value == info.default_value) continue;
      char label[64];
      std::snprintf(label, sizeof label, "%s=%g", info.name + 7, static_cast<double>(value));
      settings.push_back({label, Settings{}.with(info.index, value)});
    }
  }
  return settings;
}

size_t values_of(size_t frames, bool stereo) { return frames * (stereo ? 2 : 1); }

float feedback_of(const Settings& settings) { return settings.values[static_cast<uint32_t>(PhaserParam::Feedback)]; }

// ---- What one iteration does --------------------------------------------------

// Module: one pass of `frames` through copy_merge, optionally after a preference write.
void module_passes(benchmark::State& state, Settings params, size_t frames, bool stereo,
                   bool write_first) {
  const size_t n = values_of(frames, stereo);
  const std::vector<int32_t> in = test_signal(n);
  std::vector<int32_t> dest(n);
  ModuleVoice voice(output_rate, params);
  bool flip = false;
  for (auto _ : state) {
    if (write_first) voice.set(PhaserParam::Feedback, (flip = !flip) ? 0.25f : feedback_of(params));
    voice.pass(in.data(), n, dest.data(), n, stereo);
    benchmark::ClobberMemory();
  }
  set_value_counters(state, n);
}

// Core: the same work without the host: no scratch buffer, no merge, no driver record.
void core_passes(benchmark::State& state, Settings params, size_t frames, bool stereo, bool write_first) {
  const size_t n = values_of(frames, stereo);
  const std::vector<int32_t> in = test_signal(n);
  std::vector<int32_t> dest(n);
  CoreVoice voice(output_rate, params);
  bool flip = false;
  for (auto _ : state) {
    if (write_first) voice.set(PhaserParam::Feedback, (flip = !flip) ? 0.25f : feedback_of(params));
    voice.pass(in.data(), n, dest.data(), stereo);
    benchmark::ClobberMemory();
  }
  set_value_counters(state, n);
}

// How many of the eight stage memories hold subnormal floats.
int subnormal_memories(const Phaser& phaser) {
  int count = 0;
  for (const AllpassStage& stage : phaser.stages)
    for (const float m : {stage.prev_in, stage.prev_out})
      if (m != 0.0f && std::fabs(m) < FLT_MIN) ++count;
  return count;
}

// One second of sound, then two of silence: the memories have decayed into
// subnormal floats, where rounding holds them in a small cycle that never
// reaches zero. The timed passes are further silence.
template <typename RunPass>
void time_silent_tail(benchmark::State& state, RunPass run_pass, size_t frames, bool stereo) {
  const size_t n = values_of(frames, stereo);
  const std::vector<int32_t> sound = test_signal(n);
  const std::vector<int32_t> silence(n, 0);
  std::vector<int32_t> dest(n);
  const size_t second = output_rate / frames + 1;
  for (size_t p = 0; p < 3 * second; ++p) run_pass(p < second ? sound.data() : silence.data(), dest.data());
  for (auto _ : state) {
    run_pass(silence.data(), dest.data());
    benchmark::ClobberMemory();
  }
  set_value_counters(state, n);
}

void module_silent_tail(benchmark::State& state, size_t frames, bool stereo) {
  const size_t n = values_of(frames, stereo);
  ModuleVoice voice(output_rate);
  time_silent_tail(state, [&](const int32_t* in, int32_t* dest) { voice.pass(in, n, dest, n, stereo); }, frames,
                   stereo);
  state.counters["subnormal_memories"] = subnormal_memories(voice.state().phaser);
}

void core_silent_tail(benchmark::State& state, size_t frames, bool stereo) {
  const size_t n = values_of(frames, stereo);
  CoreVoice voice(output_rate);
  time_silent_tail(state, [&](const int32_t* in, int32_t* dest) { voice.pass(in, n, dest, stereo); }, frames,
                   stereo);
  state.counters["subnormal_memories"] = subnormal_memories(voice.state());
}

// A pass whose merge produces nothing: the clearing, the processor query and the
// merge call alone.
void module_pass_overhead(benchmark::State& state, size_t frames, bool stereo) {
  const size_t n = values_of(frames, stereo);
  std::vector<int32_t> dest(n);
  ModuleVoice voice(output_rate);
  for (auto _ : state) {
    voice.pass(empty_stage(), 0, 0, 0, dest.data(), n, stereo);
    benchmark::ClobberMemory();
  }
  set_value_counters(state, n);
}

// The stand-in host's own merge from a 16-bit source, rewound every pass.
void module_qrx_merge(benchmark::State& state, size_t frames, bool stereo) {
  const size_t n = values_of(frames, stereo);
  std::vector<int16_t> pcm(n);
  const std::vector<int32_t> signal = test_signal(n);
  for (size_t i = 0; i < n; ++i) pcm[i] = static_cast<int16_t>(signal[i] / 2);
  qrx::MixSource source{pcm.data(), qrx::SampleFormat::Pcm16, stereo ? 2u : 1u, frames, 0};
  std::vector<int32_t> dest(n);
  ModuleVoice voice(output_rate);
  for (auto _ : state) {
    source.position = 0;
    voice.pass(qrx::mixer_stage(), reinterpret_cast<uintptr_t>(&source), qrx::unity_volume,
               qrx::unity_volume, dest.data(), n, stereo);
    benchmark::ClobberMemory();
  }
  set_value_counters(state, n);
}

// One minute of 44.1 kHz stereo in passes of 1024 frames: the module's share of a render.
void module_render(benchmark::State& state) {
  const std::vector<int32_t> in = test_signal(values_of(render_frames, true));
  const size_t n = values_of(render_pass, true);
  std::vector<int32_t> dest(n);
  for (auto _ : state) {
    ModuleVoice voice(output_rate);
    for (size_t at = 0; at < in.size(); at += n) {
      const size_t count = std::min(n, in.size() - at);
      voice.pass(in.data() + at, count, dest.data(), count, true);
    }
    benchmark::ClobberMemory();
  }
  set_value_counters(state, in.size());
}

void core_render(benchmark::State& state) {
  const std::vector<int32_t> in = test_signal(values_of(render_frames, true));
  const size_t n = values_of(render_pass, true);
  std::vector<int32_t> dest(n);
  for (auto _ : state) {
    CoreVoice voice(output_rate);
    for (size_t at = 0; at < in.size(); at += n) {
      const size_t count = std::min(n, in.size() - at);
      voice.pass(in.data() + at, count, dest.data(), true);
    }
    benchmark::ClobberMemory();
  }
  set_value_counters(state, in.size());
}

// Lanes: `lanes` voices side by side in one call of phaser_process_lanes, as
// the parallel render's workers run segments; time per value of one lane.
void core_lanes(benchmark::State& state, unsigned lanes, size_t frames) {
  const size_t n = values_of(frames, true);
  const std::vector<int32_t> in = test_signal(n);
  std::vector<std::vector<int32_t>> dest(lanes, std::vector<int32_t>(n));
  std::vector<Phaser> phasers(lanes);
  std::vector<PhaserLane> side_by_side;
  for (unsigned l = 0; l < lanes; ++l) {
    phaser_init(phasers[l], output_rate);
    side_by_side.push_back({&phasers[l], in.data(), dest[l].data()});
  }
  for (auto _ : state) {
    phaser_process_lanes(side_by_side.data(), lanes, static_cast<int32_t>(frames), true);
    benchmark::ClobberMemory();
  }
  set_value_counters(state, n * lanes);
}

// ---- Registration -------------------------------------------------------------

void add(const std::string& name, std::function<void(benchmark::State&)> run) {
  benchmark::RegisterBenchmark(name.c_str(), [run](benchmark::State& s) { run(s); })
      ->Unit(benchmark::kMicrosecond);
}

// A case as "module/<layout>/<what>/<frames>" and its "core/..." twin.
void add_pair(const std::string& what, size_t frames, bool stereo,
              std::function<void(benchmark::State&)> module,
              std::function<void(benchmark::State&)> core) {
  const std::string tail = std::string(stereo ? "stereo/" : "mono/") + what + "/" + std::to_string(frames);
  add("module/" + tail, std::move(module));
  add("core/" + tail, std::move(core));
}

void register_all() {
  const Settings defaults{};
  for (const bool stereo : {false, true}) {
    for (const size_t frames : pass_sizes)
      add_pair("defaults", frames, stereo,
               [=](benchmark::State& s) { module_passes(s, defaults, frames, stereo, false); },
               [=](benchmark::State& s) { core_passes(s, defaults, frames, stereo, false); });
    for (const Setting& setting : extreme_settings()) {
      const Settings p = setting.params;
      add_pair(setting.name, extremes_pass, stereo,
               [=](benchmark::State& s) { module_passes(s, p, extremes_pass, stereo, false); },
               [=](benchmark::State& s) { core_passes(s, p, extremes_pass, stereo, false); });
    }
    for (const size_t frames : {size_t{64}, size_t{1024}}) {
      add_pair("silent-tail", frames, stereo,
               [=](benchmark::State& s) { module_silent_tail(s, frames, stereo); },
               [=](benchmark::State& s) { core_silent_tail(s, frames, stereo); });
      add_pair("write-each-pass", frames, stereo,
               [=](benchmark::State& s) { module_passes(s, defaults, frames, stereo, true); },
               [=](benchmark::State& s) { core_passes(s, defaults, frames, stereo, true); });
    }
    add_pair("qrx_merge", 1024, stereo, [=](benchmark::State& s) { module_qrx_merge(s, 1024, stereo); },
             [=](benchmark::State& s) { core_passes(s, defaults, 1024, stereo, false); });
    add(std::string("overhead/") + (stereo ? "stereo" : "mono") + "/empty-merge/64",
        [=](benchmark::State& s) { module_pass_overhead(s, 64, stereo); });
  }
  add_pair("render-60s", render_pass, true, module_render, core_render);
  for (const unsigned lanes : {1u, 2u, 4u, 8u})
    add("lanes/stereo/" + std::to_string(lanes) + "/2048", [=](benchmark::State& s) { core_lanes(s, lanes, 2048); });
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_all();
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
