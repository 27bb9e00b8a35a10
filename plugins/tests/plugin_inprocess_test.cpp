// The plug-ins in-process: LV2 through lilv (as hosts load it, from the
// generated Turtle files) and LADSPA through its entry, against the phaser core
// run over the whole signal in one call.
#include <gtest/gtest.h>
#include <lilv/lilv.h>
#include <lv2/port-groups/port-groups.h>
#include <lv2/port-props/port-props.h>
#include <lv2/presets/presets.h>
#include <lv2/units/units.h>
#include <lv2/urid/urid.h>

#include <cfenv>
#include <string>
#include <vector>

#include "phaser/phaser_presets.h"

#include "plugin_test_support.h"
#include "plugins/plugin_instance.h"

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

using namespace plugin_test;

namespace {

const PluginVariant& mono = plugin_variants[0];
const PluginVariant& stereo = plugin_variants[1];
const PluginVariant& dual_mono = plugin_variants[2];

bool two_channels(const PluginVariant& v) { return plugin_channels(v) == 2; }

// The bundle in the build tree, loaded into a world of its own with the
// installed LV2 specifications (for the plug-in classes).
class Lv2World {
 public:
  Lv2World() : world_(lilv_world_new()) {
    load_bundle(PHASER_LV2_SPEC_DIR "/core.lv2/");
    lilv_world_load_specifications(world_);
    lilv_world_load_plugin_classes(world_);
    load_bundle(PHASER_LV2_BUNDLE "/");
  }
  ~Lv2World() {
    for (LilvNode* node : nodes_) lilv_node_free(node);
    lilv_world_free(world_);
  }
  Lv2World(const Lv2World&) = delete;
  Lv2World& operator=(const Lv2World&) = delete;

  void load_bundle(const char* path) {
    LilvNode* bundle = lilv_new_file_uri(world_, nullptr, path);
    lilv_world_load_bundle(world_, bundle);
    lilv_node_free(bundle);
  }
  const LilvNode* uri(const char* text) { return nodes_.emplace_back(lilv_new_uri(world_, text)); }
  LilvWorld* get() { return world_; }
  const LilvPlugin* plugin(const PluginVariant& v) {
    return lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), uri(v.uri));
  }

 private:
  LilvWorld* world_;
  std::vector<LilvNode*> nodes_;
};

class Lv2HostedInstance : public Instance {
 public:
  explicit Lv2HostedInstance(LilvInstance* instance) : instance_(instance) {}
  ~Lv2HostedInstance() override { lilv_instance_free(instance_); }
  void connect(uint32_t port, void* data) override { lilv_instance_connect_port(instance_, port, data); }
  void activate() override { lilv_instance_activate(instance_); }
  void run(uint32_t frames) override { lilv_instance_run(instance_, frames); }

 private:
  LilvInstance* instance_;
};

class PluginTest : public ::testing::Test {
 protected:
  std::unique_ptr<Instance> lv2(const PluginVariant& v, double rate) {
    LilvInstance* instance = lilv_plugin_instantiate(world_.plugin(v), rate, nullptr);
    if (instance == nullptr) return nullptr;
    return std::make_unique<Lv2HostedInstance>(instance);
  }
  std::unique_ptr<Instance> ladspa(const PluginVariant& v, unsigned long rate) {
    const LADSPA_Descriptor* d = ladspa_descriptor_of(ladspa_library_, v);
    LADSPA_Handle h = d->instantiate(d, rate);
    if (h == nullptr) return nullptr;
    return std::make_unique<LadspaInstance>(d, h);
  }

  Lv2World world_;
  Library ladspa_library_{PHASER_LADSPA_LIBRARY};
};

std::string node_text(const LilvNode* node) { return node == nullptr ? "(none)" : lilv_node_as_string(node); }

// What a host reads from the Turtle files is the parameter table, bit for bit.
TEST_F(PluginTest, Lv2PortsAreTheParameterTable) {
  const std::pair<const char*, const char*> units[] = {
      {"fraction", LV2_UNITS__coef}, {"Hz", LV2_UNITS__hz}, {"octaves", LV2_UNITS__oct}};
  for (const PluginVariant& v : plugin_variants) {
    SCOPED_TRACE(v.uri);
    const LilvPlugin* plugin = world_.plugin(v);
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(node_text(lilv_plugin_class_get_uri(lilv_plugin_get_class(plugin))), LV2_CORE__PhaserPlugin);
    LilvNodes* required = lilv_plugin_get_required_features(plugin);
    EXPECT_EQ(lilv_nodes_size(required), 0u);
    lilv_nodes_free(required);
    LilvNodes* optional = lilv_plugin_get_optional_features(plugin);
    EXPECT_TRUE(lilv_nodes_contains(optional, world_.uri(LV2_CORE__hardRTCapable)));
    lilv_nodes_free(optional);

    ASSERT_EQ(lilv_plugin_get_num_ports(plugin), plugin_port_count(v));
    std::vector<float> lower(plugin_port_count(v)), upper(lower.size()), defaults(lower.size());
    lilv_plugin_get_port_ranges_float(plugin, lower.data(), upper.data(), defaults.data());
    for (const PhaserParamInfo& info : phaser_params) {
      const uint32_t index = static_cast<uint32_t>(info.index);
      SCOPED_TRACE(info.symbol);
      const LilvPort* port = lilv_plugin_get_port_by_index(plugin, index);
      EXPECT_TRUE(lilv_port_is_a(plugin, port, world_.uri(LV2_CORE__ControlPort)));
      EXPECT_TRUE(lilv_port_is_a(plugin, port, world_.uri(LV2_CORE__InputPort)));
      EXPECT_EQ(node_text(lilv_port_get_symbol(plugin, port)), info.symbol);
      LilvNode* name = lilv_port_get_name(plugin, port);
      EXPECT_EQ(node_text(name), plugin_port_name(info));
      EXPECT_EQ(std::string(info.name), "Phaser " + node_text(name)) << "the module's own names stay";
      lilv_node_free(name);
      EXPECT_TRUE(lilv_port_has_property(plugin, port, world_.uri(LV2_PORT_PROPS__causesArtifacts)));
      EXPECT_EQ(std::bit_cast<uint32_t>(defaults[index]), std::bit_cast<uint32_t>(info.default_value));
      EXPECT_EQ(std::bit_cast<uint32_t>(lower[index]), std::bit_cast<uint32_t>(info.lower));
      EXPECT_EQ(std::bit_cast<uint32_t>(upper[index]), std::bit_cast<uint32_t>(info.upper));
      LilvNode* unit = lilv_port_get(plugin, port, world_.uri(LV2_UNITS__unit));
      std::string want_unit = "(none)";
      for (const auto& [table_unit, lv2_unit] : units)
        if (table_unit == std::string(info.unit)) want_unit = lv2_unit;
      EXPECT_EQ(node_text(unit), want_unit);
      lilv_node_free(unit);
      EXPECT_EQ(lilv_port_has_property(plugin, port, world_.uri(LV2_PORT_PROPS__logarithmic)),
                plugin_param_logarithmic(info.index));
    }
    const AudioPortInfo* audio = plugin_audio_ports(v);
    for (uint32_t i = 0; i < 2 * plugin_channels(v); ++i) {
      const LilvPort* port = lilv_plugin_get_port_by_index(plugin, plugin_audio_port + i);
      EXPECT_EQ(node_text(lilv_port_get_symbol(plugin, port)), audio[i].symbol);
      EXPECT_TRUE(lilv_port_is_a(plugin, port, world_.uri(LV2_CORE__AudioPort)));
      EXPECT_TRUE(lilv_port_is_a(plugin, port, world_.uri(audio[i].output ? LV2_CORE__OutputPort : LV2_CORE__InputPort)));
      const char* channel = plugin_channels(v) == 1 ? LV2_PORT_GROUPS__center
                            : i % 2 == 0             ? LV2_PORT_GROUPS__left
                                                     : LV2_PORT_GROUPS__right;
      LilvNode* designation = lilv_port_get(plugin, port, world_.uri(LV2_CORE__designation));
      EXPECT_EQ(node_text(designation), channel);
      lilv_node_free(designation);
      LilvNode* group = lilv_port_get(plugin, port, world_.uri(LV2_PORT_GROUPS__group));
      LilvNode* main = lilv_world_get(world_.get(), lilv_plugin_get_uri(plugin),
                                      world_.uri(audio[i].output ? LV2_PORT_GROUPS__mainOutput : LV2_PORT_GROUPS__mainInput),
                                      nullptr);
      EXPECT_EQ(node_text(group), node_text(main));
      EXPECT_TRUE(lilv_world_ask(world_.get(), group, world_.uri(LILV_NS_RDF "type"),
                                 world_.uri(plugin_channels(v) == 2 ? LV2_PORT_GROUPS__StereoGroup
                                                                    : LV2_PORT_GROUPS__MonoGroup)));
      lilv_node_free(group);
      lilv_node_free(main);
    }
    // The LADSPA twin it replaces, and the licence.
    LilvNode* replaces = lilv_world_get(world_.get(), lilv_plugin_get_uri(plugin),
                                        world_.uri("http://purl.org/dc/terms/replaces"), nullptr);
    EXPECT_EQ(node_text(replaces), "urn:ladspa:" + std::to_string(v.ladspa_id));
    lilv_node_free(replaces);
    LilvNode* licence = lilv_world_get(world_.get(), lilv_plugin_get_uri(plugin),
                                       world_.uri("http://usefulinc.com/ns/doap#license"), nullptr);
    EXPECT_EQ(node_text(licence), plugin_licence_uri);
    lilv_node_free(licence);
  }
}

// URIDs for lilv's state API: each URI its index in a list, from 1.
class UridMap {
 public:
  LV2_URID_Map* get() { return &map_; }

 private:
  static LV2_URID map(LV2_URID_Map_Handle handle, const char* uri) {
    auto& uris = static_cast<UridMap*>(handle)->uris_;
    for (size_t i = 0; i < uris.size(); ++i)
      if (uris[i] == uri) return static_cast<LV2_URID>(i + 1);
    uris.emplace_back(uri);
    return static_cast<LV2_URID>(uris.size());
  }
  std::vector<std::string> uris_;
  LV2_URID_Map map_{this, map};
};

// Every preset of the table is there for every plug-in, under its name, and
// applied through lilv's state API it sets the controls to the table's values:
// the instance then gives what the core gives at those settings.
TEST_F(PluginTest, PresetsOfTheTableApplyThroughLilv) {
  UridMap urids;
  for (const PluginVariant& v : plugin_variants) {
    SCOPED_TRACE(v.uri);
    const LilvPlugin* plugin = world_.plugin(v);
    LilvNodes* related = lilv_plugin_get_related(plugin, world_.uri(LV2_PRESETS__Preset));
    EXPECT_EQ(lilv_nodes_size(related), phaser_preset_count);
    const std::vector<float> in = test_signal(4000, plugin_channels(v));
    size_t applied = 0;
    LILV_FOREACH(nodes, it, related) {
      const LilvNode* preset = lilv_nodes_get(related, it);
      lilv_world_load_resource(world_.get(), preset);
      LilvNode* label = lilv_world_get(world_.get(), preset, world_.uri(LILV_NS_RDFS "label"), nullptr);
      const PhaserPreset* table = nullptr;
      for (const PhaserPreset& p : phaser_presets)
        if (node_text(label) == p.name) table = &p;
      lilv_node_free(label);
      ASSERT_NE(table, nullptr) << node_text(preset);
      SCOPED_TRACE(table->name);
      LilvState* state = lilv_state_new_from_world(world_.get(), urids.get(), preset);
      ASSERT_NE(state, nullptr);
      Controls controls;
      std::fill(std::begin(controls), std::end(controls), -1.0f);  // every one must be set
      Runner runner(lv2(v, 44100), two_channels(v), controls);
      auto set_value = [](const char* symbol, void* user, const void* value, uint32_t, uint32_t) {
        for (const PhaserParamInfo& info : phaser_params)
          if (std::string(symbol) == info.symbol) static_cast<Runner*>(user)->control(info.index) = *static_cast<const float*>(value);
      };
      lilv_state_emit_port_values(state, set_value, &runner);
      lilv_state_free(state);
      for (const PhaserParamInfo& info : phaser_params)
        EXPECT_EQ(runner.control(info.index), table->values[static_cast<uint32_t>(info.index)]) << info.symbol;
      std::vector<float> out;
      runner.run(in, out, 4000, false);
      EXPECT_TRUE(same_bits(out, variant_reference(v, 44100, table->values, in)));
      ++applied;
    }
    lilv_nodes_free(related);
    EXPECT_EQ(applied, phaser_preset_count);
  }
}

// A rate at which the phaser cannot sweep is refused when the instance is made.
TEST_F(PluginTest, RatesThatCannotSweepAreRefusedAtInstantiation) {
  const double refused[] = {0.0, -0.0, -44100.0, std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (const PluginVariant& v : plugin_variants) {
    for (double rate : refused) EXPECT_EQ(lv2(v, rate), nullptr) << v.uri << " at " << rate;
    EXPECT_NE(lv2(v, 1.0), nullptr) << v.uri;
    EXPECT_EQ(ladspa(v, 0), nullptr) << v.ladspa_label;
    EXPECT_NE(ladspa(v, 1), nullptr) << v.ladspa_label;
  }
}

// Instances of both formats, run interleaved with one another in runs of many
// lengths, in place and not, each give what they give alone in one run, and
// that is what the core gives for the whole signal in one call.
TEST_F(PluginTest, InterleavedChunkedAndInPlaceRunsGiveTheCoreOutput) {
  struct Case {
    bool lv2_format;
    const PluginVariant& variant;
    double rate;
    float feedback, phaser_rate, range, base_freq, mix;
  };
  const Case cases[] = {
      {true, mono, 44100, 0.8f, 2.0f, 4.0f, 200.0f, 0.8f},  {true, stereo, 48000, 0.95f, 0.5f, 2.0f, 400.0f, 1.0f},
      {false, mono, 96000, 0.3f, 4.0f, 1.0f, 1000.0f, 0.5f}, {false, stereo, 22050, 0.8f, 2.0f, 4.0f, 200.0f, 0.8f},
      {true, stereo, 8000, 1.0f, 0.01f, 0.01f, 20000.0f, 0.0f},
      {true, dual_mono, 48000, 0.95f, 0.5f, 2.0f, 400.0f, 1.0f}, {false, dual_mono, 44100, 0.8f, 2.0f, 4.0f, 200.0f, 0.8f},
  };
  const uint32_t frames = 30000;
  // Run lengths about the instance's chunk, and well beyond it.
  const uint32_t lengths[] = {0, 1, plugin_chunk_frames - 1, plugin_chunk_frames, plugin_chunk_frames + 1, 63, 500,
                              4096, 2, 9000};

  struct Run {
    std::unique_ptr<Runner> interleaved, alone;
    std::vector<float> in, out_interleaved, out_alone, expected;
  };
  std::vector<Run> runs;
  for (const Case& c : cases) {
    Controls controls = {c.feedback, c.phaser_rate, c.range, c.base_freq, c.mix};
    auto make = [&] {
      return std::make_unique<Runner>(c.lv2_format ? lv2(c.variant, c.rate) : ladspa(c.variant, static_cast<unsigned long>(c.rate)),
                                      two_channels(c.variant), controls);
    };
    Run run{make(), make(), test_signal(frames, plugin_channels(c.variant)), {}, {}, {}};
    run.expected = variant_reference(c.variant, c.rate, controls, run.in);
    runs.push_back(std::move(run));
  }
  for (uint32_t step = 0; runs[0].interleaved->position() < frames; ++step) {
    const uint32_t left = frames - static_cast<uint32_t>(runs[0].interleaved->position());
    const uint32_t n = std::min(lengths[step % std::size(lengths)], left);
    for (Run& run : runs) run.interleaved->run(run.in, run.out_interleaved, n, step % 3 == 1);
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    Run& run = runs[i];
    run.alone->run(run.in, run.out_alone, frames, false);
    EXPECT_TRUE(same_bits(run.out_alone, run.expected)) << "case " << i << " alone";
    EXPECT_TRUE(same_bits(run.out_interleaved, run.expected)) << "case " << i << " interleaved";
  }
}

// A control takes effect at the start of the next run, as a preference write
// (sweep restarted at its bottom), and only when its clamped value differs from
// the parameter in force.
TEST_F(PluginTest, ControlChangesApplyAsPreferenceWritesWhenTheClampedValueChanges) {
  const double rate = 44100;
  struct Change {
    PhaserParam param;
    float value;
    bool writes;  // whether the module's parameter changes
  };
  const Change changes[] = {
      {PhaserParam::Rate, 3.0f, true},      {PhaserParam::Range, 7.0f, false},  // 4 already, the upper bound
      {PhaserParam::Range, 4.0f, false},    {PhaserParam::Mix, NAN, true},      // NaN: the lower bound, 0
      {PhaserParam::Mix, -1.0f, false},     {PhaserParam::BaseFreq, 5.0f, true},  // up to 20
      {PhaserParam::BaseFreq, 10.0f, false}, {PhaserParam::Feedback, 0.5f, true},
  };
  for (const PluginVariant& v : plugin_variants) {
    SCOPED_TRACE(v.uri);
    const uint32_t segment = 3000, channels = plugin_channels(v);
    const std::vector<float> in = test_signal(segment * (std::size(changes) + 1), channels);
    Controls controls;
    phaser_fill_defaults(controls);
    Runner runner(lv2(v, rate), two_channels(v), controls);
    Phaser chains[2];
    for (Phaser& phaser : chains) phaser_init(phaser, rate);
    std::vector<float> out, expected;
    for (size_t i = 0; i <= std::size(changes); ++i) {
      if (i > 0) {
        const Change& c = changes[i - 1];
        runner.control(c.param) = c.value;
        if (c.writes)
          for (Phaser& phaser : chains) phaser_set_param(phaser, c.param, c.value, rate);
      }
      runner.run(in, out, segment, false);
      const std::vector<float> part = variant_output(v, chains, in.data() + i * segment * channels, segment);
      expected.insert(expected.end(), part.begin(), part.end());
    }
    EXPECT_TRUE(same_bits(out, expected));
  }
}

// activate: the memories at zero and the sweep at its bottom again.
TEST_F(PluginTest, ActivateStartsAfresh) {
  const Controls controls = {0.9f, 3.0f, 3.0f, 300.0f, 0.7f};
  for (const PluginVariant& v : plugin_variants) {
    const std::vector<float> in = test_signal(5000, plugin_channels(v));
    const std::vector<float> expected = variant_reference(v, 44100, controls, in);
    for (bool lv2_format : {true, false}) {
      SCOPED_TRACE(std::string(v.uri) + (lv2_format ? " LV2" : " LADSPA"));
      Runner runner(lv2_format ? lv2(v, 44100) : ladspa(v, 44100), two_channels(v), controls);
      std::vector<float> out;
      runner.run(in, out, 3333, false);
      runner.activate();
      runner.rewind();
      runner.run(in, out, 5000, false);
      EXPECT_TRUE(same_bits(out, expected));
    }
  }
}

// A chain that blew up is cleared at the start of the next run, so that sound
// comes back within one block; no output is ever anything but a finite number.
// Here at 1 frame a second, where the sweep leaps across the band from frame to
// frame and feedback 1 on loud noise runs away within a few hundred frames: the
// core alone, as the module runs it, falls silent for good.
TEST_F(PluginTest, ABlownUpChainSoundsAgainWithinABlock) {
  const double rate = 1;
  const Controls controls = {1.0f, 2.0f, 4.0f, 20.0f, 0.5f};
  const uint32_t block = 256, blocks = 40;
  for (const PluginVariant& v : plugin_variants) {
    SCOPED_TRACE(v.uri);
    const uint32_t channels = plugin_channels(v);
    const size_t block_values = static_cast<size_t>(block) * channels;
    std::vector<float> in(block_values * blocks), out;
    uint64_t state = 7;
    for (float& x : in) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      x = static_cast<float>(1.5 * (static_cast<double>(state >> 11) * 0x1p-52 - 1.0));
    }
    const std::vector<float> unrecovered = variant_reference(v, rate, controls, in);
    EXPECT_TRUE(std::all_of(unrecovered.end() - 10 * block_values, unrecovered.end(), [](float x) { return x == 0; }))
        << "the chain never died: the test shows nothing";
    Runner runner(lv2(v, rate), two_channels(v), controls);
    for (uint32_t b = 0; b < blocks; ++b) {
      runner.run(in, out, block, false);
      const auto first = out.begin() + static_cast<ptrdiff_t>(b * block_values);
      ASSERT_TRUE(std::all_of(first, first + static_cast<ptrdiff_t>(block_values), [](float x) { return std::isfinite(x); }));
      EXPECT_TRUE(std::any_of(first, first + 8 * channels, [](float x) { return x != 0; })) << "silent at block " << b;
    }
    // The LADSPA instance, the same code, counts the chains it cleared: some
    // in every block here, each chain at most once a block.
    const LADSPA_Descriptor* d = ladspa_descriptor_of(ladspa_library_, v);
    auto* instance = new LadspaInstance(d, d->instantiate(d, 1));
    Runner counted(std::unique_ptr<Instance>(instance), two_channels(v), controls);
    std::vector<float> counted_out;
    for (uint32_t b = 0; b < blocks; ++b) counted.run(in, counted_out, block, false);
    EXPECT_TRUE(same_bits(counted_out, out));
    const uint64_t recoveries = static_cast<const PhaserPlugin*>(instance->handle())->recoveries;
    const uint32_t chains = v.channels == PluginChannels::DualMono ? 2 : 1;
    EXPECT_GE(recoveries, blocks / 2);
    EXPECT_LE(recoveries, uint64_t{blocks} * chains);
  }
}

// Hosts often run audio with flush-to-zero, denormals-are-zero or another
// rounding mode: the plug-in still gives the module's bits, and gives the host
// its own floating-point environment back.
TEST_F(PluginTest, TheHostsFloatingPointEnvironmentChangesNoBit) {
#if defined(__SSE2__)
  const Controls controls = {0.99f, 2.0f, 4.0f, 200.0f, 0.8f};
  const std::vector<float> in = test_signal(20000, 2);  // its last third is silence: subnormal memories
  const std::vector<float> expected = variant_reference(stereo, 44100, controls, in);
  Runner runner(lv2(stereo, 44100), true, controls);
  std::vector<float> out;
  const unsigned host_csr = 0x1F80 | 0x8000 /* flush to zero */ | 0x0040 /* denormals are zero */ |
                            0x6000 /* round toward zero */;
  const unsigned saved = _mm_getcsr();
  _mm_setcsr(host_csr);
  const std::vector<float> core_in_host_environment = variant_reference(stereo, 44100, controls, in);
  const unsigned before = _mm_getcsr();
  runner.run(in, out, 20000, false);
  const unsigned after = _mm_getcsr();
  _mm_setcsr(saved);
  EXPECT_FALSE(same_bits(core_in_host_environment, expected)) << "the environment should matter to the core";
  EXPECT_TRUE(same_bits(out, expected));
  EXPECT_EQ(before & ~0x3Fu, host_csr);
  EXPECT_EQ(after, before);
#else
  GTEST_SKIP() << "the SSE control word is what this test sets";
#endif
}

}  // namespace
