// What the LV2 and LADSPA plug-ins show their hosts besides the parameter table:
// names, identifiers and the numbering of their ports. The plug-in code, the
// Turtle generator and the tests all read it from here.
#pragma once
#include <cstdint>

#include "phaser/phaser_core.h"

// One plug-in of the pair: one audio channel, or a left and right pair that goes
// through one shared chain.
struct PluginVariant {
  bool stereo;
  const char* uri;           // LV2 plug-in URI
  const char* name;          // what a host lists
  const char* ladspa_label;  // LADSPA label: no white space
  unsigned long ladspa_id;   // LADSPA unique ID
};

// Every URI lies under this one: an unregistered URN of the project's own, the
// form that needs no domain name.
#define PHASER_PLUGIN_URI "urn:phaser-filter"

// IDs 3713 and 3714: see the README, "How the LADSPA IDs were chosen".
inline constexpr PluginVariant plugin_variants[] = {
    {false, PHASER_PLUGIN_URI ":mono", "Phaser Filter (mono)", "phaser_filter_mono", 3713},
    {true, PHASER_PLUGIN_URI ":stereo", "Phaser Filter (stereo)", "phaser_filter_stereo", 3714},
};
inline constexpr uint32_t plugin_variant_count = sizeof plugin_variants / sizeof plugin_variants[0];

inline constexpr const char* plugin_maker = "Phaser Filter developers";

// Ports: the five controls first, at the parameter's own index, then the audio
// inputs, then the audio outputs.
inline constexpr uint32_t plugin_audio_port = phaser_param_count;  // the first audio port
inline uint32_t plugin_channels(const PluginVariant& v) { return v.stereo ? 2 : 1; }
inline uint32_t plugin_port_count(const PluginVariant& v) { return plugin_audio_port + 2 * plugin_channels(v); }

struct AudioPortInfo {
  const char* symbol;
  const char* name;
  bool output;
};

// The audio ports of a variant, in port order from plugin_audio_port on.
inline constexpr AudioPortInfo mono_audio_ports[] = {{"in", "In", false}, {"out", "Out", true}};
inline constexpr AudioPortInfo stereo_audio_ports[] = {
    {"in_l", "In L", false}, {"in_r", "In R", false}, {"out_l", "Out L", true}, {"out_r", "Out R", true}};
inline const AudioPortInfo* plugin_audio_ports(const PluginVariant& v) {
  return v.stereo ? stereo_audio_ports : mono_audio_ports;
}

// Whether a control is better shown on a logarithmic scale: the base frequency,
// which spans three decades of the audible band.
inline bool plugin_param_logarithmic(PhaserParam param) { return param == PhaserParam::BaseFreq; }
