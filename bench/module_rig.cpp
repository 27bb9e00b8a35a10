/*
 * Drives the phaser along two routes that take the same settings and input: through the entries of
 * the loaded module, and by direct calls to the core. On the module route a pass hands a mixer
 * stage and its merge words to sample_process, and the merge fills the span and moves the cursor.
 * One module instance serves every ModuleVoice in the process, while each voice opens and closes
 * its own driver and sample.
 */
#include "bench/module_rig.h"

#include <cmath>
#include <cstring>

int32_t QRX_CALL copy_merge(uintptr_t prepared, uintptr_t, uintptr_t, int32_t** dest_cursor,
                            const void* dest_end, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                            uintptr_t, uint32_t mixing_flags, int32_t) {
  const auto* from = reinterpret_cast<const PreparedValues*>(prepared);
  int32_t* out = *dest_cursor;
  size_t room = static_cast<size_t>(static_cast<const int32_t*>(dest_end) - out);
  // In stereo a trailing odd slot is given up, so that a full span ends on a whole pair: a room of
  // 7 becomes 6.
  if (mixing_flags & mixing_flag_stereo) room &= ~size_t{1};
  const size_t count = from->count < room ? from->count : room;
  // Values beyond the room are dropped, not carried over: `from` is never advanced, so the next
  // pass starts again at its first value.
  std::memcpy(out, from->values, count * sizeof(int32_t));
  *dest_cursor = out + count;
  return static_cast<int32_t>(count);
}

int32_t QRX_CALL empty_merge(uintptr_t, uintptr_t, uintptr_t, int32_t**, const void*, uintptr_t,
                             uintptr_t, uintptr_t, uintptr_t, uintptr_t, uint32_t, int32_t) {
  return 0;
}

HostMixerStage* copy_stage() {
  static HostMixerStage stage{0, copy_merge};
  return &stage;
}

HostMixerStage* empty_stage() {
  static HostMixerStage stage{0, empty_merge};
  return &stage;
}

qrx::FilterHost& loaded_module() {
  // The lambda runs on the first call only, so startup() has been called before any voice can be
  // opened through the host.
  static qrx::FilterHost host = [] {
    qrx::FilterHost h(PHASER_FILTER_PATH);
    h.entries().startup();
    return h;
  }();
  return host;
}

Settings::Settings() {
  phaser_fill_defaults(values);
}

Settings Settings::with(PhaserParam param, float value) const {
  Settings changed = *this;
  changed.values[static_cast<uint32_t>(param)] = value;
  return changed;
}

ModuleVoice::ModuleVoice(int32_t output_rate, const Settings& settings) {
  driver_.output_rate = output_rate;
  qrx::FilterHost& host = loaded_module();
  filter_driver_ = host.open_driver(driver_);
  voice_ = host.open_voice(filter_driver_);
  for (const PhaserParamInfo& info : phaser_params) set(info.index, settings.values[static_cast<uint32_t>(info.index)]);
}

ModuleVoice::~ModuleVoice() {
  const qrx::FilterEntries& e = loaded_module().entries();
  // Closed in the reverse order of opening, because the voice was opened on this driver.
  e.close_sample(voice_);
  e.close_driver(filter_driver_);
}

void ModuleVoice::set(PhaserParam param, float value) {
  loaded_module().entries().set_sample_preference(voice_, static_cast<uint32_t>(param), &value);
}

size_t ModuleVoice::pass(HostMixerStage* stage, uintptr_t word1, uintptr_t word2, uintptr_t word3,
                         int32_t* dest, size_t span, bool stereo) {
  int32_t* cursor = dest;
  loaded_module().entries().sample_process(voice_, word1, word2, word3, &cursor, dest + span, 0, 0, 0,
                                           0, 0, 0, stage, stereo ? mixing_flag_stereo : 0);
  // The result is the cursor's movement in values, not frames; the merge's own return value is not
  // seen here.
  return static_cast<size_t>(cursor - dest);
}

size_t ModuleVoice::pass(const int32_t* in, size_t count, int32_t* dest, size_t span, bool stereo) {
  // Lives on this stack frame and travels as a bare address in word 1, which is enough because the
  // merge reads it during the pass.
  PreparedValues prepared{in, count};
  return pass(copy_stage(), reinterpret_cast<uintptr_t>(&prepared), 0, 0, dest, span, stereo);
}

// The driver record holds the rate as a float: the core gets the same value.
CoreVoice::CoreVoice(int32_t output_rate, const Settings& settings)
    : output_rate_(static_cast<float>(output_rate)) {
  phaser_init(phaser_, output_rate_);
  for (const PhaserParamInfo& info : phaser_params) set(info.index, settings.values[static_cast<uint32_t>(info.index)]);
}

void CoreVoice::set(PhaserParam param, float value) { phaser_set_param(phaser_, param, value, output_rate_); }

void CoreVoice::pass(const int32_t* in, size_t count, int32_t* dest, bool stereo) {
  phaser_process(phaser_, in, dest, static_cast<int32_t>(count), stereo);
}

std::vector<int32_t> test_signal(size_t values, uint32_t seed) {
  std::vector<int32_t> signal(values);
  uint32_t noise = seed * 2654435761u + 1;
  for (size_t i = 0; i < values; ++i) {
    noise = noise * 1664525u + 1013904223u;
    const double t = static_cast<double>(i);
    const double tone = 9000.0 * std::sin(t * 0.031) + 6000.0 * std::sin(t * 0.2113) + 3000.0 * std::sin(t * 1.37);
    // The top 12 bits of the noise give 0 to 4095, or -2048 to 2047 once shifted. The tones add up
    // to 18000 at most, so a value stays within -20048 to 20047 and fits 16 bits.
    signal[i] = static_cast<int32_t>(tone) + static_cast<int32_t>(noise >> 20) - 2048;
  }
  return signal;
}
