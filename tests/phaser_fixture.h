// What the phaser voice tests share: a freshly loaded and started module per
// test, drivers at chosen rates, voices on them, and float bit patterns.
#pragma once
#include <gtest/gtest.h>

#include <bit>
#include <deque>
#include <optional>
#include <vector>

#include "qrx32/filter_host.h"

namespace phaser_testing {

// The fields the arithmetic writes: eight stage memories and six sweep values.
inline std::vector<uint32_t> arithmetic_state(const PhaserSampleState& v) {
  std::vector<uint32_t> words;
  for (const AllpassStage& stage : v.phaser.stages) {
    words.push_back(std::bit_cast<uint32_t>(stage.prev_in));
    words.push_back(std::bit_cast<uint32_t>(stage.prev_out));
  }
  for (float value : {v.phaser.sweep_pos, v.phaser.sweep_min, v.phaser.range_factor, v.phaser.sweep_max, v.phaser.sweep_factor, v.phaser.sweep_step})
    words.push_back(std::bit_cast<uint32_t>(value));
  return words;
}

// Every test loads the module afresh, so its module-wide state starts at zero.
class PhaserFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.emplace(PHASER_FILTER_PATH);
    ASSERT_EQ(flt().startup(), 0);
  }
  void TearDown() override {
    qrx::refuse_request(0);
    if (!host_) return;
    for (PhaserSampleState* voice : voices_) flt().close_sample(voice);
    for (FilterDriverState* driver : drivers_) flt().close_driver(driver);
    flt().shutdown();
    host_.reset();
  }

  const qrx::FilterEntries& flt() const { return host_->entries(); }

  FilterDriverState* open_driver(int32_t output_rate) {
    qrx::DigitalDriver& device = devices_.emplace_back();
    device.output_rate = output_rate;
    return drivers_.emplace_back(host_->open_driver(device));
  }
  PhaserSampleState* open_voice(FilterDriverState* driver, uintptr_t host_sample = 0) {
    return voices_.emplace_back(host_->open_voice(driver, host_sample));
  }
  PhaserSampleState* open_voice_at(int32_t output_rate = 44100) { return open_voice(open_driver(output_rate)); }

  // Writes a parameter through the preference entry; returns its previous pattern.
  intptr_t set(PhaserSampleState* voice, PhaserParam param, float value) {
    return flt().set_sample_preference(voice, static_cast<uint32_t>(param), &value);
  }
  uint32_t attribute(PhaserSampleState* voice, uint32_t index) {
    return static_cast<uint32_t>(flt().sample_attribute(voice, index));
  }

  std::optional<qrx::FilterHost> host_;
  std::deque<qrx::DigitalDriver> devices_;  // stable addresses: their addresses are the handles
  std::vector<FilterDriverState*> drivers_;
  std::vector<PhaserSampleState*> voices_;
};

}  // namespace phaser_testing
