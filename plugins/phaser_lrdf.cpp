// phaser-lrdf: writes the LADSPA library's LRDF metadata (phaser_filter.rdf)
// from the parameter table, the preset table and plugin_layout.h: each plug-in
// as a ladspa:PhaserPlugin, so that hosts reading LRDF (Ardour among them) file
// it under Phaser, its control ports by symbol, the table's defaults as its
// default setting (LADSPA's own hints can only give points of a port's range),
// and the presets the LV2 plug-ins and the page offer, by the same names.
// Run by the build; installed where hosts look, share/ladspa/rdf.
//
//   phaser-lrdf OUTPUT_FILE
#include <cstdio>
#include <cstring>
#include <string>

#include "phaser/phaser_presets.h"
#include "plugins/generated_text.h"
#include "plugins/plugin_layout.h"

namespace {

std::string escaped(const char* text) {
  std::string s;
  for (const char* c = text; *c; ++c) {
    switch (*c) {
      case '&': s += "&amp;"; break;
      case '<': s += "&lt;"; break;
      case '>': s += "&gt;"; break;
      case '"': s += "&quot;"; break;
      default: s += *c;
    }
  }
  return s;
}

const char* header =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE rdf:RDF [\n"
    "  <!ENTITY rdf 'http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\n"
    "  <!ENTITY rdfs 'http://www.w3.org/2000/01/rdf-schema#'>\n"
    "  <!ENTITY dc 'http://purl.org/dc/elements/1.1/'>\n"
    "  <!ENTITY ladspa 'http://ladspa.org/ontology#'>\n"
    "]>\n"
    "<rdf:RDF xmlns:rdf=\"&rdf;\" xmlns:rdfs=\"&rdfs;\" xmlns:dc=\"&dc;\" xmlns:ladspa=\"&ladspa;\">\n";

// A port's URI: the plug-in's ID and the port's index.
std::string port_uri(const PluginVariant& v, PhaserParam param) {
  return "&ladspa;" + std::to_string(v.ladspa_id) + "." + std::to_string(static_cast<uint32_t>(param));
}

// One setting of every control port: the default one (`kind` ladspa:Default) or
// a named preset (ladspa:Preset, its URI under the plug-in's, its name the label
// that liblrdf gives hosts).
std::string setting(const PluginVariant& v, const char* kind, const float* values, const PhaserPreset* preset) {
  std::string s = "    <ladspa:hasSetting>\n      <" + std::string(kind);
  if (preset != nullptr)
    s += " rdf:about=\"&ladspa;" + std::to_string(v.ladspa_id) + ".preset." + preset->slug + "\" ladspa:hasLabel=\"" +
         escaped(preset->name) + "\"";
  s += ">\n";
  for (const PhaserParamInfo& info : phaser_params)
    s += "        <ladspa:hasPortValue><ladspa:PortValue rdf:value=\"" +
         shortest_decimal(values[static_cast<uint32_t>(info.index)]) + "\"><ladspa:forPort rdf:resource=\"" +
         port_uri(v, info.index) + "\"/></ladspa:PortValue></ladspa:hasPortValue>\n";
  return s + "      </" + kind + ">\n    </ladspa:hasSetting>\n";
}

std::string describe(const PluginVariant& v) {
  std::string s = "  <ladspa:PhaserPlugin rdf:about=\"&ladspa;" + std::to_string(v.ladspa_id) + "\">\n";
  s += "    <dc:creator>" + escaped(plugin_maker) + "</dc:creator>\n";
  s += "    <dc:title>" + escaped(v.name) + "</dc:title>\n";
  for (const PhaserParamInfo& info : phaser_params)
    s += "    <ladspa:hasPort><ladspa:InputControlPort rdf:about=\"" + port_uri(v, info.index) +
         "\" ladspa:hasLabel=\"" + escaped(info.symbol) + "\"/></ladspa:hasPort>\n";
  float defaults[phaser_param_count];
  phaser_fill_defaults(defaults);
  s += setting(v, "ladspa:Default", defaults, nullptr);
  for (const PhaserPreset& preset : phaser_presets) s += setting(v, "ladspa:Preset", preset.values, &preset);
  s += "  </ladspa:PhaserPlugin>\n";
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf("usage: phaser-lrdf OUTPUT_FILE\n"
                "Writes the LADSPA plug-ins' LRDF metadata (class, ports, defaults) into OUTPUT_FILE.\n");
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: phaser-lrdf OUTPUT_FILE (try --help)\n");
    return 2;
  }
  std::string rdf = header;
  for (const PluginVariant& v : plugin_variants) {
    rdf += "\n";
    rdf += describe(v);
  }
  rdf += "</rdf:RDF>\n";
  return write_whole_file("phaser-lrdf", argv[1], rdf) ? 0 : 1;
}
