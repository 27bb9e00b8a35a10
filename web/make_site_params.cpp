// Writes the page's parameter controls, its parameter table and its presets from
// the tables the module and the plug-ins read, so that the page can never
// disagree with them:
//   make_site_params TEMPLATE_HTML OUTPUT_HTML OUTPUT_JS
// The template's line "<!-- phaser controls -->" becomes the five controls.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "phaser/phaser_core.h"
#include "phaser/phaser_presets.h"
#include "phaser/front_end_words.h"

namespace {

// The shortest decimal text that reads back as the same float.
std::string text(float value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string text(double value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// How the page shows a parameter to people: the word they read, and a fraction
// as a percentage. The engine, the address and window.phaser keep the module's
// values; only the display is scaled.
struct Display {
  std::string label;  // what the control is called on the page
  std::string unit;   // the unit shown beside the value
  double factor;      // display value = module value * factor
  bool geometric;     // the slider moves geometrically (as pitch is heard)
};

// The page's words for the module's parameters, by symbol.
const char* label_of(const std::string& symbol) {
  if (symbol == "feedback") return "Feedback";
  if (symbol == "rate") return "Rate";
  if (symbol == "range") return "Range";
  if (symbol == "base_freq") return "Base frequency";
  if (symbol == "mix") return "Mix";
  return nullptr;
}

Display display(const PhaserParamInfo& p) {
  const std::string unit = p.unit;
  const bool fraction = unit == "fraction";
  // A frequency over two decades or more moves geometrically.
  const bool geometric = unit == "Hz" && p.lower > 0.0f && p.upper / p.lower >= 100.0f;
  return {label_of(p.symbol), fraction ? "%" : unit, fraction ? 100.0 : 1.0, geometric};
}

// A module value as the page shows it, to a float's shortest text.
std::string shown(float value, const Display& d) { return text(static_cast<float>(value * d.factor)); }

// A linear slider runs over the displayed value in about a thousand steps; a
// geometric one over positions 0 to 1000, mapped in script.
struct Slider {
  std::string min, max, step, value;
};

Slider slider(const PhaserParamInfo& p, const Display& d) {
  if (d.geometric) {
    const double t = std::log(p.default_value / p.lower) / std::log(p.upper / p.lower);
    return {"0", "1000", "1", text(std::round(t * 1000.0))};
  }
  const double span = (p.upper - p.lower) * d.factor;
  const double step = span >= 100.0 ? 0.1 : 0.01;
  return {shown(p.lower, d), shown(p.upper, d), text(step), shown(p.default_value, d)};
}


// The slider: a range input over the value itself; for a geometric one, a
// range input over positions (hidden from screen readers) inside an ARIA slider
// that carries the value, since a range input's own value is what they read.
std::string slider_markup(const PhaserParamInfo& p, const Display& d) {
  const std::string s = p.symbol;
  const Slider r = slider(p, d);
  const std::string range = "<input type=\"range\" min=\"" + r.min + "\" max=\"" + r.max + "\" step=\"" + r.step +
                            "\" value=\"" + r.value + "\"";
  const std::string described = " aria-describedby=\"applied-" + s + " bounds-" + s + "\"";
  if (!d.geometric)
    return "        " + range + " class=\"slider\" id=\"slider-" + s + "\" aria-labelledby=\"label-" + s + "\"" +
           described + ">\n";
  return "        <div class=\"slider\" role=\"slider\" tabindex=\"0\" id=\"slider-" + s + "\" aria-labelledby=\"label-" +
         s + "\" aria-valuemin=\"" + shown(p.lower, d) + "\" aria-valuemax=\"" + shown(p.upper, d) +
         "\" aria-valuenow=\"" + shown(p.default_value, d) + "\" aria-valuetext=\"" + shown(p.default_value, d) + " " +
         d.unit + "\"" + described + ">\n          " + range + " id=\"position-" + s +
         "\" tabindex=\"-1\" aria-hidden=\"true\">\n        </div>\n";
}

std::string controls() {
  std::ostringstream out;
  for (const PhaserParamInfo& p : phaser_params) {
    const std::string s = p.symbol;
    const Display d = display(p);
    const std::string unit = " " + d.unit;
    const std::string bounds =
        shown(p.lower, d) + " to " + shown(p.upper, d) + unit + ", default " + shown(p.default_value, d) + unit;
    out << "      <div class=\"control\" data-symbol=\"" << s << "\">\n"
        << "        <label " << (d.geometric ? "" : "for=\"slider-" + s + "\" ") << "id=\"label-" << s << "\" title=\""
        << p.name << ", script key " << s << " (" << (d.factor == 1.0 ? p.unit : "a fraction there") << ")\">" << d.label
        << "<span class=\"hidden\"> (" << d.unit << ")</span></label>\n"
        << slider_markup(p, d)
        << "        <input type=\"number\" id=\"number-" << s << "\" step=\"any\" value=\"" << shown(p.default_value, d)
        << "\" aria-label=\"" << d.label << " in " << d.unit << ", to type\" aria-describedby=\"bounds-" << s << "\">\n"
        << "        <output id=\"applied-" << s << "\" for=\"slider-" << s << " number-" << s
        << "\" aria-live=\"polite\" title=\"the value applied, after clamping\">" << shown(p.default_value, d) << unit
        << "</output>\n"
        << "        <span class=\"bounds\" id=\"bounds-" << s << "\">" << bounds << "</span>\n"
        << (p.index == PhaserParam::Rate ? "        <span class=\"cycle\" id=\"cycle-rate\"></span>\n" : "")
        << "        <span class=\"note\" id=\"note-" << s << "\" role=\"status\"></span>\n"
        << "      </div>\n";
  }
  return out.str();
}

std::string table() {
  std::ostringstream out;
  out << "// Made by the build from the phaser's parameter and preset tables; do not edit.\n"
      << "export const phaserParams = Object.freeze([\n";
  for (const PhaserParamInfo& p : phaser_params) {
    const Display d = display(p);
    out << "  Object.freeze({ index: " << static_cast<uint32_t>(p.index) << ", name: \"" << p.name << "\", symbol: \""
        << p.symbol << "\", unit: \"" << p.unit << "\", defaultValue: " << text(p.default_value)
        << ", lower: " << text(p.lower) << ", upper: " << text(p.upper) << ",\n    label: \"" << d.label
        << "\", displayUnit: \"" << d.unit << "\", displayFactor: " << text(d.factor) << ", scale: \""
        << (d.geometric ? "geometric" : "linear") << "\" }),\n";
  }
  out << "]);\n\nexport const phaserPresets = Object.freeze([\n";
  for (const PhaserPreset& preset : phaser_presets) {
    out << "  Object.freeze({ name: \"" << preset.name << "\", slug: \"" << preset.slug << "\", values: Object.freeze({";
    for (const PhaserParamInfo& p : phaser_params)
      out << (p.index == PhaserParam::Feedback ? " " : ", ") << p.symbol << ": "
          << text(preset.values[static_cast<uint32_t>(p.index)]);
    out << " }) }),\n";
  }
  out << "]);\n\n// Below this rate the sweep moves coarsely; the page says so in phaser-render's words.\n"
      << "export const coarseSweep = Object.freeze({ belowRate: " << phaser_lowest_smooth_rate
      << ", words: (rate) => `" << coarse_sweep_words("${rate}") << "` });\n"
      << "// What the page says of a file's samples that are not a number, or beyond the input limit, after their count.\n"
      << "export const notANumberWarning = \"" << not_a_number_warning << "\";\n"
      << "export const clippedInput = Object.freeze({ limit: " << text(input_limit) << ", words: \""
      << clipped_input_words() << "\" });\n";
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
  for (const PhaserParamInfo& p : phaser_params)
    if (label_of(p.symbol) == nullptr) {
      std::cerr << "make_site_params: no label for the parameter \"" << p.symbol << "\"\n";
      return 1;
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
