// The native side of the page's benchmark: one minute of 44.1 kHz stereo float
// samples through the phaser core, mapped into the 32-bit domain and back
// exactly as the page's export layer does, in blocks of 128 frames (a render
// quantum) and of 16384. Prints the median of five runs in ns per value, and a
// checksum of the output bits that the page's run must match.
//   core_loop_bench [SECONDS]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "phaser/phaser_core.h"
#include "phaser/sample_domain.h"

namespace {

constexpr int rate = 44100;

// The same noise the page's benchmark generates (a linear congruential sequence).
std::vector<float> noise(size_t values) {
  std::vector<float> out(values);
  uint32_t seed = 1;
  for (float& v : out) {
    seed = seed * 1103515245u + 12345u;
    v = static_cast<float>(0.5 * (seed / 2147483648.0 - 1.0));
  }
  return out;
}

double run(const std::vector<float>& in, std::vector<float>& out, int32_t block) {
  Phaser phaser;
  phaser_init(phaser, rate);
  std::vector<int32_t> merged(2 * static_cast<size_t>(block)), built(2 * static_cast<size_t>(block));
  const size_t frames = in.size() / 2;
  const auto start = std::chrono::steady_clock::now();
  for (size_t first = 0; first < frames; first += static_cast<size_t>(block)) {
    const int32_t n = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(block), frames - first));
    const float* from = in.data() + 2 * first;
    build_values(from, merged.data(), 2 * static_cast<size_t>(n));
    std::fill(built.begin(), built.begin() + 2 * n, 0);
    phaser_process(phaser, merged.data(), built.data(), 2 * n, true);
    float* to = out.data() + 2 * first;
    float_samples(built.data(), to, 2 * static_cast<size_t>(n));
  }
  const auto stop = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(stop - start).count() / static_cast<double>(in.size());
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  if (!(seconds > 0.0 && seconds <= 3600.0)) {
    std::fprintf(stderr, "core_loop_bench: SECONDS must be above 0 and at most 3600\n");
    return 2;
  }
  const std::vector<float> in = noise(2 * static_cast<size_t>(seconds * rate));
  std::vector<float> out(in.size());
  for (int32_t block : {128, 16384}) {
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) times.push_back(run(in, out, block));
    std::sort(times.begin(), times.end());
    uint32_t sum = 0;
    for (float v : out) {
      uint32_t bits;
      std::memcpy(&bits, &v, 4);
      sum = sum * 31u + bits;
    }
    std::printf("native core, %d-frame blocks: %.2f ns/value (median of 5), checksum %08x\n", block, times[2], sum);
  }
  return 0;
}
