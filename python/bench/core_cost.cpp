// The core's own cost, for the Python package's benchmark to set its figures
// against: one serial phaser_process pass over stereo values already in the
// 32-bit domain, in memory, at the default settings. Prints the median seconds.
// Usage: python_core_cost FRAMES [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "phaser/phaser_core.h"
#include "phaser/sample_domain.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: python_core_cost FRAMES [RUNS]\n");
    return 2;
  }
  const size_t frames = std::strtoull(argv[1], nullptr, 10);
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  std::mt19937 random(1);
  std::normal_distribution<double> noise(0.0, 0.2);
  std::vector<int32_t> values(frames * 2), results(frames * 2);
  for (int32_t& value : values) value = build_value(noise(random));
  std::vector<double> seconds;
  for (int run = 0; run < runs; ++run) {
    Phaser phaser;
    phaser_init(phaser, 44100.0);
    const auto start = std::chrono::steady_clock::now();
    std::fill(results.begin(), results.end(), 0);
    phaser_process(phaser, values.data(), results.data(), static_cast<int32_t>(values.size()), true);
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("%.6f\n", seconds[seconds.size() / 2]);
  return 0;
}
