// The LV2 plug-in's run(), loaded from its library as a host loads it, beside the
// core loop it frames (the same values, already in the 32-bit domain, through
// phaser_process into a cleared buffer): nanoseconds per value, and at the end
// the plug-in / core ratio of each case.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <lv2/core/lv2.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/median_reporter.h"
#include "phaser/phaser_core.h"
#include "phaser/sample_domain.h"
#include "plugins/plugin_layout.h"

namespace {

constexpr double output_rate = 44100;
constexpr uint32_t run_sizes[] = {64, 256, 1024, 4096};

// Noise at about a third of full scale, interleaved when stereo.
std::vector<float> test_signal(size_t values) {
  std::vector<float> s(values);
  uint64_t state = 7;
  for (float& v : s) {
    // Unsigned arithmetic wraps modulo 2^64, and the fixed start gives the plug-in and the core
    // the same signal for the same count.
    state = state * 6364136223846793005u + 1442695040888963407u;
    // The upper 53 bits times 2^-52 lie in [0, 2), and subtracting 1 centres them: 2^52 becomes 0,
    // and the extremes come out near -0.3 and 0.3.
    v = static_cast<float>((static_cast<double>(state >> 11) * 0x1p-52 - 1.0) * 0.3);
  }
  return s;
}

void core_runs(benchmark::State& state, uint32_t frames, bool stereo) {
  const size_t n = frames * (stereo ? 2u : 1u);
  const std::vector<float> signal = test_signal(n);
  std::vector<int32_t> merged(n), dest(n);
  // Converted ahead of the timed loop, so the core's figure does not include the change of domain.
  for (size_t i = 0; i < n; ++i) merged[i] = build_value(signal[i]);
  Phaser phaser;
  phaser_init(phaser, output_rate);
  for (auto _ : state) {
    // phaser_process adds into dest, so without the clearing each iteration would pile onto the
    // last. Its cost is part of the core's time.
    std::memset(dest.data(), 0, n * sizeof(int32_t));
    phaser_process(phaser, merged.data(), dest.data(), static_cast<int32_t>(n), stereo);
    benchmark::ClobberMemory();
  }
  set_value_counters(state, n);
}

void plugin_runs(benchmark::State& state, uint32_t frames, bool stereo) {
  void* library = dlopen(PHASER_LV2_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  // A run marked with an error is passed over by MedianReporter, so the case gets no row in the
  // ratio table.
  if (library == nullptr) return state.SkipWithError(dlerror());
  auto entry = reinterpret_cast<const LV2_Descriptor* (*)(uint32_t)>(dlsym(library, "lv2_descriptor"));
  // The library has to list its mono descriptor at index 0 and its stereo one at index 1.
  const LV2_Descriptor* d = entry(stereo ? 1 : 0);
  LV2_Handle h = d->instantiate(d, output_rate, "", nullptr);
  const uint32_t channels = stereo ? 2 : 1;
  const std::vector<float> signal = test_signal(frames * channels);
  std::vector<float> in[2], out[2];
  float controls[phaser_param_count];
  phaser_fill_defaults(controls);
  // A port is connected by address, so controls and the audio vectors must stay in place until the
  // last run(). Parameter i sits on port i.
  for (uint32_t i = 0; i < phaser_param_count; ++i) d->connect_port(h, i, &controls[i]);
  for (uint32_t c = 0; c < channels; ++c) {
    in[c].resize(frames);
    out[c].resize(frames);
    // Splits the interleaved signal by channel: in stereo, frame 5 of the right channel is
    // signal[11].
    for (uint32_t i = 0; i < frames; ++i) in[c][i] = signal[i * channels + c];
    d->connect_port(h, plugin_audio_port + c, in[c].data());
    // Outputs follow the inputs: in stereo the inputs take offsets 0 and 1 from plugin_audio_port
    // and the outputs 2 and 3.
    d->connect_port(h, plugin_audio_port + channels + c, out[c].data());
  }
  d->activate(h);
  for (auto _ : state) {
    d->run(h, frames);
    benchmark::ClobberMemory();
  }
  set_value_counters(state, frames * channels);
  // The instance goes before the library, since cleanup() is code inside it.
  d->cleanup(h);
  dlclose(library);
}

// The console table, then each plug-in case against its core twin.
class RatioReporter : public MedianReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n| Case | Plug-in run() ns/value | Core loop ns/value | Plug-in / core |\n|---|---:|---:|---:|\n");
    // The map is in text order, not numeric order, so the rows of a layout run 1024, 256, 4096,
    // 64.
    for (const auto& [name, plugin] : figures()) {
      if (name.rfind("plugin/", 0) != 0) continue;
      const std::string what = name.substr(7);
      const Figure* core = find("core/" + what);
      // A command-line filter can leave a case without its twin; there is then no ratio to print.
      if (core == nullptr) continue;
      std::printf("| %s | %.2f | %.2f | %.3f |\n", what.c_str(), plugin.ns_per_value, core->ns_per_value,
                  plugin.ns_per_value / core->ns_per_value);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  for (bool stereo : {false, true})
    for (uint32_t frames : run_sizes) {
      // Both names must end in the same text, because the reporter finds the core twin by swapping
      // the prefix: "plugin/mono/64" looks up "core/mono/64".
      const std::string what = std::string(stereo ? "stereo" : "mono") + "/" + std::to_string(frames);
      benchmark::RegisterBenchmark(("plugin/" + what).c_str(), plugin_runs, frames, stereo);
      benchmark::RegisterBenchmark(("core/" + what).c_str(), core_runs, frames, stereo);
    }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
