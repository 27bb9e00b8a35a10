// The LADSPA plug-ins: the same three variants, ports and instance type as the
// LV2 ones. Their descriptors are filled from the tables when the library is
// loaded.
#include <ladspa.h>

#include <algorithm>
#include <cmath>

#include "plugins/plugin_instance.h"
#include "plugins/plugin_layout.h"

namespace {

// The ports of the largest variant.
constexpr uint32_t max_ports = [] {
  uint32_t most = 0;
  for (const PluginVariant& v : plugin_variants) most = std::max(most, plugin_port_count(v));
  return most;
}();

// LADSPA gives a default only as one of a few points of a port's range. Each
// control takes the point nearest the table's default (by ratio on a
// logarithmic port); hosts that fill in defaults start there.
LADSPA_PortRangeHintDescriptor default_hint(const PhaserParamInfo& info, bool logarithmic) {
  const double lo = info.lower, hi = info.upper, wanted = info.default_value;
  auto between = [&](double t) {
    return logarithmic ? std::exp(std::log(lo) * (1.0 - t) + std::log(hi) * t) : lo * (1.0 - t) + hi * t;
  };
  const struct {
    LADSPA_PortRangeHintDescriptor hint;
    double value;
  } points[] = {
      {LADSPA_HINT_DEFAULT_MINIMUM, lo},       {LADSPA_HINT_DEFAULT_LOW, between(0.25)},
      {LADSPA_HINT_DEFAULT_MIDDLE, between(0.5)}, {LADSPA_HINT_DEFAULT_HIGH, between(0.75)},
      {LADSPA_HINT_DEFAULT_MAXIMUM, hi},       {LADSPA_HINT_DEFAULT_0, 0.0},
      {LADSPA_HINT_DEFAULT_1, 1.0},            {LADSPA_HINT_DEFAULT_100, 100.0},
      {LADSPA_HINT_DEFAULT_440, 440.0},
  };
  auto distance = [&](double value) {
    return logarithmic ? std::fabs(std::log(value / wanted)) : std::fabs(value - wanted);
  };
  // Of two points as near, the lower: the gentler setting.
  LADSPA_PortRangeHintDescriptor best = LADSPA_HINT_DEFAULT_NONE;
  double best_distance = INFINITY, best_value = INFINITY;
  for (const auto& point : points) {
    if (!(point.value >= lo && point.value <= hi)) continue;
    const double d = distance(point.value);
    const bool as_near = std::fabs(d - best_distance) <= 1e-9 * best_distance;
    if ((d < best_distance && !as_near) || (as_near && point.value < best_value))
      best = point.hint, best_distance = d, best_value = point.value;
  }
  return best;
}

struct LadspaVariant {
  LADSPA_PortDescriptor ports[max_ports];
  const char* names[max_ports];
  LADSPA_PortRangeHint hints[max_ports];
  LADSPA_Descriptor descriptor;
};

PhaserPlugin& instance(LADSPA_Handle handle) { return *static_cast<PhaserPlugin*>(handle); }

// Host, outside the audio thread: a new instance at `rate`; null for a rate of 0
// or when memory runs out.
LADSPA_Handle instantiate(const LADSPA_Descriptor* descriptor, unsigned long rate) {
  const auto* variant = static_cast<const PluginVariant*>(descriptor->ImplementationData);
  return phaser_plugin_create(static_cast<double>(rate), variant->channels);
}
// Host, any time between runs: remembers where a port's buffer is; an unknown
// port is ignored. Allocates nothing.
void connect_port(LADSPA_Handle handle, unsigned long port, LADSPA_Data* data) {
  if (port < max_ports) phaser_plugin_connect(instance(handle), static_cast<uint32_t>(port), data);
}
// Host, before the first run and after any pause: memories to zero, sweep at its bottom.
void activate(LADSPA_Handle handle) { phaser_plugin_activate(instance(handle)); }

// Host's audio thread: `frames` frames through the phaser, in place or not. Takes
// control changes first; never allocates, locks or calls the system.
void run(LADSPA_Handle handle, unsigned long frames) { phaser_plugin_run(instance(handle), frames); }

// Host, outside the audio thread, once: frees the instance's one block.
void cleanup(LADSPA_Handle handle) { phaser_plugin_destroy(static_cast<PhaserPlugin*>(handle)); }

void describe(LadspaVariant& out, const PluginVariant& variant) {
  for (const PhaserParamInfo& info : phaser_params) {
    const uint32_t port = static_cast<uint32_t>(info.index);
    const bool logarithmic = plugin_param_logarithmic(info.index);
    out.ports[port] = LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL;
    out.names[port] = plugin_port_name(info);
    out.hints[port] = {LADSPA_HINT_BOUNDED_BELOW | LADSPA_HINT_BOUNDED_ABOVE |
                           (logarithmic ? LADSPA_HINT_LOGARITHMIC : 0) | default_hint(info, logarithmic),
                       info.lower, info.upper};
  }
  const AudioPortInfo* audio = plugin_audio_ports(variant);
  for (uint32_t i = 0; i < 2 * plugin_channels(variant); ++i) {
    const uint32_t port = plugin_audio_port + i;
    out.ports[port] = (audio[i].output ? LADSPA_PORT_OUTPUT : LADSPA_PORT_INPUT) | LADSPA_PORT_AUDIO;
    out.names[port] = audio[i].name;
    out.hints[port] = {0, 0.0f, 0.0f};
  }
  LADSPA_Descriptor& d = out.descriptor;
  d.UniqueID = variant.ladspa_id;
  d.Label = variant.ladspa_label;
  d.Properties = LADSPA_PROPERTY_HARD_RT_CAPABLE;
  d.Name = variant.name;
  d.Maker = plugin_maker;
  d.Copyright = plugin_copyright;
  d.PortCount = plugin_port_count(variant);
  d.PortDescriptors = out.ports;
  d.PortNames = out.names;
  d.PortRangeHints = out.hints;
  d.ImplementationData = const_cast<PluginVariant*>(&variant);
  d.instantiate = instantiate;
  d.connect_port = connect_port;
  d.activate = activate;
  d.run = run;
  d.run_adding = nullptr;
  d.set_run_adding_gain = nullptr;
  d.deactivate = nullptr;
  d.cleanup = cleanup;
}

// Filled once, when the library is loaded, before any host can ask.
struct Descriptors {
  LadspaVariant variants[plugin_variant_count];
  Descriptors() {
    for (uint32_t i = 0; i < plugin_variant_count; ++i) describe(variants[i], plugin_variants[i]);
  }
} descriptors;

}  // namespace

extern "C" __attribute__((visibility("default"))) const LADSPA_Descriptor* ladspa_descriptor(unsigned long index) {
  return index < plugin_variant_count ? &descriptors.variants[index].descriptor : nullptr;
}
