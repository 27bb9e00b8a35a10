#include "manual_page.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#ifndef PHASER_VERSION
#define PHASER_VERSION "unknown"
#endif

namespace {

// One UTF-8 sequence from `text` at `at` as its code point; `at` moves past it.
// A malformed byte stands for itself (U+FFFD would hide it in the page).
unsigned next_code_point(const std::string& text, size_t& at) {
  const unsigned char lead = text[at++];
  const int more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
  unsigned point = more == 0 ? lead : lead & (0x3F >> more);
  for (int i = 0; i < more && at < text.size(); ++i) point = point << 6 | (text[at++] & 0x3F);
  return point;
}

// Text as roff shows it literally: backslashes and dashes escaped (a bare "-" may be
// set as a hyphen, which breaks an option copied from the page), characters beyond
// ASCII named by code point (groff reads bytes as Latin-1), and a line that would
// begin with a control character protected.
std::string roff(const std::string& text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    const char c = text[at];
    if ((c == '.' || c == '\'') && (out.empty() || out.back() == '\n')) out += "\\&";
    if (static_cast<unsigned char>(c) >= 0x80) {
      char name[16];
      std::snprintf(name, sizeof name, "\\[u%04X]", next_code_point(text, at));
      out += name;
      continue;
    }
    out += c == '\\' ? "\\e" : c == '-' ? "\\-" : std::string(1, c);
    ++at;
  }
  return out;
}

std::vector<std::string> split(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  size_t begin = 0;
  for (size_t end; (end = text.find(separator, begin)) != std::string::npos; begin = end + separator.size())
    parts.push_back(text.substr(begin, end - begin));
  parts.push_back(text.substr(begin));
  return parts;
}

std::string bold(const std::string& text) { return "\\fB" + roff(text) + "\\fR"; }
std::string italic(const std::string& text) { return "\\fI" + roff(text) + "\\fR"; }

// A usage line ("phaser-render --demo [OPTIONS] OUTPUT"): the program and its
// switches bold, the names the user fills in italic.
std::string synopsis_line(const std::string& line) {
  std::string out;
  for (const std::string& word : split(line, " ")) {
    if (word.empty()) continue;
    if (!out.empty()) out += ' ';
    const bool bracketed = word.front() == '[' && word.back() == ']';
    const std::string inner = bracketed ? word.substr(1, word.size() - 2) : word;
    const std::string set = inner.front() == '-' || inner == "phaser-render" ? bold(inner) : italic(inner);
    out += bracketed ? "[" + set + "]" : set;
  }
  return out;
}

// The program's description: its indented paragraph is the synopsis, the others
// the description's opening paragraphs.
void write_description(std::ostream& page, const std::string& description) {
  std::vector<std::string> prose;
  page << ".SH SYNOPSIS\n";
  for (const std::string& paragraph : split(description, "\n\n")) {
    if (paragraph.rfind("  ", 0) != 0) {
      if (!paragraph.empty()) prose.push_back(paragraph);
      continue;
    }
    for (const std::string& line : split(paragraph, "\n"))
      if (!line.empty()) page << synopsis_line(line) << "\n.br\n";
  }
  page << ".SH DESCRIPTION\n";
  for (std::string paragraph : prose) {
    while (!paragraph.empty() && paragraph.back() == '\n') paragraph.pop_back();  // a blank line is a break
    page << ".PP\n" << roff(paragraph) << "\n";
  }
}

// One option as a tagged paragraph: "-t, --type TYPE", then its help.
void write_option(std::ostream& page, const CLI::Option& option) {
  std::string tag;
  for (const std::string& name : option.get_snames()) tag += (tag.empty() ? "" : ", ") + bold("-" + name);
  for (const std::string& name : option.get_lnames()) tag += (tag.empty() ? "" : ", ") + bold("--" + name);
  const std::string value = option.get_type_name();
  if (!value.empty()) tag += (tag.empty() ? "" : " ") + italic(value);
  if (!option.nonpositional()) tag += " ...";
  page << ".TP\n" << tag << "\n" << roff(option.get_description()) << "\n";
}

constexpr const char* exit_status =
    ".SH EXIT STATUS\n"
    ".TP\n0\nThe output (every output, with \\fB\\-\\-output\\-dir\\fR) is written.\n"
    ".TP\n1\nA failure, said in one line on standard error. An output that fails is neither written nor\n"
    "changed (outputs are written under a temporary name and renamed when complete); with\n"
    "\\fB\\-\\-output\\-dir\\fR the other inputs are still rendered.\n"
    ".TP\n2\nA bad command line.\n";

// The files the program loads from its own folder, and where an install puts them.
constexpr const char* files =
    ".SH FILES\n"
    "The program finds these in its own folder, where a link to it leads (installed:\n"
    "\\fIPREFIX\\fR/lib/phaser\\-filter, with \\fIPREFIX\\fR/bin/phaser\\-render a link to the program there):\n"
    ".TP\n.I phaser_filter.so\nThe filter module, unless \\fB\\-\\-module\\fR names another.\n"
    ".TP\n.I libqrx32.so\nThe host library the module runs in.\n"
    ".TP\n.I phaser\\-render\\-spectrogram.so\n"
    "The drawing plug-in, loaded for \\fB\\-\\-spectrogram\\fR and \\fB\\-\\-response\\fR.\n"
    ".TP\n.I phaser\\-render\\-md5.so\nThe MD5 plug-in, loaded to write a FLAC file.\n";

// What each example shows, and the command. scripts/test-docs.sh runs them, as it
// runs the examples of the documentation.
struct Example {
  const char* what;
  const char* command;
};
constexpr Example examples[] = {
    {"A voice with more feedback and a slower sweep:", "phaser-render voice.wav phased.wav --feedback 0.9 --rate 0.5"},
    {"A preset, with a drier mix than its own:", "phaser-render voice.wav phased.wav --preset deep-jet --mix 0.3"},
    {"The built-in signal, and a picture of the result's spectrum:",
     "phaser-render --demo demo.wav --spectrogram demo.png"},
    {"Brought to full scale, with the effect's response drawn:",
     "phaser-render loop.flac out.flac --normalize --response response.png"},
    {"Two files into the folder phased, as Ogg Vorbis, sharing the cores:",
     "phaser-render voice.wav loop.flac --output-dir phased --type ogg"},
    {"From a decoder through a pipe:", "ffmpeg -i in.m4a -f au - | phaser-render - - --type flac > out.flac"},
};

void write_examples(std::ostream& page) {
  page << ".SH EXAMPLES\n";
  for (const Example& example : examples)
    page << ".PP\n" << roff(example.what) << "\n.RS\n.EX\n" << roff(example.command) << "\n.EE\n.RE\n";
}

constexpr const char* see_also =
    ".SH SEE ALSO\n"
    ".BR sox (1),\n"
    ".BR lv2apply (1)\n"
    ".PP\n"
    "The types, formats and promises in full, and how the render shares the cores:\n"
    "docs/phaser\\-render.md in the Phaser Filter sources.\n";

}  // namespace

std::string manual_page(const CLI::App& app) {
  std::ostringstream page;
  page << ".TH PHASER\\-RENDER 1 \"\" \"Phaser Filter " PHASER_VERSION "\" \"User Commands\"\n"
       << ".SH NAME\nphaser\\-render \\- run audio files through the Phaser Filter module\n";
  write_description(page, app.get_description());
  page << ".SH OPTIONS\n";
  for (const CLI::Option* option : app.get_options([](const CLI::Option* o) { return !o->nonpositional(); }))
    write_option(page, *option);
  for (const CLI::Option* option : app.get_options([](const CLI::Option* o) { return o->nonpositional(); }))
    write_option(page, *option);
  page << exit_status << files;
  write_examples(page);
  page << see_also;
  return page.str();
}
