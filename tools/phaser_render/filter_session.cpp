/*
 * Drives one filter module from startup to shutdown: it opens a driver and one voice, sets and
 * reads parameters through that voice, and mixes audio through it in bounded passes. The settings
 * text is built from values read back from the module and put into a local Phaser at the session's
 * rate, so it shows what is in force, not what was asked for. Following the sweep is the slow
 * part, so settings_text keeps its result in cycle_text_ until apply clears it.
 */
#include "filter_session.h"

#include <cstdio>
#include <system_error>

#include "phaser/sweep_cycle.h"
#include "temp_output.h"

namespace {

// A value with its unit, unless the unit is a plain fraction.
std::string with_unit(float value, const PhaserParamInfo& info) {
  const std::string unit = info.unit;
  return float_text(value) + (unit == "fraction" ? "" : " " + unit);
}

// The settings as a line, with the sweep's cycle after the rate when given one.
std::string settings_line(const Phaser& settings, const std::string* cycle_text) {
  std::string text;
  for (const PhaserParamInfo& info : phaser_params) {
    // info.field is a pointer to a member of Phaser, so the one parameter table serves to read
    // them all.
    text += (text.empty() ? "" : ", ") + std::string(info.name) + " " + with_unit(settings.*info.field, info);
    if (info.index == PhaserParam::Rate && cycle_text != nullptr) text += ' ' + *cycle_text;
  }
  return text;
}

}  // namespace

std::string sweep_cycle_text(const Phaser& settings, int rate) {
  const PhaserSweepCycle cycle = phaser_sweep_cycle(settings, rate);
  if (!cycle.moves) return "(the sweep does not move at " + std::to_string(rate) + " Hz)";
  char text[80];
  std::snprintf(text, sizeof text, "(cycle %.4g s at %d Hz)", cycle.seconds, rate);
  return text;
}

FilterSession::FilterSession(const std::string& module_path, int rate, int channels)
    : host_(module_path), rate_(rate), channels_(static_cast<uint32_t>(channels)) {
  driver_.output_rate = rate;
  driver_.format_flags = channels == 2 ? 1 : 0;
  // A constructor that throws gets no destructor call, so whatever was already opened is closed
  // here. started_ and the two pointers tell close() how far the start got.
  try {
    if (host_.entries().startup() != 0) {
      const char* why = host_.entries().error();
      throw ToolError(std::string("the filter did not start: ") + (why ? why : "no reason given"));
    }
    started_ = true;
    driver_state_ = host_.open_driver(driver_);
    voice_ = host_.open_voice(driver_state_);
  } catch (...) {
    close();
    throw;
  }
}

FilterSession::~FilterSession() { close(); }

PhaserSettings FilterSession::settings_in_force() {
  PhaserSettings settings;
  for (const PhaserParamInfo& info : phaser_params) settings.values[static_cast<uint32_t>(info.index)] = value(info.index);
  return settings;
}

Phaser phaser_at_rate(const PhaserSettings& settings, int rate) {
  Phaser phaser{};
  phaser_init(phaser, rate);
  for (const PhaserParamInfo& info : phaser_params)
    phaser_set_param(phaser, info.index, settings.values[static_cast<uint32_t>(info.index)], rate);
  return phaser;
}

// Undoes the start in reverse order, the voice before the driver it was opened on. The fields are
// reset so that a second call does nothing.
void FilterSession::close() {
  if (voice_ != nullptr) host_.entries().close_sample(voice_);
  if (driver_state_ != nullptr) host_.entries().close_driver(driver_state_);
  if (started_) host_.entries().shutdown();
  voice_ = nullptr;
  driver_state_ = nullptr;
  started_ = false;
}

float FilterSession::value(PhaserParam param) { return host_.attribute(voice_, param_info(param).name); }

std::vector<std::string> FilterSession::apply(const std::vector<ParamRequest>& requests) {
  // Cleared before the first write, so that a throw halfway through the requests cannot leave the
  // old settings' cycle behind.
  cycle_text_.clear();
  std::vector<std::string> clamped;
  for (const ParamRequest& request : requests) {
    const PhaserParamInfo& info = param_info(request.param);
    host_.set_preference(voice_, info.name, request.value);
    const float now = host_.attribute(voice_, info.name);
    if (now != request.value)
      clamped.push_back(std::string(info.name) + " " + float_text(request.value) + " is outside " +
                        float_text(info.lower) + " to " + float_text(info.upper) + "; the module clamped it to " +
                        float_text(now));
  }
  return clamped;
}

std::string FilterSession::settings_text(bool with_cycle) {
  const Phaser settings = phaser_at_rate(settings_in_force(), rate_);
  if (with_cycle && cycle_text_.empty()) cycle_text_ = sweep_cycle_text(settings, rate_);
  return settings_line(settings, with_cycle ? &cycle_text_ : nullptr);
}

std::future<std::string> FilterSession::settings_text_later() {
  if (!cycle_text_.empty()) {
    std::promise<std::string> known;
    known.set_value(settings_text());
    return known.get_future();
  }
  const Phaser settings = phaser_at_rate(settings_in_force(), rate_);
  // Captures copies and not the session, so the thread never touches the module or cycle_text_; a
  // later settings_text() therefore follows the sweep again. A future from std::async waits for
  // its thread when destroyed.
  auto make = [settings, rate = rate_] {
    const std::string cycle = sweep_cycle_text(settings, rate);
    return settings_line(settings, &cycle);
  };
  try {
    return std::async(std::launch::async, make);
  } catch (const std::system_error&) {  // no thread to be had: made when asked for
    return std::async(std::launch::deferred, make);
  }
}

void FilterSession::process(const int32_t* source, int32_t* dest, size_t frames, uint32_t pass_frames) {
  qrx::MixSource mix{source, qrx::SampleFormat::Pcm32, channels_, frames, 0};
  const uint32_t flags = channels_ == 2 ? mixing_flag_stereo : 0;
  const auto hook_word = reinterpret_cast<uintptr_t>(driver_state_);
  for (size_t done = 0; done < frames;) {
    // Counts values, not frames: 1000 stereo frames with pass_frames 512 go as 1024 values, then
    // 976. pass_frames must be above zero, or done would not advance.
    const size_t values = std::min<size_t>(pass_frames, frames - done) * channels_;
    host_.entries().premix_process(hook_word);
    const size_t moved = host_.mix_pass(voice_, mix, dest + done * channels_, values, flags);
    host_.entries().postmix_process(hook_word);
    // done moves on by the whole pass, so a short one would leave a hole in dest.
    if (moved != values)
      throw ToolError("the module mixed " + std::to_string(moved) + " values in a pass of " + std::to_string(values));
    done += values / channels_;
  }
}
