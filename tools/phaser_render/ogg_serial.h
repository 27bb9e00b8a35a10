// Ogg pages given one fixed stream serial number on their way to the output.
// libsndfile's Ogg writer picks the serial from the clock, so two renders of one
// input would differ in their bytes; a file holds one stream, so any serial does.
// Pages are held until whole (libsndfile writes a header and a body apart), then
// passed on with the serial set and the page's checksum computed again.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

class OggSerial {
 public:
  static constexpr uint32_t serial = 0x50485352;
  using Emit = std::function<void(const unsigned char* bytes, size_t size)>;
  explicit OggSerial(Emit emit) : emit_(std::move(emit)) {}
  void write(const void* bytes, size_t size);
  void flush();  // passes on what is held as it is: bytes that are not a whole page

 private:
  Emit emit_;
  std::vector<unsigned char> held_;
};
