// Where code compiled for wider vectors than the target's baseline (AVX, AVX2,
// AVX-512), and called only once the processor is known to have them, may run:
// 64-bit x86 outside Windows, whose stack is aligned for them. Elsewhere such
// code is left out and the baseline's runs.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
#define PHASER_WIDE_VECTORS 1
#endif
