#include "response_measure.h"

#include <cmath>
#include <cstdio>

namespace {

// Long enough for 1 Hz resolution at 65536 Hz, and for the ringing at feedback
// near 1 to die down at all but the sharpest resonances.
constexpr size_t response_length = 65536;
// Small beside the build buffer's range, so that the resonances of feedback 1
// cannot wrap it; large beside the rounding of each value to an integer.
constexpr int32_t impulse_value = 1 << 16;

constexpr const char* sweep_points[] = {"bottom", "middle", "top"};

}  // namespace

std::vector<double> frozen_impulse_responses(const Phaser& in_force, size_t length) {
  const float positions[] = {
      in_force.sweep_min, static_cast<float>(std::sqrt(static_cast<double>(in_force.sweep_min) * in_force.sweep_max)),
      in_force.sweep_max};
  std::vector<int32_t> impulse(length, 0), out(length);
  impulse[0] = impulse_value;
  std::vector<double> responses;
  for (const float position : positions) {
    Phaser phaser = in_force;
    phaser_clear_memories(phaser);
    phaser_hold_sweep(phaser, position);
    std::fill(out.begin(), out.end(), 0);
    phaser_process(phaser, impulse.data(), out.data(), static_cast<int32_t>(length), false);
    for (const int32_t value : out) responses.push_back(static_cast<double>(value) / impulse_value);
  }
  return responses;
}

std::string draw_response(const DrawingPlugin& plugin, const Phaser& in_force, int rate, const PictureLabels& labels,
                          const TempOutput& out) {
  if (!phaser_rate_usable(rate)) throw ToolError("cannot draw the response at " + std::to_string(rate) + " Hz");
  const std::vector<double> responses = frozen_impulse_responses(in_force, response_length);
  auto draw = plugin.entry<decltype(&phaser_render_response)>("phaser_render_response");
  constexpr size_t count = std::size(sweep_points), most_notches = 16;
  double notches[count * most_notches];
  size_t notch_counts[count];
  char error[256] = "";
  if (draw(responses.data(), count, response_length, rate, sweep_points, labels.title.c_str(), labels.subtitle.c_str(),
           out.path().c_str(), notches, most_notches, notch_counts, error, sizeof error) != 0)
    throw ToolError("cannot write '" + out.target() + "': " + error);
  std::string line = "notches of the response at the sweep's";
  for (size_t i = 0; i < count; ++i) {
    line += std::string(i == 0 ? " " : "; ") + sweep_points[i] + ":";
    if (notch_counts[i] == 0) line += " none";
    for (size_t k = 0; k < notch_counts[i]; ++k) {
      char hz[32];
      std::snprintf(hz, sizeof hz, "%s %.1f Hz", k == 0 ? "" : ",", notches[i * most_notches + k]);
      line += hz;
    }
  }
  return line;
}
