// Writes the page's parameter controls and its parameter table from the one
// table the module reads, so that the page can never disagree with it:
//   make_site_params TEMPLATE_HTML OUTPUT_HTML OUTPUT_JS
// The template's line "<!-- phaser controls -->" becomes the five controls.
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "phaser/phaser_core.h"

namespace {

// The shortest decimal text that reads back as the same float.
std::string text(float value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// A frequency slider moves geometrically (as pitch is heard) over two decades or more.
bool geometric(const PhaserParamInfo& p) {
  return std::string(p.unit) == "Hz" && p.lower > 0.0f && p.upper / p.lower >= 100.0f;
}

std::string controls() {
  std::ostringstream out;
  for (const PhaserParamInfo& p : phaser_params) {
    const std::string s = p.symbol;
    const std::string bounds = text(p.lower) + " to " + text(p.upper) + " " + p.unit + ", default " + text(p.default_value);
    out << "      <div class=\"control\" data-symbol=\"" << s << "\">\n"
        << "        <label for=\"slider-" << s << "\">" << p.name << "</label>\n"
        << "        <input type=\"range\" id=\"slider-" << s << "\" min=\"0\" max=\"1000\" step=\"1\""
        << " aria-describedby=\"bounds-" << s << "\">\n"
        << "        <input type=\"number\" id=\"number-" << s << "\" step=\"any\" value=\"" << text(p.default_value)
        << "\" aria-label=\"" << p.name << ", value to write\" aria-describedby=\"bounds-" << s << "\">\n"
        << "        <output id=\"applied-" << s << "\" for=\"slider-" << s << " number-" << s
        << "\" aria-live=\"polite\" title=\"the value applied, after clamping\">" << text(p.default_value)
        << "</output>\n"
        << "        <span class=\"unit\">" << p.unit << "</span>\n"
        << "        <span class=\"bounds\" id=\"bounds-" << s << "\">" << bounds << "</span>\n"
        << "      </div>\n";
  }
  return out.str();
}

std::string table() {
  std::ostringstream out;
  out << "// Made by the build from the phaser's parameter table; do not edit.\n"
      << "export const phaserParams = Object.freeze([\n";
  for (const PhaserParamInfo& p : phaser_params)
    out << "  Object.freeze({ index: " << static_cast<uint32_t>(p.index) << ", name: \"" << p.name << "\", symbol: \""
        << p.symbol << "\", unit: \"" << p.unit << "\", defaultValue: " << text(p.default_value)
        << ", lower: " << text(p.lower) << ", upper: " << text(p.upper) << ", scale: \""
        << (geometric(p) ? "geometric" : "linear") << "\" }),\n";
  out << "]);\n";
  return out.str();
}

bool write(const char* path, const std::string& content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
  file.close();
  if (!file) std::cerr << "make_site_params: cannot write " << path << "\n";
  return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: make_site_params TEMPLATE_HTML OUTPUT_HTML OUTPUT_JS\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "make_site_params: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::ostringstream html;
  const std::string marker = "<!-- phaser controls -->";
  bool found = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find(marker) != std::string::npos) {
      html << controls();
      found = true;
    } else {
      html << line << "\n";
    }
  }
  if (!found) {
    std::cerr << "make_site_params: " << argv[1] << " has no line \"" << marker << "\"\n";
    return 1;
  }
  return write(argv[2], html.str()) && write(argv[3], table()) ? 0 : 1;
}
