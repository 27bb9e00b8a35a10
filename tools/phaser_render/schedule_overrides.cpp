// The render engine's schedule as the testing variables set it.
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "args.h"
#include "temp_output.h"

SchedulePolicy schedule_from_environment() {
  SchedulePolicy policy;
  const auto whole = [](const char* name, uint32_t& value, uint32_t least, const char* unit) {
    const char* text = std::getenv(name);
    if (text == nullptr) return false;
    const char* end = text + std::strlen(text);
    uint32_t parsed = 0;
    const auto [stop, error] = std::from_chars(text, end, parsed);
    if (error != std::errc() || stop != end || parsed < least)
      throw ToolError(std::string(name) + " must be a whole number of " + unit + ", at least " + std::to_string(least) +
                      ", not '" + text + "'");
    value = parsed;
    return true;
  };
  const auto length = [&](const char* name, uint32_t& value, uint32_t least) { return whole(name, value, least, "frames"); };
  length("PHASER_RENDER_SEGMENT_FRAMES", policy.segment_frames, 1);
  if (length("PHASER_RENDER_LEAD_IN_FRAMES", policy.lead_in_frames, 0))
    policy.first_lead_in_frames = policy.lead_in_frames;  // then the one lead-in length throughout
  length("PHASER_RENDER_CHECKPOINT_FRAMES", policy.checkpoint_frames, 1);
  uint32_t lanes = policy.lanes_per_job;
  if (whole("PHASER_RENDER_LANES", lanes, 1, "lanes")) policy.lanes_per_job = lanes;
  const char* every = std::getenv("PHASER_RENDER_SPECULATE_EVERY_SEGMENT");
  policy.speculate_every_segment = every != nullptr && std::string_view(every) == "1";
  return policy;
}
