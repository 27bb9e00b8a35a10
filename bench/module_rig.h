// The loaded module driven as a host would, with a light merge of our own that
// copies prepared values into the scratch span, so that a pass costs the module's
// work and almost nothing of the host's; and beside it the phaser core called
// directly, with no host at all: the difference is what the interface costs.
#pragma once
#include <cstdint>
#include <vector>

#include "phaser/phaser_core.h"
#include "qrx32/filter_host.h"

// The five parameters, in PhaserParam order; the defaults are the core's.
struct Settings {
  float values[phaser_param_count];
  Settings();
  Settings with(PhaserParam param, float value) const;
};

// What copy_merge's first word points at: the values to hand over.
struct PreparedValues {
  const int32_t* values;
  size_t count;
};

// A merge that copies the prepared values (whole pairs in stereo) into the span,
// as many as fit, and leaves the cursor past them. Words 2 to 10 are ignored.
int32_t QRX_CALL copy_merge(uintptr_t prepared, uintptr_t, uintptr_t, int32_t** dest_cursor,
                            const void* dest_end, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                            uintptr_t, uint32_t mixing_flags, int32_t);
// A merge that produces nothing: what a pass costs apart from its values.
int32_t QRX_CALL empty_merge(uintptr_t, uintptr_t, uintptr_t, int32_t**, const void*, uintptr_t,
                             uintptr_t, uintptr_t, uintptr_t, uintptr_t, uint32_t, int32_t);

HostMixerStage* copy_stage();
HostMixerStage* empty_stage();

// The module file, loaded once per process and started.
qrx::FilterHost& loaded_module();

// One voice on a driver of the given rate, opened through the module.
class ModuleVoice {
 public:
  explicit ModuleVoice(int32_t output_rate = 44100, const Settings& settings = {});
  ~ModuleVoice();
  ModuleVoice(const ModuleVoice&) = delete;
  ModuleVoice& operator=(const ModuleVoice&) = delete;

  PhaserSampleState& state() { return *voice_; }
  // A preference write through the module's entry.
  void set(PhaserParam param, float value);
  // One pass through copy_merge: `count` values from `in` into dest[0 .. span).
  // Returns how far the cursor moved.
  size_t pass(const int32_t* in, size_t count, int32_t* dest, size_t span, bool stereo);
  // One pass through any mixer stage and merge words.
  size_t pass(HostMixerStage* stage, uintptr_t word1, uintptr_t word2, uintptr_t word3, int32_t* dest,
              size_t span, bool stereo);

 private:
  qrx::DigitalDriver driver_;
  FilterDriverState* filter_driver_;
  PhaserSampleState* voice_;
};

// The core alone, set up as a voice of the module would be: at the defaults,
// then each setting written as a preference.
class CoreVoice {
 public:
  explicit CoreVoice(int32_t output_rate = 44100, const Settings& settings = {});

  const Phaser& state() const { return phaser_; }
  void set(PhaserParam param, float value);
  // The core's processing of `count` values from `in`, added into `dest`.
  void pass(const int32_t* in, size_t count, int32_t* dest, bool stereo);

 private:
  double output_rate_;
  Phaser phaser_;
};

// A deterministic test signal: a few sines and some noise at 16-bit level.
std::vector<int32_t> test_signal(size_t values, uint32_t seed = 1);
