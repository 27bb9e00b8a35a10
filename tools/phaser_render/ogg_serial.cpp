#include "ogg_serial.h"

#include <array>

namespace {

constexpr size_t header_bytes = 27;  // "OggS" up to the segment count

// The checksum of an Ogg page: CRC-32 with polynomial 0x04C11DB7, not reflected, from 0.
uint32_t page_checksum(const unsigned char* page, size_t size) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i << 24;
      for (int b = 0; b < 8; ++b) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
      t[i] = r;
    }
    return t;
  }();
  uint32_t crc = 0;
  for (size_t i = 0; i < size; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ page[i]) & 0xFF];
  return crc;
}

void put_le32(unsigned char* at, uint32_t value) {
  for (int b = 0; b < 4; ++b) at[b] = static_cast<unsigned char>(value >> (8 * b));
}

// The size of the whole page that `held` begins with, or 0 while it is not all there.
size_t whole_page(const std::vector<unsigned char>& held) {
  if (held.size() < header_bytes) return 0;
  const size_t segments = held[26];
  if (held.size() < header_bytes + segments) return 0;
  size_t size = header_bytes + segments;
  for (size_t i = 0; i < segments; ++i) size += held[header_bytes + i];
  return held.size() >= size ? size : 0;
}

bool is_page(const std::vector<unsigned char>& held) {
  return held[0] == 'O' && held[1] == 'g' && held[2] == 'g' && held[3] == 'S';
}

}  // namespace

void OggSerial::write(const void* bytes, size_t size) {
  const auto* from = static_cast<const unsigned char*>(bytes);
  held_.insert(held_.end(), from, from + size);
  for (size_t page; (page = whole_page(held_)) != 0;) {
    if (!is_page(held_)) return flush();  // not Ogg after all: passed on untouched
    put_le32(held_.data() + 14, serial);
    put_le32(held_.data() + 22, 0);
    put_le32(held_.data() + 22, page_checksum(held_.data(), page));
    emit_(held_.data(), page);
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(page));
  }
}

void OggSerial::flush() {
  if (!held_.empty()) emit_(held_.data(), held_.size());
  held_.clear();
}
