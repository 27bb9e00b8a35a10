#include <new>
#include <system_error>
#include <utility>

#include "spectrogram.h"

DrawingPlugin::DrawingPlugin()
    : PluginLibrary("phaser-render-spectrogram.so", "cannot draw pictures", "the drawing plug-in") {}

Spectrogram::Spectrogram(int rate, int64_t expected_frames, unsigned threads, std::string title,
                         std::shared_future<std::string> subtitle)
    : places_(rate, expected_frames) {
  try {
    loader_ = std::thread([=, this] {
      load(rate, expected_frames, threads);
      take_early_columns();
      draw_frame(title, subtitle);
      draw_when_asked();
    });
  } catch (const std::system_error&) {  // no thread to be had: loaded here and now, the frame drawn at the end
    load(rate, expected_frames, threads);
    take_early_columns();
  }
}

Spectrogram::~Spectrogram() {
  {
    std::lock_guard lock(asked_mutex_);
    leaving_ = true;
  }
  asked_changed_.notify_one();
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
  const size_t bytes = ranges.frames() * sizeof(float);
  const auto keep = [&] { return !early_columns_taken_ && early_bytes_ + bytes <= most_early_bytes; };
  bool kept = false;
  {
    std::lock_guard lock(early_mutex_);
    kept = keep();
  }
  if (kept) {  // copied outside the lock, kept if the loading thread has not taken over meanwhile
    EarlyStretch early{count, ranges, std::vector<float>(mono, mono + ranges.frames())};
    std::lock_guard lock(early_mutex_);
    if (keep()) {
      early_.emplace(first_frame, std::move(early));
      early_bytes_ += bytes;
      return;
    }
  }
  if (!loaded()) return;
  const MonoStretch stretch{static_cast<int64_t>(first_frame), count, mono, ranges.bounds, ranges.count};
  add_at_(summary_, &stretch);
}

// Once loaded, the columns of the stretches converted before, until none is
// left: from then on the converting threads take their own.
void Spectrogram::take_early_columns() {
  for (;;) {
    std::vector<MonoStretch> stretches;
    {
      std::lock_guard lock(early_mutex_);
      if (summary_ != nullptr)
        for (auto& [first_frame, early] : early_)
          if (!std::exchange(early.columns_taken, true)) stretches.push_back(early.stretch(first_frame));
      if (stretches.empty()) {
        early_columns_taken_ = true;
        early_taken_.count_down();
        return;
      }
    }
    for (const MonoStretch& stretch : stretches) add_at_(summary_, &stretch);
  }
}

void Spectrogram::add(size_t count, const float* mono, const MonoRanges& ranges) {
  if (!done_.try_wait()) {  // its samples kept, when its columns were: given once loaded
    std::lock_guard lock(early_mutex_);
    if (early_.contains(position_)) {
      written_early_.push_back(position_);
      position_ += count;
      return;
    }
  }
  // A stream that runs past the length given thins out the columns, also those
  // the loading thread may still be taking.
  if (places_.fixed && position_ + count >= static_cast<uint64_t>(places_.expected_frames)) early_taken_.wait();
  if (loaded()) {
    add_written();
    add_(summary_, count, mono, ranges.bounds, ranges.count);
  }
  position_ += count;
}

void Spectrogram::add_written() {
  for (const uint64_t first_frame : written_early_) {
    const EarlyStretch* early = nullptr;
    {
      std::lock_guard lock(early_mutex_);
      early = &early_.at(first_frame);
    }
    add_(summary_, early->count, early->mono.data(), early->ranges.bounds, early->ranges.count);
  }
  written_early_.clear();
}

std::future<void> Spectrogram::start_drawing(const PictureLabels& labels, const TempOutput& out) {
  if (loader_.joinable()) {
    std::lock_guard lock(asked_mutex_);
    if (!asked_) {
      asked_.emplace(DrawingAsked{labels, &out, {}});
      asked_changed_.notify_one();
      return asked_->drawn.get_future();
    }
  }
  std::promise<void> drawn;
  try {
    draw(labels, out);
    drawn.set_value();
  } catch (...) {
    drawn.set_exception(std::current_exception());
  }
  return drawn.get_future();
}

// After the render, on the loading thread: the picture once asked for (or none
// when this goes first).
void Spectrogram::draw_when_asked() {
  std::unique_lock lock(asked_mutex_);
  asked_changed_.wait(lock, [this] { return asked_ || leaving_; });
  if (!asked_) return;
  DrawingAsked& asked = *asked_;
  lock.unlock();
  try {
    draw(asked.labels, *asked.out);
    asked.drawn.set_value();
  } catch (...) {
    asked.drawn.set_exception(std::current_exception());
  }
}

// On the loading thread, or where there is none; the early columns taken and
// the frame drawn before.
void Spectrogram::draw(const PictureLabels& labels, const TempOutput& out) {
  plugin();
  add_written();
  char error[256] = "";
  if (finish_(summary_, labels.title.c_str(), labels.subtitle.c_str(), out.path().c_str(), error, sizeof error) != 0)
    throw ToolError("cannot write '" + out.target() + "': " + error);
}
