// Phasers run side by side: every lane equals, bit for bit, the same phaser run
// alone by the scalar core, whatever the number of lanes, the length of the
// call, the settings, the memories and the input (full-scale values that drive
// the chain past the range a result may add from included).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <random>
#include <vector>

#include "phaser/phaser_lanes.h"

namespace {

struct LaneCase {
  Phaser phaser;
  std::vector<int32_t> merged, dest;
};

// A phaser somewhere in its sweep, with memories it could have reached.
Phaser random_phaser(std::mt19937& rng, double rate) {
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  Phaser p;
  phaser_init(p, rate);
  for (const PhaserParamInfo& param : phaser_params)
    phaser_set_param(p, param.index, param.lower + unit(rng) * (param.upper - param.lower), rate);
  if (rng() % 4 == 0) phaser_set_param(p, PhaserParam::Feedback, 1.0f, rate);
  phaser_advance_sweep(p, rng() % 200000);
  for (AllpassStage& stage : p.stages) stage = {unit(rng) * 60000 - 30000, unit(rng) * 60000 - 30000};
  return p;
}

std::vector<int32_t> random_values(std::mt19937& rng, size_t count, bool full_scale) {
  std::vector<int32_t> values(count);
  for (int32_t& v : values) v = full_scale ? static_cast<int32_t>(rng()) : static_cast<int32_t>(rng() % 65536) - 32768;
  return values;
}

void expect_lanes_equal_alone(unsigned lanes, int32_t frames, bool stereo, std::mt19937& rng) {
  SCOPED_TRACE(std::to_string(lanes) + " lanes, " + std::to_string(frames) + (stereo ? " stereo frames" : " frames"));
  const size_t values = static_cast<size_t>(frames) * (stereo ? 2 : 1);
  std::vector<LaneCase> together(lanes);
  for (unsigned l = 0; l < lanes; ++l) {
    together[l].phaser = random_phaser(rng, l % 3 == 0 ? 44100 : 96000);
    together[l].merged = random_values(rng, values, l % 4 == 1);
    together[l].dest = random_values(rng, values, true);
  }
  std::vector<LaneCase> alone = together;
  std::vector<PhaserLane> call;
  for (LaneCase& c : together) call.push_back({&c.phaser, c.merged.data(), c.dest.data()});
  phaser_process_lanes(call.data(), lanes, frames, stereo);
  for (unsigned l = 0; l < lanes; ++l) {
    LaneCase& c = alone[l];
    phaser_process(c.phaser, c.merged.data(), c.dest.data(), static_cast<int32_t>(values), stereo);
    EXPECT_EQ(0, std::memcmp(&c.phaser, &together[l].phaser, sizeof(Phaser))) << "lane " << l << "'s state";
    EXPECT_EQ(c.dest, together[l].dest) << "lane " << l << "'s results";
  }
}

TEST(PhaserLanes, EveryLaneAsTheCoreRunsItAlone) {
  std::mt19937 rng(20261225);
  // Around the loop's blocks of 32 frames, and more lanes than one vector holds.
  for (unsigned lanes : {1u, 2u, 3u, 4u, 5u, 8u, 11u})
    for (int32_t frames : {1, 31, 32, 33, 100, 4096})
      for (bool stereo : {false, true}) expect_lanes_equal_alone(lanes, frames, stereo, rng);
}

TEST(PhaserLanes, BlownUpMemoriesStayEqual) {
  // Memories far beyond any signal, infinite or NaN: results of 2^63 and more,
  // infinities and NaNs add nothing, and each lane keeps its own.
  const float blown[] = {1e30f, -3e19f, INFINITY, NAN, 0.0f};
  const int32_t frames = 5000;
  std::vector<LaneCase> together(std::size(blown));
  for (size_t l = 0; l < together.size(); ++l) {
    LaneCase& c = together[l];
    phaser_init(c.phaser, 44100);
    phaser_set_param(c.phaser, PhaserParam::Feedback, 1.0f, 44100);
    for (AllpassStage& stage : c.phaser.stages) stage = {blown[l], blown[l]};
    c.merged.assign(frames * 2, INT32_MAX);
    c.dest.assign(frames * 2, 12345);
  }
  std::vector<LaneCase> alone = together;
  std::vector<PhaserLane> call;
  for (LaneCase& c : together) call.push_back({&c.phaser, c.merged.data(), c.dest.data()});
  phaser_process_lanes(call.data(), static_cast<unsigned>(call.size()), frames, true);
  for (size_t l = 0; l < alone.size(); ++l) {
    phaser_process(alone[l].phaser, alone[l].merged.data(), alone[l].dest.data(), frames * 2, true);
    EXPECT_EQ(0, std::memcmp(&alone[l].phaser, &together[l].phaser, sizeof(Phaser))) << "lane " << l;
    EXPECT_EQ(alone[l].dest, together[l].dest) << "lane " << l;
  }
  EXPECT_EQ(12345, alone[2].dest[0]) << "an infinite result was meant to add nothing";
}

TEST(PhaserLanes, WidthIsOneTheRoutinesTake) {
  const unsigned width = phaser_lane_width();
  EXPECT_TRUE(width == 2 || width == 4 || width == 8) << width;
}

}  // namespace
