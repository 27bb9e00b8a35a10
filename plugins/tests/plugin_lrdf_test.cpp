// The LADSPA library's LRDF metadata read by Debian's liblrdf, as hosts read it:
// each plug-in an instance of the class labelled "Phasers" in the LADSPA
// taxonomy (where Ardour files it), its control ports by symbol, and its
// default setting the parameter table's defaults, bit for bit, and its presets
// the preset table's, by name and value.
#include <gtest/gtest.h>
#include <lrdf.h>

#include <map>
#include <string>
#include <vector>

#include "phaser/phaser_presets.h"
#include "plugins/plugin_layout.h"

namespace {

const std::string ladspa_base = "http://ladspa.org/ontology#";

class LrdfTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lrdf_init();
    const std::string taxonomy = "file://" PHASER_LADSPA_TAXONOMY, ours = "file://" PHASER_LADSPA_RDF;
    ASSERT_EQ(lrdf_read_file(taxonomy.c_str()), 0);
    ASSERT_EQ(lrdf_read_file(ours.c_str()), 0);
  }
  static void TearDownTestSuite() { lrdf_cleanup(); }

  // The object of the one statement SUBJECT PREDICATE ?, or "" if there is none.
  static std::string object_of(const std::string& subject, const char* predicate) {
    lrdf_statement pattern{};
    pattern.subject = const_cast<char*>(subject.c_str());
    pattern.predicate = const_cast<char*>(predicate);
    lrdf_statement* match = lrdf_one_match(&pattern);
    return match != nullptr && match->object != nullptr ? match->object : "";
  }
};

TEST_F(LrdfTest, EachPluginIsAPhaserWithTheTablesPortsAndDefaults) {
  for (const PluginVariant& v : plugin_variants) {
    SCOPED_TRACE(v.name);
    const std::string uri = ladspa_base + std::to_string(v.ladspa_id);
    const std::string type = object_of(uri, "http://www.w3.org/1999/02/22-rdf-syntax-ns#type");
    EXPECT_EQ(type, ladspa_base + "PhaserPlugin");
    EXPECT_EQ(object_of(type, (ladspa_base + "hasLabel").c_str()), "Phasers");
    EXPECT_EQ(object_of(uri, "http://purl.org/dc/elements/1.1/title"), v.name);

    // The setting's URI belongs to liblrdf's store: not freed here.
    const char* setting = lrdf_get_default_uri(v.ladspa_id);
    ASSERT_NE(setting, nullptr);
    lrdf_defaults* defaults = lrdf_get_setting_values(setting);
    ASSERT_NE(defaults, nullptr);
    ASSERT_EQ(defaults->count, phaser_param_count);
    for (unsigned i = 0; i < defaults->count; ++i) {
      const lrdf_portvalue& value = defaults->items[i];
      ASSERT_LT(value.pid, phaser_param_count);
      const PhaserParamInfo& info = phaser_param_info(static_cast<PhaserParam>(value.pid));
      EXPECT_STREQ(value.label, info.symbol);
      EXPECT_EQ(value.value, info.default_value) << info.symbol;
    }
    lrdf_free_setting_values(defaults);
  }
}

// A setting's values by parameter index, as liblrdf reads them.
std::vector<float> values_of(const char* setting) {
  std::vector<float> values(phaser_param_count, -1.0f);
  lrdf_defaults* read = lrdf_get_setting_values(setting);
  if (read == nullptr) return {};
  for (unsigned i = 0; i < read->count; ++i)
    if (read->items[i].pid < phaser_param_count) values[read->items[i].pid] = read->items[i].value;
  lrdf_free_setting_values(read);
  return values;
}

TEST_F(LrdfTest, EachPluginHasThePresetsOfTheTableByName) {
  std::map<std::string, std::vector<float>> expected;
  for (const PhaserPreset& preset : phaser_presets)
    expected[preset.name] = std::vector<float>(preset.values, preset.values + phaser_param_count);
  for (const PluginVariant& v : plugin_variants) {
    SCOPED_TRACE(v.name);
    std::map<std::string, std::vector<float>> found;
    lrdf_uris* settings = lrdf_get_setting_uris(v.ladspa_id);
    ASSERT_NE(settings, nullptr);
    for (unsigned i = 0; i < settings->count; ++i) {
      const char* label = lrdf_get_label(settings->items[i]);
      if (label != nullptr) found[label] = values_of(settings->items[i]);
    }
    lrdf_free_uris(settings);
    EXPECT_EQ(found, expected);
  }
}

}  // namespace
