// What the build's metadata generators (phaser-ttl, phaser-lrdf) share: numbers
// written so that they read back as the same float, and files written whole
// or not at all.
#pragma once
#include <charconv>
#include <cstdio>
#include <string>

// The shortest decimal that reads back as the same float, with a decimal point
// so that Turtle takes it as a decimal number.
inline std::string shortest_decimal(float value) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  std::string s(text, result.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// Writes under a temporary name and renames, so that no half-written file stays;
// says what failed, after the program's name, and returns false.
inline bool write_whole_file(const char* program, const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp";
  std::FILE* f = std::fopen(temp.c_str(), "w");
  if (f == nullptr) {
    std::fprintf(stderr, "%s: cannot write '%s'\n", program, temp.c_str());
    return false;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !written || std::rename(temp.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "%s: cannot write '%s'\n", program, path.c_str());
    std::remove(temp.c_str());
    return false;
  }
  return true;
}
