// One mixing pass of a phaser voice.
#pragma once
#include <cstdint>

#include "phaser/phaser_state.h"

// The DSP core: runs `count` merged values through the voice's swept four-stage
// all-pass chain with feedback and adds each rounded result into `dest` with
// 32-bit wrap-around. In stereo both values of a pair share one chain, one
// coefficient and one sweep step; an odd trailing value is a frame of its own.
void phaser_process(PhaserSampleState& voice, const int32_t* merged, int32_t* dest, int32_t count,
                    bool stereo);

// The pass entry: has the host merge the voice into the scratch buffer, filters
// what it produced into the build buffer span and advances the span's cursor.
// Never fails; returns 0.
int32_t QRX_CALL FLTSMP_sample_process(PhaserSampleState* voice, uintptr_t word2, uintptr_t word3,
                                       uintptr_t word4, int32_t** dest_cursor, const void* dest_end,
                                       uintptr_t word7, uintptr_t word8, uintptr_t word9,
                                       uintptr_t word10, uintptr_t word11, uintptr_t word12,
                                       HostMixerStage* mixer_stage, uint32_t mixing_flags);
