// What the in-process plug-in tests share: a test signal, the phaser core run
// over a whole signal in one call (what every way of running a plug-in must
// give), and the plug-in libraries opened directly through their entries.
#pragma once
#include <dlfcn.h>
#include <ladspa.h>
#include <lv2/core/lv2.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "phaser/phaser_core.h"
#include "phaser/sample_domain.h"
#include "plugins/plugin_layout.h"

namespace plugin_test {

// Noise and tones swelling to beyond full scale, NaN and infinities, then
// silence in which the chain rings out; interleaved when stereo.
inline std::vector<float> test_signal(uint32_t frames, uint32_t channels) {
  std::vector<float> s(static_cast<size_t>(frames) * channels);
  uint64_t state = 99;
  const double specials[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), 1.7, -2.0, 0x1p-140};
  for (uint32_t i = 0; i < frames; ++i)
    for (uint32_t c = 0; c < channels; ++c) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      const double noise = static_cast<double>(state >> 11) * 0x1p-52 - 1.0;
      double v = 0.0;
      if (i < frames * 2 / 3) v = (1.4 * i / frames) * (0.7 * noise + 0.3 * std::sin(0.05 * i * (c + 1)));
      if (i % 997 == 5) v = specials[(i / 997 + c) % 6];
      s[static_cast<size_t>(i) * channels + c] = static_cast<float>(v);
    }
  return s;
}

using Controls = float[phaser_param_count];

// The values a phaser at these controls gives for the whole signal, in one call
// of the core: the controls written as the module's host writes preferences.
inline std::vector<float> core_output(Phaser& phaser, bool stereo, const float* in, size_t values) {
  std::vector<int32_t> merged(values), dest(values, 0);
  for (size_t i = 0; i < values; ++i) merged[i] = build_value(in[i]);
  phaser_process(phaser, merged.data(), dest.data(), static_cast<int32_t>(values), stereo);
  std::vector<float> out(values);
  for (size_t i = 0; i < values; ++i) out[i] = float_sample(dest[i]);
  return out;
}

// What a variant gives for `frames` interleaved frames from phasers in their
// present state: the core over one channel or a shared pair (`chains[0]`), or
// in dual mono over each channel alone (`chains[0]` left, `chains[1]` right).
inline std::vector<float> variant_output(const PluginVariant& v, Phaser* chains, const float* in, size_t frames) {
  if (v.channels != PluginChannels::DualMono)
    return core_output(chains[0], v.channels == PluginChannels::Stereo, in, frames * plugin_channels(v));
  std::vector<float> out(2 * frames), channel(frames);
  for (size_t c = 0; c < 2; ++c) {
    for (size_t f = 0; f < frames; ++f) channel[f] = in[2 * f + c];
    const std::vector<float> alone = core_output(chains[c], false, channel.data(), frames);
    for (size_t f = 0; f < frames; ++f) out[2 * f + c] = alone[f];
  }
  return out;
}

// The same for the whole signal from phasers at these controls, written as the
// module's host writes preferences.
inline std::vector<float> variant_reference(const PluginVariant& v, double rate, const Controls& controls,
                                            const std::vector<float>& in) {
  Phaser chains[2];
  for (Phaser& phaser : chains) {
    phaser_init(phaser, rate);
    for (const PhaserParamInfo& info : phaser_params)
      phaser_set_param(phaser, info.index, controls[static_cast<uint32_t>(info.index)], rate);
  }
  return variant_output(v, chains, in.data(), in.size() / plugin_channels(v));
}

inline bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// One plug-in instance, whichever way it was made.
class Instance {
 public:
  virtual ~Instance() = default;
  virtual void connect(uint32_t port, void* data) = 0;
  virtual void activate() = 0;
  virtual void run(uint32_t frames) = 0;
};

// An instance with its controls and channel buffers, run over an interleaved
// signal from where it last stopped.
class Runner {
 public:
  Runner(std::unique_ptr<Instance> instance, bool stereo, const Controls& controls)
      : instance_(std::move(instance)), channels_(stereo ? 2 : 1) {
    std::memcpy(controls_, controls, sizeof controls_);
    for (uint32_t i = 0; i < phaser_param_count; ++i) instance_->connect(i, &controls_[i]);
    instance_->activate();
  }
  float& control(PhaserParam param) { return controls_[static_cast<uint32_t>(param)]; }
  void activate() { instance_->activate(); }

  // Runs the next `frames` frames of `in` into `out`; in place uses one buffer
  // per channel for input and output.
  void run(const std::vector<float>& in, std::vector<float>& out, uint32_t frames, bool in_place) {
    for (uint32_t c = 0; c < channels_; ++c) {
      inputs_[c].resize(frames);
      outputs_[c].assign(frames, -12345.0f);
      for (uint32_t i = 0; i < frames; ++i) inputs_[c][i] = in[(position_ + i) * channels_ + c];
    }
    for (uint32_t c = 0; c < channels_; ++c) {
      float* input = inputs_[c].data();
      instance_->connect(plugin_audio_port + c, input);
      instance_->connect(plugin_audio_port + channels_ + c, in_place ? input : outputs_[c].data());
    }
    instance_->run(frames);
    out.resize(in.size());
    for (uint32_t c = 0; c < channels_; ++c) {
      const std::vector<float>& result = in_place ? inputs_[c] : outputs_[c];
      for (uint32_t i = 0; i < frames; ++i) out[(position_ + i) * channels_ + c] = result[i];
    }
    position_ += frames;
  }
  size_t position() const { return position_; }
  void rewind() { position_ = 0; }

 private:
  std::unique_ptr<Instance> instance_;
  uint32_t channels_;
  Controls controls_;
  std::vector<float> inputs_[2], outputs_[2];
  size_t position_ = 0;
};

// A plug-in library opened with dlopen, closed when done.
class Library {
 public:
  explicit Library(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
  }
  ~Library() { dlclose(handle_); }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  void* symbol(const char* name) const { return dlsym(handle_, name); }

 private:
  void* handle_;
};

class Lv2DirectInstance : public Instance {
 public:
  Lv2DirectInstance(const LV2_Descriptor* d, LV2_Handle h) : d_(d), h_(h) {}
  ~Lv2DirectInstance() override { d_->cleanup(h_); }
  void connect(uint32_t port, void* data) override { d_->connect_port(h_, port, data); }
  void activate() override { d_->activate(h_); }
  void run(uint32_t frames) override { d_->run(h_, frames); }

 private:
  const LV2_Descriptor* d_;
  LV2_Handle h_;
};

class LadspaInstance : public Instance {
 public:
  LadspaInstance(const LADSPA_Descriptor* d, LADSPA_Handle h) : d_(d), h_(h) {}
  ~LadspaInstance() override { d_->cleanup(h_); }
  void connect(uint32_t port, void* data) override { d_->connect_port(h_, port, static_cast<LADSPA_Data*>(data)); }
  void activate() override { d_->activate(h_); }
  void run(uint32_t frames) override { d_->run(h_, frames); }
  LADSPA_Handle handle() const { return h_; }

 private:
  const LADSPA_Descriptor* d_;
  LADSPA_Handle h_;
};

// The descriptor of a variant, found by URI or label as a host finds it.
inline const LV2_Descriptor* lv2_descriptor_of(const Library& lib, const PluginVariant& v) {
  auto entry = reinterpret_cast<const LV2_Descriptor* (*)(uint32_t)>(lib.symbol("lv2_descriptor"));
  for (uint32_t i = 0; entry != nullptr && entry(i) != nullptr; ++i)
    if (std::strcmp(entry(i)->URI, v.uri) == 0) return entry(i);
  return nullptr;
}

inline const LADSPA_Descriptor* ladspa_descriptor_of(const Library& lib, const PluginVariant& v) {
  auto entry = reinterpret_cast<const LADSPA_Descriptor* (*)(unsigned long)>(lib.symbol("ladspa_descriptor"));
  for (unsigned long i = 0; entry != nullptr && entry(i) != nullptr; ++i)
    if (std::strcmp(entry(i)->Label, v.ladspa_label) == 0) return entry(i);
  return nullptr;
}

}  // namespace plugin_test
