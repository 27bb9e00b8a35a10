/*
 * Mixes one stretch of a voice in two steps, with the scratch buffer between them. The host's
 * merge stage fills that buffer, then its values go through the voice's phaser, or past it at an
 * unusable rate, and are added into the build buffer. The caller's cursor ends just after the last
 * value added.
 */
#include "phaser/phaser_process.h"

#include <cstring>

namespace {

// The span's length in bytes, limited to what the scratch buffer holds; a
// reversed span is empty.
uint32_t span_bytes(const int32_t* start, const void* end) {
  const intptr_t bytes = static_cast<const char*>(end) - reinterpret_cast<const char*>(start);
  if (bytes <= 0) return 0;
  // A longer span is served only in part: the caller's cursor then stops short of dest_end.
  return bytes > static_cast<intptr_t>(scratch_buffer_bytes) ? scratch_buffer_bytes : static_cast<uint32_t>(bytes);
}

}  // namespace

int32_t QRX_CALL FLTSMP_sample_process(PhaserSampleState* voice, uintptr_t word2, uintptr_t word3,
                                       uintptr_t word4, int32_t** dest_cursor, const void* dest_end,
                                       uintptr_t word7, uintptr_t word8, uintptr_t word9,
                                       uintptr_t word10, uintptr_t word11, uintptr_t,
                                       HostMixerStage* mixer_stage, uint32_t mixing_flags) {
  int32_t* const dest = *dest_cursor;
  const uint32_t bytes = span_bytes(dest, dest_end);
  // Clears what an earlier call left in the span offered to the merge.
  std::memset(scratch_buffer, 0, bytes);
  char* const scratch_start = reinterpret_cast<char*>(scratch_buffer);
  int32_t* scratch_cursor = scratch_buffer;
  const int32_t mmx = ZEK_MMX_available();
  mixer_stage->merge(word2, word3, word4, &scratch_cursor, scratch_start + bytes, word7, word8, word9,
                     word10, word11, mixing_flags, mmx);

  // A merge that strays outside the span it was given yields nothing beyond it.
  const intptr_t produced = reinterpret_cast<char*>(scratch_cursor) - scratch_start;
  const int32_t limit = static_cast<int32_t>(bytes / 4);
  // The distance the merge moved its cursor gives the count, in whole values: 10 bytes make 2, and
  // a cursor moved backwards makes 0.
  const int32_t count = produced <= 0 ? 0 : produced / 4 > limit ? limit : static_cast<int32_t>(produced / 4);

  if (phaser_rate_usable(voice->driver->output_rate))
    phaser_process(voice->phaser, scratch_buffer, dest, count, (mixing_flags & mixing_flag_stereo) != 0);
  else
    phaser_pass_dry(scratch_buffer, dest, count);
  *dest_cursor = dest + count;
  return 0;
}
