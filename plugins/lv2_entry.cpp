// The LV2 plug-ins: the three variants of plugin_layout.h over one instance type.
// Their ports and properties are described by the Turtle files that
// phaser-ttl writes from the same tables.
#include <lv2/core/lv2.h>

#include "plugins/plugin_instance.h"
#include "plugins/plugin_layout.h"

namespace {

PhaserPlugin& instance(LV2_Handle handle) { return *static_cast<PhaserPlugin*>(handle); }

// Host, outside the audio thread: a new instance at `rate`; null for a rate that
// is not finite and positive, or when memory runs out. Needs no feature.
LV2_Handle instantiate(const LV2_Descriptor* descriptor, double rate, const char*, const LV2_Feature* const*);

// Host, any thread, also between runs: remembers where a port's buffer is; reads
// nothing from it. Allocates nothing.
void connect_port(LV2_Handle handle, uint32_t port, void* data) { phaser_plugin_connect(instance(handle), port, data); }

// Host, before the first run and after any pause: memories to zero, sweep at its bottom.
void activate(LV2_Handle handle) { phaser_plugin_activate(instance(handle)); }

// Host's audio thread: `frames` frames through the phaser, in place or not. Takes
// control changes first; never allocates, locks or calls the system.
void run(LV2_Handle handle, uint32_t frames) { phaser_plugin_run(instance(handle), frames); }

// Host, outside the audio thread, once: frees the instance's one block.
void cleanup(LV2_Handle handle) { phaser_plugin_destroy(static_cast<PhaserPlugin*>(handle)); }

// Host, any time: the plug-ins offer no extension.
const void* extension_data(const char*) { return nullptr; }

const LV2_Descriptor descriptors[] = {
    {plugin_variants[0].uri, instantiate, connect_port, activate, run, nullptr, cleanup, extension_data},
    {plugin_variants[1].uri, instantiate, connect_port, activate, run, nullptr, cleanup, extension_data},
    {plugin_variants[2].uri, instantiate, connect_port, activate, run, nullptr, cleanup, extension_data},
};
static_assert(sizeof descriptors / sizeof descriptors[0] == plugin_variant_count);

LV2_Handle instantiate(const LV2_Descriptor* descriptor, double rate, const char*, const LV2_Feature* const*) {
  return phaser_plugin_create(rate, plugin_variants[descriptor - descriptors].channels);
}

}  // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
  return index < plugin_variant_count ? &descriptors[index] : nullptr;
}
