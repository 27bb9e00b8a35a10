// The stand-in host library: the broker, the filter module loader, the
// locked-memory allocator, digital output drivers and the mixer, with the
// controls that tools and tests use to drive and observe them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "frame/filter_interface.h"
#include "host/qrx32.h"

#if defined(QRX_BUILDING_HOST) && defined(_WIN32)
#  define QRX_HOST_API __declspec(dllexport)
#elif defined(_WIN32)
#  define QRX_HOST_API __declspec(dllimport)
#else
#  define QRX_HOST_API __attribute__((visibility("default")))
#endif

namespace qrx {

// Any failure of the host side: the message says what and, where it applies, which file.
struct HostError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---- Broker ---------------------------------------------------------------

// A row as the broker keeps it: its own copy of the name.
struct Row {
  EntryKind kind;
  std::string name;
  intptr_t token;
  ValueKind value_kind;
};

struct Interface {
  intptr_t provider;
  std::string name;
  std::vector<Row> rows;
};

// One call a provider made of the broker, as the broker saw it.
struct BrokerCall {
  enum class Op { ProviderHandle, Register, Unregister };
  Op op;
  intptr_t provider;        // the handle passed (or, for ProviderHandle, answered)
  uintptr_t name_address;   // the name argument as given
  std::string name;         // its text, when not null
  int32_t row_count;
  uintptr_t rows_address;
  std::vector<Row> rows;    // the rows as read during the call
};

QRX_HOST_API const std::vector<BrokerCall>& broker_calls();
QRX_HOST_API void clear_broker_calls();
// Makes every registration report failure (and keep nothing) while set.
QRX_HOST_API void set_registration_refused(bool refused);

// A fresh provider handle, answered by NUV_provider_library_handle until the next.
QRX_HOST_API intptr_t begin_provider();
QRX_HOST_API const Interface* find_interface(intptr_t provider, std::string_view name);
QRX_HOST_API const Row* find_row(const Interface& table, std::string_view name, EntryKind kind);
QRX_HOST_API size_t interface_count(intptr_t provider);

// ---- Loader ----------------------------------------------------------------

// A filter module file loaded into this process; unloading it withdraws its tables.
class QRX_HOST_API ModuleFile {
 public:
  explicit ModuleFile(const std::string& path);  // throws HostError naming the file
  ~ModuleFile();
  ModuleFile(const ModuleFile&) = delete;
  ModuleFile& operator=(const ModuleFile&) = delete;

  intptr_t provider() const { return provider_; }
  const std::string& path() const { return path_; }
  // The interface the module registered under that name; throws if it has none.
  const Interface& table(std::string_view name) const;
  // The routine of a Function row; throws if the row is missing.
  intptr_t routine(std::string_view interface_name, std::string_view entry_name) const;

 private:
  std::string path_;
  void* library_ = nullptr;
  intptr_t provider_ = 0;
};

// ---- Locked-memory allocator -----------------------------------------------

struct MemoryStats {
  size_t live_blocks;
  size_t live_bytes;
  size_t requests;   // every ZEK_mem_alloc_lock call
  size_t refusals;   // requests answered with null
  size_t bad_frees;  // frees of blocks this allocator did not hand out
};

QRX_HOST_API MemoryStats memory_stats();
// Sizes of the requests since the last clear, in order, refused ones included.
QRX_HOST_API const std::vector<uint32_t>& memory_requests();
QRX_HOST_API void clear_memory_requests();
// Refuses the nth request from now (1 = the next one); 0 cancels.
QRX_HOST_API void refuse_request(size_t nth);
// Refuses every request while set.
QRX_HOST_API void refuse_all_requests(bool refuse);
// Whether `block` is a live block of this allocator.
QRX_HOST_API bool is_live_block(const void* block);

// ---- Digital output drivers ------------------------------------------------

// A driver whose configuration the caller sets; its address is its handle.
struct DigitalDriver {
  int32_t output_rate = 44100;  // samples per second
  int32_t format_flags = 0;     // bit 0: stereo output
  bool reports_rate = true;     // false: the configuration query writes nothing
  uintptr_t handle() { return reinterpret_cast<uintptr_t>(this); }
};

// ---- Mixer ------------------------------------------------------------------

enum class SampleFormat : uint32_t { Pcm16 = 0, Pcm32 = 1, Float32 = 2 };

// A voice's source as the mixer reads it: interleaved frames of one or two channels.
struct MixSource {
  const void* data;
  SampleFormat format;
  uint32_t channels;  // 1 or 2
  size_t frames;      // frames in `data`
  size_t position;    // next frame to mix; the mixer advances it
};

// Volume 65536 mixes values unscaled.
inline constexpr int32_t unity_volume = 65536;
// Scale of float sources: 1.0 mixes as this build-buffer value.
inline constexpr double float_source_scale = 32768.0;

// The host's merge. Its words: word1 the MixSource*, word2 the left volume,
// word3 the right volume; words 6 to 10 are reserved and ignored. It adds the
// source's frames, volume-scaled, into the span from *dest_cursor with 32-bit
// wrap-around, whole pairs in stereo, and stops at the end of the source or of
// the span, whichever comes first. Mono sources go to both sides of a stereo
// span; a stereo source into a mono span mixes the mean of its two sides.
extern "C" QRX_HOST_API int32_t QRX_CALL qrx_merge(uintptr_t source, uintptr_t left_volume,
                                                   uintptr_t right_volume, int32_t** dest_cursor,
                                                   const void* dest_end, uintptr_t, uintptr_t,
                                                   uintptr_t, uintptr_t, uintptr_t,
                                                   uint32_t mixing_flags, int32_t mmx_available);

// The host's mixer stage, with qrx_merge in its merge slot.
QRX_HOST_API HostMixerStage* mixer_stage();

}  // namespace qrx
