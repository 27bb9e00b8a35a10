// What the LV2 and LADSPA plug-ins show their hosts besides the parameter table:
// names, identifiers and the numbering of their ports. The plug-in code, the
// Turtle generator and the tests all read it from here.
#pragma once
#include <cstddef>
#include <cstdint>

#include "phaser/phaser_core.h"

// How a plug-in's channels go through the phaser: one channel; a left and right
// pair through one shared chain, as the module runs a stereo voice; or a left
// and right pair each through a chain of its own, each channel what the mono
// plug-in gives for it alone (for hosts that put one instance on a stereo
// track and expect the channels kept apart).
enum class PluginChannels : uint8_t { Mono, Stereo, DualMono };

// One plug-in of the three.
struct PluginVariant {
  PluginChannels channels;
  const char* uri;           // LV2 plug-in URI
  const char* name;          // what a host lists
  const char* ladspa_label;  // LADSPA label: no white space
  unsigned long ladspa_id;   // LADSPA unique ID
};

// Every URI lies under this one: an unregistered URN of the project's own, the
// form that needs no domain name.
#define PHASER_PLUGIN_URI "urn:phaser-filter"

inline constexpr PluginVariant plugin_variants[] = {
    {PluginChannels::Mono, PHASER_PLUGIN_URI ":mono", "Phaser Filter (mono)", "phaser_filter_mono", 15576031},
    {PluginChannels::Stereo, PHASER_PLUGIN_URI ":stereo", "Phaser Filter (stereo)", "phaser_filter_stereo",
     10879684},
    {PluginChannels::DualMono, PHASER_PLUGIN_URI ":dual-mono", "Phaser Filter (dual mono)",
     "phaser_filter_dual_mono", 3977758},
};
inline constexpr uint32_t plugin_variant_count = sizeof plugin_variants / sizeof plugin_variants[0];

// A LADSPA ID is the low 24 bits (hosts may assume IDs below 2^24) of the 32-bit
// FNV-1a hash of the plug-in's URI: far from the small numbers that were handed
// out by hand, and checked against every LADSPA plug-in installed (README).
constexpr unsigned long ladspa_id_for(const char* uri) {
  uint32_t hash = 2166136261u;
  for (const char* c = uri; *c; ++c) hash = (hash ^ static_cast<unsigned char>(*c)) * 16777619u;
  return hash & 0xFFFFFFu;
}
static_assert(plugin_variants[0].ladspa_id == ladspa_id_for(plugin_variants[0].uri));
static_assert(plugin_variants[1].ladspa_id == ladspa_id_for(plugin_variants[1].uri));
static_assert(plugin_variants[2].ladspa_id == ladspa_id_for(plugin_variants[2].uri));

inline constexpr const char* plugin_maker = "Phaser Filter developers";
// The licence of the project (LICENSE), as LV2 and LADSPA hosts show it.
inline constexpr const char* plugin_licence_uri = "http://opensource.org/licenses/MIT";
inline constexpr const char* plugin_copyright = "MIT";

// Ports: the five controls first, at the parameter's own index, then the audio
// inputs, then the audio outputs.
inline constexpr uint32_t plugin_audio_port = phaser_param_count;  // the first audio port
inline constexpr uint32_t plugin_channels(PluginChannels c) { return c == PluginChannels::Mono ? 1 : 2; }
inline constexpr uint32_t plugin_channels(const PluginVariant& v) { return plugin_channels(v.channels); }
inline constexpr uint32_t plugin_port_count(const PluginVariant& v) { return plugin_audio_port + 2 * plugin_channels(v); }

struct AudioPortInfo {
  const char* symbol;
  const char* name;
  bool output;
  const char* designation;  // its channel in the port group, an LV2 port-groups term
};

// The audio ports of a variant, in port order from plugin_audio_port on.
inline constexpr AudioPortInfo mono_audio_ports[] = {{"in", "In", false, "pg:center"},
                                                     {"out", "Out", true, "pg:center"}};
inline constexpr AudioPortInfo stereo_audio_ports[] = {{"in_l", "In L", false, "pg:left"},
                                                       {"in_r", "In R", false, "pg:right"},
                                                       {"out_l", "Out L", true, "pg:left"},
                                                       {"out_r", "Out R", true, "pg:right"}};
inline const AudioPortInfo* plugin_audio_ports(const PluginVariant& v) {
  return plugin_channels(v) == 2 ? stereo_audio_ports : mono_audio_ports;
}

// Whether a control is better shown on a logarithmic scale: the base frequency,
// which spans three decades of the audible band, and the rate, which spans more
// than two.
inline bool plugin_param_logarithmic(PhaserParam param) {
  return param == PhaserParam::BaseFreq || param == PhaserParam::Rate;
}

// A control's name as a plug-in host shows it, beside the plug-in's own name:
// the module's name without its "Phaser " ("Feedback", "Rate", ...).
inline const char* plugin_port_name(const PhaserParamInfo& info) {
  constexpr char prefix[] = "Phaser ";
  for (size_t i = 0; i + 1 < sizeof prefix; ++i)
    if (info.name[i] != prefix[i]) return info.name;
  return info.name + sizeof prefix - 1;
}
