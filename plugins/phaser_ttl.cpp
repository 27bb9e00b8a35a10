// phaser-ttl: writes the LV2 bundle's Turtle files (manifest.ttl,
// phaser_filter.ttl and presets.ttl) from the parameter table, plugin_layout.h
// and the preset table, so that the ports and presets a host reads always match
// the code. Run by the build.
//
//   phaser-ttl BUNDLE_DIR BINARY_FILE_NAME
#include <cstdio>
#include <cstring>
#include <string>

#include "phaser/phaser_presets.h"
#include "plugins/generated_text.h"
#include "plugins/plugin_layout.h"

namespace {

// The table's units as LV2 units; a unit missing here stops the build.
const char* lv2_unit(const char* unit) {
  // Matched by content with strcmp, since equal literals in different files need not share an
  // address. The right-hand names use the units: prefix, so they only resolve in a file that
  // begins with `prefixes`.
  static const struct {
    const char* table;
    const char* lv2;
  } units[] = {{"fraction", "units:coef"}, {"Hz", "units:hz"}, {"octaves", "units:oct"}};
  for (const auto& u : units)
    if (std::strcmp(u.table, unit) == 0) return u.lv2;
  // describe turns this null into an error message and a false return, which makes main exit with
  // 1 before it writes any file.
  return nullptr;
}

// A Turtle string literal: a quote or backslash gets a backslash before it, so `a"b` becomes
// `"a\"b"`. Line breaks are copied as they are, and this short quoted form may not contain them,
// so names must stay on one line.
std::string quoted(const char* text) {
  std::string s = "\"";
  for (const char* c = text; *c; ++c) {
    if (*c == '"' || *c == '\\') s += '\\';
    s += *c;
  }
  return s + "\"";
}

// Starts both phaser_filter.ttl and presets.ttl; the manifest carries its own shorter set. A term
// with a new prefix needs its line here, or the file no longer parses.
const char* prefixes =
    "@prefix dct:    <http://purl.org/dc/terms/> .\n"
    "@prefix doap:   <http://usefulinc.com/ns/doap#> .\n"
    "@prefix foaf:   <http://xmlns.com/foaf/0.1/> .\n"
    "@prefix lv2:    <http://lv2plug.in/ns/lv2core#> .\n"
    "@prefix pg:     <http://lv2plug.in/ns/ext/port-groups#> .\n"
    "@prefix pprops: <http://lv2plug.in/ns/ext/port-props#> .\n"
    "@prefix pset:   <http://lv2plug.in/ns/ext/presets#> .\n"
    "@prefix rdfs:   <http://www.w3.org/2000/01/rdf-schema#> .\n"
    "@prefix units:  <http://lv2plug.in/ns/extensions/units#> .\n\n";

// A URI as Turtle writes it, in angle brackets.
std::string turtle_ref(const std::string& uri) {
  std::string s = "<";
  s += uri;
  s += '>';
  return s;
}

// A preset's URI: under its plug-in's, by the preset's slug.
std::string preset_uri(const PluginVariant& v, const PhaserPreset& preset) {
  // For the mono variant this gives urn:phaser-filter:mono:preset: followed by the slug. manifest
  // and presets both call it, so a preset has the same subject in both files; slugs must be unique
  // within the table.
  return std::string(v.uri) + ":preset:" + preset.slug;
}

// The file a host reads first: it names each plug-in and preset and points to the file with the
// rest. `binary` is written as a relative reference, so it resolves against the bundle's own
// directory.
std::string manifest(const std::string& binary) {
  std::string s =
      "@prefix lv2:  <http://lv2plug.in/ns/lv2core#> .\n"
      "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
      "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n";
  for (const PluginVariant& v : plugin_variants) {
    s += '\n';
    s += turtle_ref(v.uri) + "\n    a lv2:Plugin ;\n    lv2:binary " + turtle_ref(binary) +
         " ;\n    rdfs:seeAlso <phaser_filter.ttl> .\n";
    // A preset is listed once per variant, under a separate URI each time, because each entry
    // applies to one plug-in.
    for (const PhaserPreset& preset : phaser_presets) {
      s += '\n';
      s += turtle_ref(preset_uri(v, preset)) + "\n    a pset:Preset ;\n    lv2:appliesTo " + turtle_ref(v.uri) +
           " ;\n    rdfs:seeAlso <presets.ttl> .\n";
    }
  }
  return s;
}

// Every preset of every plug-in: its name and the value of each control.
std::string presets() {
  std::string s = prefixes;
  for (const PluginVariant& v : plugin_variants)
    for (const PhaserPreset& preset : phaser_presets) {
      s += turtle_ref(preset_uri(v, preset)) + "\n    a pset:Preset ;\n    lv2:appliesTo <" + v.uri + "> ;\n";
      s += "    rdfs:label " + quoted(preset.name) + " ;\n    lv2:port";
      // The first port opens the list right after lv2:port; later ones put a comma between the
      // closing and the next opening bracket. The full stop after the loop ends the statement.
      const char* separator = " [\n";
      for (const PhaserParamInfo& info : phaser_params) {
        s += separator;
        // A preset finds its port by symbol, not by number, so this must be the same symbol that
        // describe gives the port.
        s += "        lv2:symbol " + quoted(info.symbol) + " ;\n";
        s += "        pset:value " + shortest_decimal(preset.values[static_cast<uint32_t>(info.index)]) + "\n    ]";
        separator = " , [\n";
      }
      s += " .\n\n";
    }
  return s;
}

// The group an audio port belongs to: the plug-in's main input or main output.
std::string group_uri(const PluginVariant& v, bool output) { return std::string(v.uri) + (output ? ":out" : ":in"); }

// The two groups of a plug-in, stereo or mono.
std::string groups(const PluginVariant& v) {
  // Decided by channel count, so the dual mono variant gets stereo groups too.
  const char* kind = plugin_channels(v) == 2 ? "pg:StereoGroup" : "pg:MonoGroup";
  std::string s;
  for (bool output : {false, true}) {
    s += turtle_ref(group_uri(v, output));
    s += std::string("\n    a ") + kind + (output ? ", pg:OutputGroup" : ", pg:InputGroup");
    s += " ;\n    lv2:symbol " + quoted(output ? "out" : "in");
    s += " ;\n    rdfs:label " + quoted(output ? "Output" : "Input") + " .\n\n";
  }
  return s;
}

// Appends one plug-in to `s`. On false, `s` is left with an unfinished statement, so the caller
// must drop the text.
bool describe(std::string& s, const PluginVariant& v) {
  s += groups(v);
  s += "<" + std::string(v.uri) + ">\n    a lv2:Plugin, lv2:PhaserPlugin ;\n";
  s += "    doap:name " + quoted(v.name) + " ;\n";
  s += "    doap:license " + turtle_ref(plugin_licence_uri) + " ;\n";
  // The URI is joined to its neighbours as adjacent literals, which works only while
  // PHASER_PLUGIN_URI is a macro. It refers to the project that main describes at the top of the
  // same file.
  s += "    lv2:project <" PHASER_PLUGIN_URI "> ;\n";
  s += "    dct:replaces " + turtle_ref("urn:ladspa:" + std::to_string(v.ladspa_id)) + " ;\n";
  s += "    lv2:optionalFeature lv2:hardRTCapable ;\n";
  s += "    pg:mainInput " + turtle_ref(group_uri(v, false)) + " ;\n";
  s += "    pg:mainOutput " + turtle_ref(group_uri(v, true)) + " ;\n";
  s += "    lv2:port";
  // Shared by both port loops: audio ports continue the list the controls began, so it must not be
  // reset between them.
  const char* separator = " [\n";
  for (const PhaserParamInfo& info : phaser_params) {
    const char* unit = lv2_unit(info.unit);
    if (unit == nullptr) {
      std::fprintf(stderr, "phaser-ttl: no LV2 unit for \"%s\" (parameter %s)\n", info.unit, info.symbol);
      return false;
    }
    s += separator;
    s += "        a lv2:InputPort, lv2:ControlPort ;\n";
    // The host passes this number back to connect_port, and phaser_plugin_connect uses it directly
    // as the index into `controls`.
    s += "        lv2:index " + std::to_string(static_cast<uint32_t>(info.index)) + " ;\n";
    s += "        lv2:symbol " + quoted(info.symbol) + " ;\n";
    s += "        lv2:name " + quoted(plugin_port_name(info)) + " ;\n";
    s += "        lv2:default " + shortest_decimal(info.default_value) + " ;\n";
    s += "        lv2:minimum " + shortest_decimal(info.lower) + " ;\n";
    s += "        lv2:maximum " + shortest_decimal(info.upper) + " ;\n";
    // A change restarts the sweep at its bottom: a host may not sweep a control smoothly.
    s += "        lv2:portProperty pprops:causesArtifacts ;\n";
    if (plugin_param_logarithmic(info.index)) s += "        lv2:portProperty pprops:logarithmic ;\n";
    s += "        units:unit " + std::string(unit) + "\n    ]";
    separator = " , [\n";
  }
  const AudioPortInfo* audio = plugin_audio_ports(v);
  // Inputs come first, then outputs, as phaser_plugin_connect expects. With two channels, i runs
  // from 0 to 3: inputs at plugin_audio_port and the next, outputs at the two after.
  for (uint32_t i = 0; i < 2 * plugin_channels(v); ++i) {
    s += separator;
    s += audio[i].output ? "        a lv2:OutputPort, lv2:AudioPort ;\n" : "        a lv2:InputPort, lv2:AudioPort ;\n";
    s += "        lv2:index " + std::to_string(plugin_audio_port + i) + " ;\n";
    s += "        lv2:symbol " + quoted(audio[i].symbol) + " ;\n";
    s += "        lv2:name " + quoted(audio[i].name) + " ;\n";
    s += "        pg:group " + turtle_ref(group_uri(v, audio[i].output)) + " ;\n";
    s += "        lv2:designation " + std::string(audio[i].designation) + "\n    ]";
  }
  s += " .\n";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf("usage: phaser-ttl BUNDLE_DIR BINARY_FILE_NAME\n"
                "Writes manifest.ttl, phaser_filter.ttl and presets.ttl of the LV2 bundle into BUNDLE_DIR.\n");
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: phaser-ttl BUNDLE_DIR BINARY_FILE_NAME (try --help)\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::string plugins = prefixes;
  plugins += "<" PHASER_PLUGIN_URI ">\n    a doap:Project ;\n    doap:name \"Phaser Filter\" ;\n";
  plugins += "    doap:license " + turtle_ref(plugin_licence_uri) + " ;\n";
  plugins += "    doap:maintainer [ foaf:name " + quoted(plugin_maker) + " ] .\n\n";
  for (const PluginVariant& v : plugin_variants) {
    // All plug-ins are described before the first write, so a missing unit leaves the bundle
    // directory untouched.
    if (!describe(plugins, v)) return 1;
    plugins += "\n";
  }
  // Stops at the first file that fails; those already written stay. argv[2] is only text for the
  // manifest here: the binary is not opened.
  if (!write_whole_file("phaser-ttl", dir + "/manifest.ttl", manifest(argv[2])) ||
      !write_whole_file("phaser-ttl", dir + "/phaser_filter.ttl", plugins) ||
      !write_whole_file("phaser-ttl", dir + "/presets.ttl", presets()))
    return 1;
  return 0;
}
