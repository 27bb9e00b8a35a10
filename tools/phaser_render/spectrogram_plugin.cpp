#include <new>
#include <system_error>

#include "spectrogram.h"

DrawingPlugin::DrawingPlugin()
    : PluginLibrary("phaser-render-spectrogram.so", "cannot draw pictures", "the drawing plug-in") {}

Spectrogram::Spectrogram(int rate, int64_t expected_frames, unsigned threads, std::string title,
                         std::shared_future<std::string> subtitle)
    : places_(rate, expected_frames) {
  try {
    loader_ = std::thread([=, this] {
      load(rate, expected_frames, threads);
      draw_frame(title, subtitle);
    });
  } catch (const std::system_error&) {  // no thread to be had: loaded here and now, the frame drawn at the end
    load(rate, expected_frames, threads);
  }
}

Spectrogram::~Spectrogram() {
  if (loader_.joinable()) loader_.join();
  if (summary_ != nullptr) free_(summary_);
}

void Spectrogram::load(int rate, int64_t expected_frames, unsigned threads) {
  try {
    const DrawingPlugin& plugin = plugin_.emplace();
    auto begin = plugin.entry<decltype(&phaser_render_spectrogram_begin)>("phaser_render_spectrogram_begin");
    add_at_ = plugin.entry<decltype(add_at_)>("phaser_render_spectrogram_add_at");
    add_ = plugin.entry<decltype(add_)>("phaser_render_spectrogram_add");
    label_ = plugin.entry<decltype(label_)>("phaser_render_spectrogram_label");
    finish_ = plugin.entry<decltype(finish_)>("phaser_render_spectrogram_finish");
    free_ = plugin.entry<decltype(free_)>("phaser_render_spectrogram_free");
    summary_ = begin(rate, expected_frames, threads);
    if (summary_ == nullptr) throw std::bad_alloc();
  } catch (...) {
    failure_ = std::current_exception();
  }
  done_.count_down();
}

void Spectrogram::draw_frame(const std::string& title, const std::shared_future<std::string>& subtitle) {
  if (summary_ == nullptr || !subtitle.valid()) return;
  try {
    label_(summary_, title.c_str(), subtitle.get().c_str());
  } catch (...) {  // no label yet: the frame is drawn at the end
  }
}

bool Spectrogram::loaded() {
  done_.wait();
  return summary_ != nullptr;
}

const DrawingPlugin& Spectrogram::plugin() {
  if (!loaded()) std::rethrow_exception(failure_);
  return *plugin_;
}

MonoRanges Spectrogram::wanted(uint64_t first_frame, size_t count) {
  MonoRanges ranges;
  ranges.count = places_.wanted(static_cast<int64_t>(first_frame), count, ranges.bounds, MonoRanges::most);
  return ranges;
}

void Spectrogram::add_at(uint64_t first_frame, size_t count, const float* mono, const MonoRanges& ranges) {
  if (!done_.try_wait()) {  // left to add(), which waits for the loading
    std::lock_guard lock(early_mutex_);
    early_.push_back({first_frame, count, mono, ranges});
  } else if (summary_ != nullptr) {
    const MonoStretch stretch{static_cast<int64_t>(first_frame), count, mono, ranges.bounds, ranges.count};
    add_at_(summary_, &stretch, 1, 0);
  }
}

void Spectrogram::add(size_t count, const float* mono, const MonoRanges& ranges) {
  if (!done_.try_wait() && held_bytes_ + ranges.frames() * sizeof(float) <= most_held_bytes) {
    hold(count, mono, ranges);
  } else if (loaded()) {
    hand_over_early();
    add_(summary_, count, mono, ranges.bounds, ranges.count);
  }
  position_ += count;
}

// The stretch at position_, about to be written while the plug-in loads: its
// samples copied, and no longer left among the early ones by their address.
void Spectrogram::hold(size_t count, const float* mono, const MonoRanges& ranges) {
  held_.push_back({position_, count, std::vector<float>(mono, mono + ranges.frames()), ranges});
  held_bytes_ += ranges.frames() * sizeof(float);
  std::lock_guard lock(early_mutex_);
  std::erase_if(early_, [&](const EarlyStretch& e) { return e.first_frame == position_; });
}

// The stretches converted before the loading was over: their columns at once,
// shared out to the drawing threads (those not yet written still hold their
// samples, the written ones' were kept), then those written, in order.
void Spectrogram::hand_over_early() {
  std::vector<EarlyStretch> early;
  {
    std::lock_guard lock(early_mutex_);
    early.swap(early_);
  }
  if (early.empty() && held_.empty()) return;
  std::vector<MonoStretch> stretches;
  for (const HeldStretch& h : held_)
    stretches.push_back({static_cast<int64_t>(h.first_frame), h.count, h.mono.data(), h.ranges.bounds, h.ranges.count});
  for (const EarlyStretch& e : early)
    stretches.push_back({static_cast<int64_t>(e.first_frame), e.count, e.mono, e.ranges.bounds, e.ranges.count});
  add_at_(summary_, stretches.data(), stretches.size(), 1);
  for (const HeldStretch& h : held_) add_(summary_, h.count, h.mono.data(), h.ranges.bounds, h.ranges.count);
  std::vector<HeldStretch>().swap(held_);
  held_bytes_ = 0;
}

void Spectrogram::draw(const PictureLabels& labels, const TempOutput& out) {
  plugin();
  hand_over_early();
  if (loader_.joinable()) loader_.join();  // the frame drawn
  char error[256] = "";
  if (finish_(summary_, labels.title.c_str(), labels.subtitle.c_str(), out.path().c_str(), error, sizeof error) != 0)
    throw ToolError("cannot write '" + out.target() + "': " + error);
}
