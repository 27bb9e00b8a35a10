#include "spectrogram.h"

#include <cairo.h>
#include <fftw3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <numbers>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "drawing_threads.h"
#include "phaser/wide_vectors.h"
#include "plot_drawing.h"
#include "spare_pool.h"
#include "spectrogram_columns.h"
#include "spectrogram_frame.h"
#include "spectrogram_layout.h"
#include "spectrogram_stretch.h"

namespace {

using namespace spectrogram_layout;

constexpr int paint_band_width = 32;  // columns of the plot coloured by one task
static_assert(plot_width % paint_band_width == 0);

// A bin's power |X|^2 as a level in dB, where full scale is 0 dB.
double level_of(double power, double full_scale_power) {
  return 10.0 * std::log10(std::max(power / full_scale_power, 1e-24));
}

// Where a plot row's level comes from, the same in every column: the loudest
// of the bins [first, last] where the row's band holds a bin, else the level
// interpolated at `fraction` of the way from bin `below` to bin `above`, where
// the row is narrower than a bin. Taken once for all columns from the row's
// band, [lo_bin, hi_bin] in bins, among bins 0 to `top`.
struct RowSource {
  RowSource() = default;
  RowSource(double lo_bin, double hi_bin, int top) {
    const int first_bin = static_cast<int>(std::ceil(lo_bin)), end_bin = static_cast<int>(std::floor(hi_bin));
    loudest = end_bin >= first_bin;
    first = std::min(first_bin, top);
    last = std::max(first, std::min(end_bin, top));
    const double middle = std::min<double>(0.5 * (lo_bin + hi_bin), top);
    below = static_cast<int>(middle);
    above = std::min(below + 1, top);
    fraction = middle - below;
  }

  // From the column's bins' `power` and `bin_levels`, the levels of the lowest
  // bins (each taken once a column, not twice a row).
  double level(const std::vector<double>& power, const std::vector<double>& bin_levels, double full_scale_power) const {
    if (loudest) {
      double most = power[first];
      for (int b = first; b <= last; ++b) most = std::max(most, power[b]);
      return level_of(most, full_scale_power);
    }
    const double at_below = bin_levels[below];
    return at_below + fraction * (bin_levels[above] - at_below);
  }

  bool loudest = false;
  int first = 0, last = 0, below = 0, above = 0;
  double fraction = 0;
};

// std::lround of a value in [0, 255] without a call to the library (three per
// pixel): there the fraction v - whole is exact, and so its comparison with 1/2.
uint32_t rounded_channel(double v) {
  const auto whole = static_cast<uint32_t>(v);
  return whole + (v - whole >= 0.5 ? 1 : 0);
}

[[gnu::always_inline]] inline uint32_t pixel_of(const std::array<double, 3>& rgb) {
  auto channel = [](double v) { return rounded_channel(std::clamp(v, 0.0, 1.0) * 255.0); };
  return 0xFF000000u | channel(rgb[0]) << 16 | channel(rgb[1]) << 8 | channel(rgb[2]);
}

// One column of the plot, row by row from the top: each row's level (as a
// float) in colour, coloured by the thread that takes the column.
using Column = std::array<uint32_t, plot_height>;

// The pixels of `count` levels: pixel_of(colour_of(level)) of each.
void colour_levels(const float* levels, uint32_t* pixels, int count) {
  for (int y = 0; y < count; ++y) pixels[y] = pixel_of(colour_of(levels[y]));
}

// The same four at a time, where wide vectors may run (wide_vectors.h) and the
// processor has AVX2: each level's stops chosen by comparisons, not looked up in
// the table; the same operations on the same values in the same order, so the
// same pixels.
#ifdef PHASER_WIDE_VECTORS
using Doubles = double __attribute__((vector_size(32)));
using Ints = int32_t __attribute__((vector_size(16)));

[[gnu::target("avx2"), gnu::always_inline]] inline Doubles all(double v) { return Doubles{v, v, v, v}; }

[[gnu::target("avx2"), gnu::always_inline]] inline Doubles clamped(Doubles v, Doubles lo, Doubles hi) {
  return v < lo ? lo : hi < v ? hi : v;  // std::clamp's
}

[[gnu::target("avx2"), gnu::always_inline]] inline Doubles whole_part(Doubles v) {  // of values >= 0
  return __builtin_convertvector(__builtin_convertvector(v, Ints), Doubles);
}

// rounded_channel(std::clamp(v, 0.0, 1.0) * 255.0): its sum of two integers, exact in doubles.
[[gnu::target("avx2"), gnu::always_inline]] inline Ints channel_of(Doubles v) {
  const Doubles scaled = clamped(v, all(0), all(1)) * 255.0, whole = whole_part(scaled);
  return __builtin_convertvector(whole + (scaled - whole >= 0.5 ? all(1) : all(0)), Ints);
}

// colour_stops[at][c], `at` a whole number from 0 to 4.
[[gnu::target("avx2"), gnu::always_inline]] inline Doubles stop_at(Doubles at, int c) {
  const auto& stops = colour_stops;
  return at == 0 ? all(stops[0][c]) : at == 1 ? all(stops[1][c]) : at == 2 ? all(stops[2][c])
       : at == 3 ? all(stops[3][c]) : all(stops[4][c]);
}

[[gnu::target("avx2")]] void colour_levels_avx2(const float* levels, uint32_t* pixels) {
  constexpr int segments = std::size(colour_stops) - 1;
  int y = 0;
  for (; y + 4 <= plot_height; y += 4) {
    const Doubles level{levels[y], levels[y + 1], levels[y + 2], levels[y + 3]};
    const Doubles t = clamped((level - floor_db) / -floor_db, all(0), all(1)) * segments;
    const Doubles whole = whole_part(t);
    const Doubles k = whole < segments - 1 ? whole : all(segments - 1);
    const Doubles f = t - k;
    Ints pixel = Ints{} + static_cast<int32_t>(0xFF000000u);
    for (int c = 0; c < 3; ++c) {
      const Doubles from = stop_at(k, c), to = stop_at(k + 1, c);
      pixel |= channel_of(from + f * (to - from)) << (16 - 8 * c);
    }
    for (int i = 0; i < 4; ++i) pixels[y + i] = static_cast<uint32_t>(pixel[i]);
  }
  colour_levels(levels + y, pixels + y, plot_height - y);
}
#endif

// A column's pixels from its levels, on vectors where they may run.
using ColourLevels = void (*)(const float*, uint32_t*);
ColourLevels colour_levels_here() {
#ifdef PHASER_WIDE_VECTORS
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return colour_levels_avx2;
#endif
  return [](const float* levels, uint32_t* pixels) { colour_levels(levels, pixels, plot_height); };
}

// The spectrogram's summary, gathered as the audio streams: a Hann-windowed
// FFT centred on each column's moment, reduced at once to the plot's rows.
// Column k is centred on frame (k + phase) * hop. With the length known, there
// is one column per plot column, centred on it; otherwise columns start 10 ms
// apart, and whenever there are twice as many as the plot is wide every other
// one goes and the spacing doubles.
//
// With the length known the columns lie where the length puts them, so those
// whose windows fall wholly within one stretch of the stream are computed from
// that stretch alone, on any thread (add_at); the stream in order (add) then
// computes the rest, whose windows straddle a cut or reach past either end,
// from the frames kept before the stretch. A column's window holds the same
// samples either way and goes through the same plan, so the picture does not
// depend on how the stream was cut.
class Summary {
 public:
  Summary(int rate, int64_t expected_frames, unsigned threads)
      : rate_(rate),
        places_(rate, expected_frames),
        size_(places_.window_frames),
        fixed_(places_.fixed),
        expected_frames_(expected_frames),
        history_(static_cast<size_t>(size_)),
        window_(size_) {
    hop_ = fixed_ ? places_.hop : rate / 100.0;
    in_ = fftw_alloc_real(size_);
    out_ = fftw_alloc_complex(size_ / 2 + 1);
    if (in_ == nullptr || out_ == nullptr) throw std::bad_alloc();
    // First, as the fonts take longest (nothing below throws).
    try {
      preparing_ = std::thread([this] { prepare_picture(); });
    } catch (const std::system_error&) {  // no thread to be had: prepared when drawn
    }
    plan_ = fftw_plan_dft_r2c_1d(size_, in_, out_, FFTW_ESTIMATE);
    for (int i = 0; i < size_; ++i) window_[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / size_);
    const double nyquist = rate_ / 2.0, hz_per_bin = static_cast<double>(rate_) / size_;
    for (int y = 0; y < plot_height; ++y) {
      const double lo_bin = frequency_at((plot_height - 1 - y) / static_cast<double>(plot_height), nyquist) / hz_per_bin;
      const double hi_bin = frequency_at((plot_height - y) / static_cast<double>(plot_height), nyquist) / hz_per_bin;
      rows_[y] = RowSource(lo_bin, hi_bin, size_ / 2);
      if (std::floor(hi_bin) < std::ceil(lo_bin))  // narrower than a bin: between the two bins about its middle
        interpolated_bins_ = std::max(interpolated_bins_, static_cast<int>(0.5 * (lo_bin + hi_bin)) + 2);
    }
    interpolated_bins_ = std::min(interpolated_bins_, size_ / 2 + 1);
    next_end_ = column_end(0);
    try {
      threads_.emplace(threads);
    } catch (const std::bad_alloc&) {
      threads_.emplace(1);  // this thread alone, which needs nothing more
    }
  }
  ~Summary() {
    if (preparing_.joinable()) preparing_.join();
    if (image_ != nullptr) cairo_surface_destroy(image_);
    if (plan_ != nullptr) fftw_destroy_plan(plan_);
    fftw_free(out_);
    fftw_free(in_);
  }

  // The columns whose windows lie wholly within frames [first, first + count):
  // safe beside add() and other add_at() calls, each stretch once, before or
  // after its add() but before the add() that brings the stream to the length
  // given (past it, take_column() thins out the columns) and before paint().
  void add_at(const MonoStretch& stretch) {
    if (!fixed_) return;
    constexpr int64_t per_task = 16;  // columns
    const auto [from, to] = places_.within(stretch.first, stretch.first + static_cast<int64_t>(stretch.count));
    std::vector<ColumnTask> tasks;
    for (int64_t k = from; k < to; k += per_task) tasks.push_back({&stretch, k, std::min(k + per_task, to)});
    take_columns(tasks, to - from >= 4 * per_task);
  }

  // The stream's next frames, in order (the stretch begins at frames()): the
  // columns add_at() does not take, those whose windows straddle a cut or reach
  // past either end.
  void add(const MonoStretch& stretch) {
    const int64_t first = frames_, end = first + static_cast<int64_t>(stretch.count);
    for (; next_end_ <= end; next_end_ = column_end(taken_)) {
      const int64_t start = next_end_ - size_;
      if (!(fixed_ && taken_ < plot_width && start >= first)) {  // add_at() has not done it
        // Frames before the stretch from those kept; before the stream's start, silence.
        const size_t before = static_cast<size_t>(std::min<int64_t>(size_, std::max<int64_t>(0, first - start)));
        std::copy(history_.end() - static_cast<ptrdiff_t>(before), history_.end(), window_samples_.begin());
        std::copy_n(stretch.at(start + static_cast<int64_t>(before)), size_ - before,
                    window_samples_.begin() + static_cast<ptrdiff_t>(before));
        Transform(*this, in_, out_).column(window_samples_.data(), columns_[taken_]);
      }
      take_column();
    }
    keep_history(stretch);
    frames_ = end;
    // Near the end, the threads for the picture (the plot and the PNG): their start
    // hidden behind the last stretches.
    if (fixed_ && frames_ >= expected_frames_ - expected_frames_ / threads_ahead) threads_->start();
  }

  // The columns of the audio's end, whose windows reach past it, then the
  // picture: on the white the plot is drawn on, each plot column the summary's
  // column nearest its middle, in bands of columns on the drawing threads.
  cairo_surface_t* paint(bool keep_frame) {
    const int64_t length = frames_;
    while (centre_of(taken_) < length) {
      const float silence = 0.0f;
      const size_t whole[2] = {0, 1};
      add({frames_, 1, &silence, whole, 1});
    }
    frames_ = length;
    prepared_image();
    if (cairo_surface_status(image_) != CAIRO_STATUS_SUCCESS) return image_;
    if (early_frame_ && !keep_frame) paint_white(image_);
    std::array<long, plot_width> column_at;
    for (int x = 0; x < plot_width; ++x) {
      const double at = (x + 0.5) / plot_width * static_cast<double>(length) / hop_ - phase_;
      column_at[x] = std::clamp<long>(std::lround(at), 0, static_cast<long>(taken_) - 1);
    }
    cairo_surface_flush(image_);
    const int stride = cairo_image_surface_get_stride(image_);
    unsigned char* plot = cairo_image_surface_get_data(image_) + static_cast<size_t>(plot_top) * stride + 4 * plot_left;
    const uint32_t silence = pixel_of(colour_of(floor_db));
    threads_->run(plot_width / paint_band_width, [&](size_t band) {
      for (int x = static_cast<int>(band) * paint_band_width, end = x + paint_band_width; x < end; ++x) {
        const Column* column = taken_ == 0 ? nullptr : &columns_[column_at[x]];
        for (int y = 0; y < plot_height; ++y)
          reinterpret_cast<uint32_t*>(plot + static_cast<size_t>(y) * stride)[x] =
              column == nullptr ? silence : (*column)[y];
      }
    });
    cairo_surface_mark_dirty(image_);
    return image_;
  }

  // The image, white or with a frame drawn, once prepared.
  cairo_surface_t* prepared_image() {
    if (preparing_.joinable()) preparing_.join();
    else if (image_ == nullptr) prepare_picture();
    return image_;
  }
  // The frame is drawn on the image with these labels for the length given at
  // the start (only when it was given).
  void framed(const char* title, const char* subtitle) { early_frame_ = {title, subtitle}; }
  // Whether that frame is the picture's own: the labels the same and the audio
  // as long as it was to be.
  bool framed_as(const char* title, const char* subtitle) const {
    return early_frame_ && early_frame_->title == title && early_frame_->subtitle == subtitle &&
           frames_ == expected_frames_;
  }
  bool length_given() const { return fixed_; }
  int64_t frames_given() const { return expected_frames_; }
  int64_t frames() const { return frames_; }
  int rate() const { return rate_; }
  DrawingThreads& threads() { return *threads_; }  // once painted

 private:
  // What the picture needs before any column, made while the audio streams:
  // the image, painted white (its first step), and the labels' fonts: the first
  // text loads the font configuration and the face (tens of milliseconds).
  // Where the length is not known (the frame then waits for the end) each
  // glyph is rendered too, once for each size and turn of the labels, then kept
  // by cairo; with the length known the frame is drawn while the audio
  // streams, and renders those it needs. What is drawn later is the same.
  void prepare_picture() {
    image_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, image_width, image_height);
    paint_white(image_);
    std::string glyphs = " ";
    if (!fixed_)
      for (char c = '!'; c <= '~'; ++c) glyphs += c;
    render_glyphs(glyphs);
  }

  static void paint_white(cairo_surface_t* image) {
    cairo_t* cr = cairo_create(image);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_destroy(cr);
  }

  // The glyphs of `text`, at each size and turn the labels are drawn at, on a
  // surface of the image's kind.
  static void render_glyphs(const std::string& text) {
    cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_RGB24, image_width, 40);
    cairo_t* cr = cairo_create(scratch);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    for (const auto& [size, turned] : {std::pair{13.0, false}, {13.0, true}, {16.0, false}, {12.0, false}}) {
      cairo_save(cr);
      cairo_translate(cr, turned ? 20 : 0, 20);
      if (turned) cairo_rotate(cr, -std::numbers::pi / 2);
      cairo_set_font_size(cr, size);
      cairo_move_to(cr, 0, 0);
      cairo_show_text(cr, text.c_str());
      cairo_restore(cr);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(scratch);
  }

  // Columns [from, to), their windows within the stretch.
  struct ColumnTask {
    const MonoStretch* stretch;
    int64_t from, to;
  };

  // The tasks' columns; with `share` (many columns: a short file's one stretch
  // holds them all) shared out to the drawing
  // threads, when no other stretch has them. A column is the same on any thread.
  void take_columns(const std::vector<ColumnTask>& tasks, bool share) {
    const auto take = [&](const ColumnTask& task, Transform& transform) {
      for (int64_t k = task.from; k < task.to; ++k)
        transform.column(task.stretch->at(places_.end_of(k) - size_), columns_[k]);
    };
    if (tasks.empty()) return;
    std::unique_lock pool(sharing_, std::try_to_lock);
    if (!share || !pool.owns_lock()) {
      const SpareTransform transform(*this);
      for (const ColumnTask& task : tasks) take(task, *transform);
      return;
    }
    std::atomic<bool> no_memory{false};
    threads_->run(tasks.size(), [&](size_t task) {
      try {
        const SpareTransform transform(*this);
        take(tasks[task], *transform);
      } catch (const std::bad_alloc&) {
        no_memory = true;
      }
    });
    if (no_memory) throw std::bad_alloc();
  }

  // One column's spectrum: a window's samples through the summary's plan, in
  // buffers of the caller's own (aligned as the plan's, so the same arithmetic).
  class Transform {
   public:
    explicit Transform(const Summary& summary)
        : s_(summary), in_(fftw_alloc_real(summary.size_)), out_(fftw_alloc_complex(summary.size_ / 2 + 1)),
          owned_(true) {
      if (in_ == nullptr || out_ == nullptr) {
        release();
        throw std::bad_alloc();
      }
    }
    Transform(const Summary& summary, double* in, fftw_complex* out) : s_(summary), in_(in), out_(out) {}
    ~Transform() { release(); }
    Transform(const Transform&) = delete;
    Transform& operator=(const Transform&) = delete;

    void column(const float* samples, Column& column) {
      for (int i = 0; i < s_.size_; ++i) in_[i] = samples[i] * s_.window_[i];
      fftw_execute_dft_r2c(s_.plan_, in_, out_);
      bins_.resize(static_cast<size_t>(s_.size_ / 2 + 1));
      for (int bin = 0; bin <= s_.size_ / 2; ++bin)
        bins_[bin] = out_[bin][0] * out_[bin][0] + out_[bin][1] * out_[bin][1];
      const double full_scale_peak = s_.size_ / 4.0;  // |X| of a full-scale sine under the window
      bin_levels_.resize(static_cast<size_t>(s_.interpolated_bins_));
      for (int bin = 0; bin < s_.interpolated_bins_; ++bin)
        bin_levels_[bin] = level_of(bins_[bin], full_scale_peak * full_scale_peak);
      for (int y = 0; y < plot_height; ++y)
        levels_[y] = static_cast<float>(s_.rows_[y].level(bins_, bin_levels_, full_scale_peak * full_scale_peak));
      static const ColourLevels colour = colour_levels_here();
      colour(levels_.data(), column.data());
    }

   private:
    void release() {
      if (!owned_) return;
      fftw_free(out_);
      fftw_free(in_);
    }
    const Summary& s_;
    double* in_;
    fftw_complex* out_;
    bool owned_ = false;
    std::vector<double> bins_;        // power of each FFT bin
    std::vector<double> bin_levels_;  // level of each of the lowest interpolated_bins_
    std::array<float, plot_height> levels_;  // of each row, from the top
  };

  // A transform taken for a while by one thread, then given back for the next:
  // their buffers are made once for each thread that takes columns at once, not
  // for each stretch (whose fresh pages the kernel would zero each time).
  class SpareTransform {
   public:
    explicit SpareTransform(Summary& summary)
        : summary_(summary), transform_(summary.spare_transforms_.take_spare()) {
      if (!transform_) transform_ = std::make_unique<Transform>(summary);
    }
    ~SpareTransform() { summary_.spare_transforms_.give_back(std::move(transform_)); }
    SpareTransform(const SpareTransform&) = delete;
    SpareTransform& operator=(const SpareTransform&) = delete;
    Transform& operator*() const { return *transform_; }

   private:
    Summary& summary_;
    std::unique_ptr<Transform> transform_;
  };

  int64_t centre_of(int64_t column) const {
    return static_cast<int64_t>((static_cast<double>(column) + phase_) * hop_);
  }
  // Frames received when the column's window is complete.
  int64_t column_end(int64_t column) const { return centre_of(column) + size_ / 2; }

  // The column just filled at columns_[taken_] counts; when the columns are
  // twice as many as the plot is wide, every other one goes.
  void take_column() {
    if (taken_ == 2 * plot_width) {
      for (int64_t k = 0; 2 * k < taken_; ++k) columns_[k] = columns_[2 * k];
      columns_[plot_width] = columns_[taken_];
      taken_ = plot_width;
      hop_ *= 2;
      phase_ /= 2;
    }
    ++taken_;
  }

  // The last size_ frames of the stream so far (those no column reads as silence).
  void keep_history(const MonoStretch& stretch) {
    const size_t kept = history_.size(), count = stretch.count;
    if (count >= kept) return stretch.copy_tail(history_.data(), kept);
    std::copy(history_.begin() + static_cast<ptrdiff_t>(count), history_.end(), history_.begin());
    stretch.copy_tail(history_.data() + (kept - count), count);
  }

  int rate_;
  const ColumnPlaces places_;  // those add_at() computes, which come before any thinning
  int size_;
  const bool fixed_;
  const int64_t expected_frames_;
  std::vector<float> history_;  // the last size_ frames before the next stretch (silence before the start)
  std::vector<float> window_samples_ = std::vector<float>(history_.size());
  std::vector<double> window_;
  std::array<RowSource, plot_height> rows_;
  int interpolated_bins_ = 0;  // bins that rows narrower than a bin fall between
  std::unique_ptr<Column[]> columns_{new Column[2 * plot_width + 1]};  // the first taken_ are the picture's
  int64_t taken_ = 0;
  double hop_ = 1, phase_ = 0.5;
  int64_t frames_ = 0, next_end_ = 0;
  double* in_ = nullptr;
  fftw_complex* out_ = nullptr;
  fftw_plan plan_ = nullptr;
  static constexpr int64_t threads_ahead = 16;  // started this part of the length before its end
  std::optional<DrawingThreads> threads_;  // for many columns at once, the plot and the PNG
  std::mutex sharing_;                     // held by the stretch whose columns they take
  SparePool<Transform> spare_transforms_;
  cairo_surface_t* image_ = nullptr;  // the picture, white until painted
  std::thread preparing_;             // prepare_picture, while the audio streams
  struct Labels {
    std::string title, subtitle;
  };
  std::optional<Labels> early_frame_;  // those of the frame drawn while the audio streamed
};

using Context = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

}  // namespace

#define PLUGIN_ENTRY extern "C" __attribute__((visibility("default")))

PLUGIN_ENTRY void* phaser_render_spectrogram_begin(int rate, int64_t expected_frames, unsigned threads) {
  try {
    return new Summary(rate, expected_frames, threads);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

PLUGIN_ENTRY void phaser_render_spectrogram_add_at(void* summary, const MonoStretch* stretch) {
  static_cast<Summary*>(summary)->add_at(*stretch);
}

PLUGIN_ENTRY void phaser_render_spectrogram_add(void* summary, size_t count, const float* mono, const size_t* bounds,
                                                size_t ranges) {
  Summary& s = *static_cast<Summary*>(summary);
  s.add({s.frames(), count, mono, bounds, ranges});
}

PLUGIN_ENTRY int phaser_render_spectrogram_finish(void* opaque, const char* title, const char* subtitle,
                                                  const char* png_path, char* error, size_t error_size) {
  Summary& summary = *static_cast<Summary*>(opaque);
  return answer_drawing([&] {
    const bool framed = summary.framed_as(title, subtitle);
    cairo_surface_t* image = summary.paint(framed);
    cairo_status_t status = cairo_surface_status(image);
    if (status == CAIRO_STATUS_SUCCESS) {
      Context cr(cairo_create(image), cairo_destroy);
      if (framed)
        draw_over_spectrogram_plot(cr.get(), summary.rate());
      else
        draw_spectrogram_frame(cr.get(), static_cast<double>(summary.frames()) / summary.rate(), summary.rate(), title, subtitle);
      status = cairo_status(cr.get());
    }
    const std::string failure = png_or_failure(status, image, png_path, summary.threads());
    summary.threads().stop();  // they leave while the caller goes on
    return failure;
  }, error, error_size);
}

PLUGIN_ENTRY void phaser_render_spectrogram_label(void* opaque, const char* title, const char* subtitle) {
  Summary& summary = *static_cast<Summary*>(opaque);
  if (!summary.length_given()) return;
  try {
    cairo_surface_t* image = summary.prepared_image();
    if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) return;
    Context cr(cairo_create(image), cairo_destroy);
    draw_spectrogram_frame(cr.get(), static_cast<double>(summary.frames_given()) / summary.rate(), summary.rate(), title, subtitle);
    if (cairo_status(cr.get()) == CAIRO_STATUS_SUCCESS) summary.framed(title, subtitle);
  } catch (const std::bad_alloc&) {  // drawn when finished
  }
}

PLUGIN_ENTRY void phaser_render_spectrogram_free(void* summary) { delete static_cast<Summary*>(summary); }
