#include <new>

#include "spectrogram.h"

DrawingPlugin::DrawingPlugin()
    : PluginLibrary("phaser-render-spectrogram.so", "cannot draw pictures", "the drawing plug-in") {}

Spectrogram::Spectrogram(const DrawingPlugin& plugin, int rate, int64_t expected_frames)
    : add_at_(plugin.entry<decltype(add_at_)>("phaser_render_spectrogram_add_at")),
      add_(plugin.entry<decltype(add_)>("phaser_render_spectrogram_add")),
      finish_(plugin.entry<decltype(finish_)>("phaser_render_spectrogram_finish")),
      free_(plugin.entry<decltype(free_)>("phaser_render_spectrogram_free")) {
  auto begin = plugin.entry<decltype(&phaser_render_spectrogram_begin)>("phaser_render_spectrogram_begin");
  summary_ = begin(rate, expected_frames);
  if (summary_ == nullptr) throw std::bad_alloc();
}

Spectrogram::~Spectrogram() { free_(summary_); }

void Spectrogram::add_at(uint64_t first_frame, const float* mono, size_t count) {
  add_at_(summary_, static_cast<int64_t>(first_frame), mono, count);
}

void Spectrogram::add(const float* mono, size_t count) { add_(summary_, mono, count); }

void Spectrogram::draw(const PictureLabels& labels, const TempOutput& out) {
  char error[256] = "";
  if (finish_(summary_, labels.title.c_str(), labels.subtitle.c_str(), out.path().c_str(), error, sizeof error) != 0)
    throw ToolError("cannot write '" + out.target() + "': " + error);
}
