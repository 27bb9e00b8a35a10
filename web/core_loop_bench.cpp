// The native side of the page's benchmark: one minute of 44.1 kHz stereo float
// samples through the phaser core's float block, as the page's export layer
// runs it, in blocks of 128 frames (a render quantum) and of 16384. Prints the median of five runs in ns per value, and a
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
#include "phaser/float_block.h"

namespace {

constexpr int rate = 44100;

// Two channels of float samples, as the page holds them.
struct Stereo {
  std::vector<float> left, right;
};

// The same noise the page's benchmark generates (a linear congruential
// sequence), its values taken left and right in turn.
Stereo noise(size_t frames) {
  Stereo out{std::vector<float>(frames), std::vector<float>(frames)};
  uint32_t seed = 1;
  for (size_t i = 0; i < 2 * frames; ++i) {
    seed = seed * 1103515245u + 12345u;
    (i & 1 ? out.right : out.left)[i >> 1] = static_cast<float>(0.5 * (seed / 2147483648.0 - 1.0));
  }
  return out;
}

// The page's checksum: every frame's bits, left then right.
uint32_t checksum(const Stereo& out) {
  uint32_t sum = 0;
  for (size_t f = 0; f < out.left.size(); ++f)
    for (const float v : {out.left[f], out.right[f]}) {
      uint32_t bits;
      std::memcpy(&bits, &v, 4);
      sum = sum * 31u + bits;
    }
  return sum;
}

double run(const Stereo& in, Stereo& out, int32_t block) {
  Phaser phaser;
  phaser_init(phaser, rate);
  std::vector<int32_t> merged(2 * static_cast<size_t>(block)), built(2 * static_cast<size_t>(block));
  const size_t frames = in.left.size();
  const auto start = std::chrono::steady_clock::now();
  for (size_t first = 0; first < frames; first += static_cast<size_t>(block)) {
    const size_t n = std::min<size_t>(static_cast<size_t>(block), frames - first);
    const float* const from[2] = {in.left.data() + first, in.right.data() + first};
    float* const to[2] = {out.left.data() + first, out.right.data() + first};
    phaser_run_float_block(phaser, rate, true, from, to, n, {merged.data(), built.data()});
  }
  const auto stop = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(stop - start).count() / static_cast<double>(2 * frames);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  if (!(seconds > 0.0 && seconds <= 3600.0)) {
    std::fprintf(stderr, "core_loop_bench: SECONDS must be above 0 and at most 3600\n");
    return 2;
  }
  const Stereo in = noise(static_cast<size_t>(seconds * rate));
  Stereo out{std::vector<float>(in.left.size()), std::vector<float>(in.left.size())};
  for (int32_t block : {128, 16384}) {
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) times.push_back(run(in, out, block));
    std::sort(times.begin(), times.end());
    std::printf("native core, %d-frame blocks: %.2f ns/value (median of 5), checksum %08x\n", block, times[2],
                checksum(out));
  }
  return 0;
}
