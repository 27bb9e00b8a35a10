// One running plug-in instance, whatever the plug-in format: the phaser, its
// output rate, the host's port buffers and the instance's own scratch, all in
// one block allocated when the instance is made. Nothing here allocates, locks
// or calls the system after that, so a host may run each instance on a thread
// of its own.
#pragma once
#include <cstddef>
#include <cstdint>

#include "phaser/phaser_core.h"
#include "plugins/plugin_layout.h"

// Frames run through the core at a time; the instance's buffers hold this many
// (4 KiB in all). Longer runs go through in chunks of this size.
inline constexpr uint32_t plugin_chunk_frames = 256;

struct PhaserPlugin {
  Phaser chains[2];    // the one chain at 0; in dual mono left at 0 and right at 1
  double output_rate;  // finite and positive
  PluginChannels channels;
  const float* controls[phaser_param_count];  // by parameter index
  const float* inputs[2];                     // left (or the one channel), right
  float* outputs[2];
  int32_t merged[2 * plugin_chunk_frames];  // the chunk's input values, interleaved
  int32_t dest[2 * plugin_chunk_frames];    // what the core adds its results into
  uint64_t recoveries;                      // blown-up chains cleared at the start of a chunk
};

// A new instance at its defaults, or nullptr when the rate is not finite and
// positive (a phaser cannot sweep there) or memory runs out.
PhaserPlugin* phaser_plugin_create(double output_rate, PluginChannels channels);
void phaser_plugin_destroy(PhaserPlugin* plugin);

// Connects port `port` (numbered as in plugin_layout.h) to the host's buffer;
// false for a port the instance does not have.
bool phaser_plugin_connect(PhaserPlugin& plugin, uint32_t port, void* data);

// The stage memories back to zero and the sweep restarted at its bottom.
void phaser_plugin_activate(PhaserPlugin& plugin);

// Applies every control whose value, once clamped, differs from the parameter in
// force (as a preference write: the sweep restarts at its bottom; in dual mono
// on both chains alike), then runs
// `frames` frames from the inputs to the outputs, a chunk at a time through the
// core's float block (which clears a chain that blew up at the next chunk).
// Inputs and outputs may be the same buffers. Works in the default floating-point environment whatever the
// calling thread has set, and restores the thread's own afterwards.
void phaser_plugin_run(PhaserPlugin& plugin, size_t frames);
