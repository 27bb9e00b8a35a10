// The render engine's schedule as the testing variables set it.
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "args.h"
#include "temp_output.h"

namespace {
// A count from the testing variable `name`: false when it is not set.
template <typename Count>
bool count_from(const char* name, Count& value, Count least, const char* unit) {
  const char* text = std::getenv(name);
  if (text == nullptr) return false;
  const char* end = text + std::strlen(text);
  Count parsed = 0;
  // from_chars skips no spaces and takes no plus sign, and its stop must reach the end, so "", "
  // 8", "+8" and "8x" are all refused, as is a number too large for Count.
  const auto [stop, error] = std::from_chars(text, end, parsed);
  if (error != std::errc() || stop != end || parsed < least)
    throw ToolError(std::string(name) + " must be a whole number of " + unit + ", at least " + std::to_string(least) +
                    ", not '" + text + "'");
  // Assigned only once the text has passed, so an unset or refused variable leaves the caller's
  // default as it was.
  value = parsed;
  return true;
}
}  // namespace

// Starts from SchedulePolicy's own defaults and replaces just the fields whose variables are set;
// a malformed count throws ToolError.
SchedulePolicy schedule_from_environment() {
  SchedulePolicy policy;
  const auto length = [](const char* name, uint32_t& value, uint32_t least) {
    return count_from(name, value, least, "frames");
  };
  length("PHASER_RENDER_SEGMENT_FRAMES", policy.segment_frames, 1);
  if (length("PHASER_RENDER_LEAD_IN_FRAMES", policy.lead_in_frames, 0))
    policy.first_lead_in_frames = policy.lead_in_frames;  // then the one lead-in length throughout
  length("PHASER_RENDER_CHECKPOINT_FRAMES", policy.checkpoint_frames, 1);
  // Goes through a uint32_t because count_from needs the value and its least to be of one type.
  uint32_t lanes = policy.lanes_per_job;
  if (count_from("PHASER_RENDER_LANES", lanes, 1u, "lanes")) policy.lanes_per_job = lanes;
  const char* every = std::getenv("PHASER_RENDER_SPECULATE_EVERY_SEGMENT");
  // Assigned even when the variable is unset, so the policy's default never survives here; "true"
  // counts as off.
  policy.speculate_every_segment = every != nullptr && std::string_view(every) == "1";
  return policy;
}

// A cut of 0 bytes is a valid answer, distinct from nullopt for no cut.
std::optional<uint64_t> input_cut_from_environment() {
  uint64_t bytes = 0;
  if (!count_from("PHASER_RENDER_CUT_INPUT_AFTER_FIRST_SEGMENT", bytes, uint64_t{0}, "bytes")) return std::nullopt;
  return bytes;
}

bool pictures_loaded_first_from_environment() {
  const char* first = std::getenv("PHASER_RENDER_LOAD_PICTURES_FIRST");
  return first != nullptr && std::string_view(first) == "1";
}
