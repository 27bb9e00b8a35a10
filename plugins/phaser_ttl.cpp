// phaser-ttl: writes the LV2 bundle's Turtle files (manifest.ttl and
// phaser_filter.ttl) from the parameter table and plugin_layout.h, so that the
// ports a host reads always match the code. Run by the build.
//
//   phaser-ttl BUNDLE_DIR BINARY_FILE_NAME
#include <cstdio>
#include <cstring>
#include <string>

#include "plugins/generated_text.h"
#include "plugins/plugin_layout.h"

namespace {

// The table's units as LV2 units; a unit missing here stops the build.
const char* lv2_unit(const char* unit) {
  static const struct {
    const char* table;
    const char* lv2;
  } units[] = {{"fraction", "units:coef"}, {"Hz", "units:hz"}, {"octaves", "units:oct"}};
  for (const auto& u : units)
    if (std::strcmp(u.table, unit) == 0) return u.lv2;
  return nullptr;
}

std::string quoted(const char* text) {
  std::string s = "\"";
  for (const char* c = text; *c; ++c) {
    if (*c == '"' || *c == '\\') s += '\\';
    s += *c;
  }
  return s + "\"";
}

const char* prefixes =
    "@prefix doap:   <http://usefulinc.com/ns/doap#> .\n"
    "@prefix foaf:   <http://xmlns.com/foaf/0.1/> .\n"
    "@prefix lv2:    <http://lv2plug.in/ns/lv2core#> .\n"
    "@prefix pprops: <http://lv2plug.in/ns/ext/port-props#> .\n"
    "@prefix rdfs:   <http://www.w3.org/2000/01/rdf-schema#> .\n"
    "@prefix units:  <http://lv2plug.in/ns/extensions/units#> .\n\n";

std::string manifest(const std::string& binary) {
  std::string s =
      "@prefix lv2:  <http://lv2plug.in/ns/lv2core#> .\n"
      "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n";
  for (const PluginVariant& v : plugin_variants)
    s += "\n<" + std::string(v.uri) + ">\n    a lv2:Plugin ;\n    lv2:binary <" + binary +
         "> ;\n    rdfs:seeAlso <phaser_filter.ttl> .\n";
  return s;
}

bool describe(std::string& s, const PluginVariant& v) {
  s += "<" + std::string(v.uri) + ">\n    a lv2:Plugin, lv2:PhaserPlugin ;\n";
  s += "    doap:name " + quoted(v.name) + " ;\n";
  s += "    lv2:project <" PHASER_PLUGIN_URI "> ;\n";
  s += "    lv2:optionalFeature lv2:hardRTCapable ;\n";
  s += "    lv2:port";
  const char* separator = " [\n";
  for (const PhaserParamInfo& info : phaser_params) {
    const char* unit = lv2_unit(info.unit);
    if (unit == nullptr) {
      std::fprintf(stderr, "phaser-ttl: no LV2 unit for \"%s\" (parameter %s)\n", info.unit, info.symbol);
      return false;
    }
    s += separator;
    s += "        a lv2:InputPort, lv2:ControlPort ;\n";
    s += "        lv2:index " + std::to_string(static_cast<uint32_t>(info.index)) + " ;\n";
    s += "        lv2:symbol " + quoted(info.symbol) + " ;\n";
    s += "        lv2:name " + quoted(info.name) + " ;\n";
    s += "        lv2:default " + shortest_decimal(info.default_value) + " ;\n";
    s += "        lv2:minimum " + shortest_decimal(info.lower) + " ;\n";
    s += "        lv2:maximum " + shortest_decimal(info.upper) + " ;\n";
    if (plugin_param_logarithmic(info.index)) s += "        lv2:portProperty pprops:logarithmic ;\n";
    s += "        units:unit " + std::string(unit) + "\n    ]";
    separator = " , [\n";
  }
  const AudioPortInfo* audio = plugin_audio_ports(v);
  for (uint32_t i = 0; i < 2 * plugin_channels(v); ++i) {
    s += separator;
    s += audio[i].output ? "        a lv2:OutputPort, lv2:AudioPort ;\n" : "        a lv2:InputPort, lv2:AudioPort ;\n";
    s += "        lv2:index " + std::to_string(plugin_audio_port + i) + " ;\n";
    s += "        lv2:symbol " + quoted(audio[i].symbol) + " ;\n";
    s += "        lv2:name " + quoted(audio[i].name) + "\n    ]";
  }
  s += " .\n";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf("usage: phaser-ttl BUNDLE_DIR BINARY_FILE_NAME\n"
                "Writes manifest.ttl and phaser_filter.ttl of the LV2 bundle into BUNDLE_DIR.\n");
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: phaser-ttl BUNDLE_DIR BINARY_FILE_NAME (try --help)\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::string plugins = prefixes;
  plugins += "<" PHASER_PLUGIN_URI ">\n    a doap:Project ;\n    doap:name \"Phaser Filter\" ;\n";
  plugins += "    doap:maintainer [ foaf:name " + quoted(plugin_maker) + " ] .\n\n";
  for (const PluginVariant& v : plugin_variants) {
    if (!describe(plugins, v)) return 1;
    plugins += "\n";
  }
  if (!write_whole_file("phaser-ttl", dir + "/manifest.ttl", manifest(argv[2])) ||
      !write_whole_file("phaser-ttl", dir + "/phaser_filter.ttl", plugins))
    return 1;
  return 0;
}
