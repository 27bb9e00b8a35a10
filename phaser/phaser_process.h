// The mixing pass of a phaser voice, FLTSMP_sample_process (declared with the other
// entries in frame/filter_interface.h): the host's merge into the module's scratch
// buffer, then the core's processing of what it produced into the build buffer.
#pragma once
#include <cstdint>

#include "frame/filter_interface.h"
#include "phaser/phaser_state.h"
