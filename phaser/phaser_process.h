// The mixing-pass entry of a phaser voice: the host's merge into the module's
// scratch buffer, then the core's processing into the build buffer.
#pragma once
#include <cstdint>

#include "phaser/phaser_state.h"

// Host: the sample services' process row, once per voice per mixing pass, one
// pass at a time. Has the host merge the voice into the scratch buffer, runs
// what it produced through the phaser into the build buffer span and advances
// the span's cursor. Never fails and never allocates; returns 0.
int32_t QRX_CALL FLTSMP_sample_process(PhaserSampleState* voice, uintptr_t word2, uintptr_t word3,
                                       uintptr_t word4, int32_t** dest_cursor, const void* dest_end,
                                       uintptr_t word7, uintptr_t word8, uintptr_t word9,
                                       uintptr_t word10, uintptr_t word11, uintptr_t word12,
                                       HostMixerStage* mixer_stage, uint32_t mixing_flags);
