/*
 * Measures the phaser at three held positions of its sweep, has the drawing plug-in picture the
 * result and sums it up in a line of text. Each measurement sends one impulse through the phaser
 * from cleared memories, and the responses are laid end to end. In stereo the three left-output
 * responses come first and the three crosstalk ones after them; the names, the plug-in's split at
 * point_count and the reading of its results all depend on that order.
 */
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

constexpr size_t point_count = 3;
constexpr const char* sweep_points[point_count] = {"bottom", "middle", "top"};
constexpr const char* crosstalk_name = "L to R";

// The left and right impulses of one stereo response: both, or the left alone.
struct StereoImpulse {
  bool left, right;
  int output;  // 0 left, 1 right
};

// One channel of the frozen phaser's output for an impulse, `length` frames.
void append_response(std::vector<double>& responses, Phaser phaser, float position, size_t length,
                     const StereoImpulse* stereo) {
  // Without this, the tail of whatever the phaser processed before would ring on into the
  // response.
  phaser_clear_memories(phaser);
  phaser_hold_sweep(phaser, position);
  const size_t channels = stereo ? 2 : 1;
  std::vector<int32_t> impulse(length * channels, 0), out(length * channels, 0);
  // Only frame 0 is set; in stereo the samples are interleaved, so index 1 is its right channel.
  impulse[0] = stereo == nullptr || stereo->left ? impulse_value : 0;
  if (stereo != nullptr && stereo->right) impulse[1] = impulse_value;
  // The length passed counts values, not frames: 131072 for 65536 stereo frames.
  phaser_process(phaser, impulse.data(), out.data(), static_cast<int32_t>(out.size()), stereo != nullptr);
  const size_t first = stereo == nullptr ? 0 : static_cast<size_t>(stereo->output);
  // Divided by the impulse's height, so that an impulse passed unchanged reads 1.0, thus 0 dB in
  // the picture.
  for (size_t f = 0; f < length; ++f) responses.push_back(static_cast<double>(out[f * channels + first]) / impulse_value);
}

// Each result begins with a space, as it is put straight after a colon.
std::string hz_list(const double* hz, size_t count) {
  if (count == 0) return " none";
  std::string list;
  for (size_t k = 0; k < count; ++k) {
    char text[32];
    std::snprintf(text, sizeof text, "%s %.1f Hz", k == 0 ? "" : ",", hz[k]);
    list += text;
  }
  return list;
}

}  // namespace

std::vector<double> frozen_impulse_responses(const Phaser& in_force, size_t length, bool stereo) {
  // The middle is the geometric mean, halfway on a logarithmic scale: limits of 200 and 1800 give
  // 600. The product is taken in double to keep its precision.
  const float positions[point_count] = {
      in_force.sweep_min, static_cast<float>(std::sqrt(static_cast<double>(in_force.sweep_min) * in_force.sweep_max)),
      in_force.sweep_max};
  std::vector<double> responses;
  // The first drives both inputs and listens on the left, the second drives the left alone and
  // listens on the right.
  const StereoImpulse centred{true, true, 0}, crosstalk{true, false, 1};
  for (const float position : positions) append_response(responses, in_force, position, length, stereo ? &centred : nullptr);
  if (stereo)
    for (const float position : positions) append_response(responses, in_force, position, length, &crosstalk);
  return responses;
}

std::string draw_response(const DrawingPlugin& plugin, const Phaser& in_force, int rate, bool stereo,
                          const PictureLabels& labels, const TempOutput& out, unsigned threads) {
  if (!phaser_rate_usable(rate)) throw ToolError("cannot draw the response at " + std::to_string(rate) + " Hz");
  const std::vector<double> responses = frozen_impulse_responses(in_force, response_length, stereo);
  auto draw = plugin.entry<decltype(&phaser_render_response)>("phaser_render_response");
  constexpr size_t most_notches = 16;
  // In mono this equals the point_count passed as crosstalk_from, so no curve counts as crosstalk.
  const size_t count = stereo ? 2 * point_count : point_count;
  const char* names[2 * point_count];
  for (size_t i = 0; i < point_count; ++i) names[i] = sweep_points[i], names[point_count + i] = crosstalk_name;
  // Sized for the stereo case; mono fills the first half. The rows of `notches` are most_notches
  // apart, used or not.
  double notches[2 * point_count * most_notches], peaks[2 * 2 * point_count];
  size_t notch_counts[2 * point_count];
  char error[256] = "";
  const std::string title = stereo ? labels.title + "; stereo, L=R in, left out" : labels.title;
  if (draw(responses.data(), count, point_count, response_length, rate, names, title.c_str(), labels.subtitle.c_str(),
           out.path().c_str(), threads, notches, most_notches, notch_counts, peaks, error, sizeof error) != 0)
    throw ToolError("cannot write '" + out.target() + "': " + error);
  std::string line = stereo ? "notches of the stereo response (L=R in, left out) at the sweep's"
                            : "notches of the response at the sweep's";
  for (size_t i = 0; i < point_count; ++i)
    line += std::string(i == 0 ? " " : "; ") + sweep_points[i] + ":" + hz_list(notches + i * most_notches, notch_counts[i]);
  if (stereo) {
    line += "; L to R crosstalk peaks at the";
    for (size_t i = 0; i < point_count; ++i) {
      char text[80];
      // Skips the direct curves' pairs: for the middle point, i = 1, it is entry 8, the frequency,
      // with the level after it.
      const double* peak = peaks + 2 * (point_count + i);
      std::snprintf(text, sizeof text, "%s %s: %.1f dB at %.1f Hz", i == 0 ? "" : ";", sweep_points[i], peak[1], peak[0]);
      line += text;
    }
  }
  return line;
}
