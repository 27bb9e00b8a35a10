#include "spectrogram.h"

#include <cairo.h>
#include <fftw3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>

namespace {

constexpr int image_width = 1200, image_height = 720;
constexpr int plot_left = 90, plot_top = 60, plot_width = 960, plot_height = 590;
constexpr int bar_left = plot_left + plot_width + 25, bar_width = 18;
constexpr double lowest_hz = 20.0;
constexpr double floor_db = -100.0;  // bottom of the level scale; the top is 0 dBFS
constexpr double window_seconds = 0.046;

// Level in dB of each FFT bin for each column of the plot.
using Spectra = std::vector<std::vector<float>>;

int fft_size_for(int rate) {
  int size = 256;
  while (size < window_seconds * rate) size *= 2;
  return size;
}

// One Hann-windowed FFT per plot column, centred on the column's moment.
Spectra compute_spectra(const std::vector<float>& mono, int size) {
  double* in = fftw_alloc_real(size);
  fftw_complex* out = fftw_alloc_complex(size / 2 + 1);
  fftw_plan plan = fftw_plan_dft_r2c_1d(size, in, out, FFTW_ESTIMATE);
  std::vector<double> window(size);
  for (int i = 0; i < size; ++i) window[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / size);
  const double full_scale_peak = size / 4.0;  // |X| of a full-scale sine under the window
  Spectra spectra(plot_width, std::vector<float>(size / 2 + 1));
  const auto length = static_cast<double>(mono.size());
  for (int column = 0; column < plot_width; ++column) {
    const auto centre = static_cast<long>((column + 0.5) / plot_width * length);
    for (int i = 0; i < size; ++i) {
      const long at = centre - size / 2 + i;
      in[i] = at >= 0 && at < static_cast<long>(mono.size()) ? mono[at] * window[i] : 0.0;
    }
    fftw_execute(plan);
    for (int bin = 0; bin <= size / 2; ++bin) {
      const double magnitude = std::hypot(out[bin][0], out[bin][1]) / full_scale_peak;
      spectra[column][bin] = static_cast<float>(20.0 * std::log10(std::max(magnitude, 1e-12)));
    }
  }
  fftw_destroy_plan(plan);
  fftw_free(out);
  fftw_free(in);
  return spectra;
}

// Frequency at a height in the plot, 0 at the bottom and 1 at the top.
double frequency_at(double height, double nyquist) { return lowest_hz * std::pow(nyquist / lowest_hz, height); }
double height_of(double hz, double nyquist) { return std::log(hz / lowest_hz) / std::log(nyquist / lowest_hz); }

// Level of a plot row: the loudest bin within the row's band, or the
// interpolated level where the row is narrower than a bin.
double row_level(const std::vector<float>& bins, double lo_bin, double hi_bin) {
  const int last = static_cast<int>(bins.size()) - 1;
  const int first_bin = static_cast<int>(std::ceil(lo_bin)), end_bin = static_cast<int>(std::floor(hi_bin));
  if (end_bin >= first_bin) {
    float loudest = bins[std::min(first_bin, last)];
    for (int b = first_bin; b <= std::min(end_bin, last); ++b) loudest = std::max(loudest, bins[b]);
    return loudest;
  }
  const double middle = std::min<double>(0.5 * (lo_bin + hi_bin), last);
  const int below = static_cast<int>(middle);
  const double fraction = middle - below;
  return bins[below] + fraction * (bins[std::min(below + 1, last)] - bins[below]);
}

// Black through violet, red and orange to pale yellow.
std::array<double, 3> colour_of(double level_db) {
  static constexpr double stops[][3] = {
      {0.0, 0.0, 0.02}, {0.25, 0.05, 0.45}, {0.72, 0.13, 0.42}, {0.98, 0.5, 0.1}, {1.0, 0.98, 0.72}};
  constexpr int segments = 4;
  const double t = std::clamp((level_db - floor_db) / -floor_db, 0.0, 1.0) * segments;
  const int k = std::min(static_cast<int>(t), segments - 1);
  const double f = t - k;
  return {stops[k][0] + f * (stops[k + 1][0] - stops[k][0]), stops[k][1] + f * (stops[k + 1][1] - stops[k][1]),
          stops[k][2] + f * (stops[k + 1][2] - stops[k][2])};
}

uint32_t pixel_of(const std::array<double, 3>& rgb) {
  auto channel = [](double v) { return static_cast<uint32_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); };
  return 0xFF000000u | channel(rgb[0]) << 16 | channel(rgb[1]) << 8 | channel(rgb[2]);
}

void paint_plot(cairo_surface_t* image, const Spectra& spectra, int size, int rate) {
  const double nyquist = rate / 2.0, hz_per_bin = static_cast<double>(rate) / size;
  cairo_surface_flush(image);
  unsigned char* data = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  for (int y = 0; y < plot_height; ++y) {
    const double lo = frequency_at((plot_height - 1 - y) / static_cast<double>(plot_height), nyquist);
    const double hi = frequency_at((plot_height - y) / static_cast<double>(plot_height), nyquist);
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < plot_width; ++x)
      row[x] = pixel_of(colour_of(row_level(spectra[x], lo / hz_per_bin, hi / hz_per_bin)));
  }
  cairo_surface_mark_dirty(image);
}

void text_at(cairo_t* cr, const std::string& text, double x, double y, double align_x, double align_y) {
  cairo_text_extents_t extents;
  cairo_text_extents(cr, text.c_str(), &extents);
  cairo_move_to(cr, x - align_x * extents.width - extents.x_bearing, y - align_y * extents.height - extents.y_bearing);
  cairo_show_text(cr, text.c_str());
}

std::string hz_label(double hz) {
  if (hz < 1000) return std::to_string(static_cast<int>(hz));
  const double k = hz / 1000;
  return (k == std::floor(k) ? std::to_string(static_cast<int>(k)) : std::to_string(k).substr(0, 3)) + "k";
}

void draw_frequency_axis(cairo_t* cr, double nyquist) {
  static constexpr double ticks[] = {20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000, 50000, 100000};
  for (double hz : ticks) {
    if (hz > nyquist) break;
    const double y = plot_top + plot_height * (1.0 - height_of(hz, nyquist));
    cairo_set_source_rgba(cr, 1, 1, 1, 0.25);
    cairo_move_to(cr, plot_left, y);
    cairo_line_to(cr, plot_left + plot_width, y);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_move_to(cr, plot_left - 6, y);
    cairo_line_to(cr, plot_left, y);
    cairo_stroke(cr);
    text_at(cr, hz_label(hz), plot_left - 9, y, 1.0, 0.5);
  }
  cairo_save(cr);
  cairo_translate(cr, 22, plot_top + plot_height / 2.0);
  cairo_rotate(cr, -std::numbers::pi / 2);
  text_at(cr, "Frequency (Hz)", 0, 0, 0.5, 0.5);
  cairo_restore(cr);
}

double time_step_for(double seconds) {
  static constexpr double steps[] = {0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600};
  for (double step : steps)
    if (seconds / step <= 12) return step;
  return 1800;
}

void draw_time_axis(cairo_t* cr, double seconds) {
  const double step = time_step_for(seconds);
  for (int i = 0; i * step <= seconds + 1e-9; ++i) {
    const double t = i * step;
    const double x = plot_left + plot_width * (seconds > 0 ? t / seconds : 0);
    cairo_move_to(cr, x, plot_top + plot_height);
    cairo_line_to(cr, x, plot_top + plot_height + 6);
    cairo_stroke(cr);
    char label[32];
    std::snprintf(label, sizeof label, step < 1 ? "%.2f" : "%.0f", t);
    text_at(cr, label, x, plot_top + plot_height + 10, 0.5, 0.0);
  }
  text_at(cr, "Time (s)", plot_left + plot_width / 2.0, image_height - 12, 0.5, 1.0);
}

void draw_level_scale(cairo_t* cr) {
  for (int y = 0; y < plot_height; ++y) {
    const std::array<double, 3> rgb = colour_of(floor_db * (y + 0.5) / plot_height);
    cairo_set_source_rgb(cr, rgb[0], rgb[1], rgb[2]);
    cairo_rectangle(cr, bar_left, plot_top + y, bar_width, 1);
    cairo_fill(cr);
  }
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_rectangle(cr, bar_left, plot_top, bar_width, plot_height);
  cairo_stroke(cr);
  for (int db = 0; db >= floor_db; db -= 20) {
    const double y = plot_top + plot_height * (db / floor_db);
    cairo_move_to(cr, bar_left + bar_width, y);
    cairo_line_to(cr, bar_left + bar_width + 5, y);
    cairo_stroke(cr);
    text_at(cr, std::to_string(db), bar_left + bar_width + 8, y, 0.0, 0.5);
  }
  cairo_save(cr);
  cairo_translate(cr, image_width - 14, plot_top + plot_height / 2.0);
  cairo_rotate(cr, -std::numbers::pi / 2);
  text_at(cr, "Level (dBFS)", 0, 0, 0.5, 0.5);
  cairo_restore(cr);
}

void draw_frame(cairo_t* cr, cairo_surface_t* plot, const std::vector<float>& mono, int rate,
                const SpectrogramLabels& labels) {
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_surface(cr, plot, plot_left, plot_top);
  cairo_paint(cr);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_line_width(cr, 1.0);
  cairo_set_font_size(cr, 13);
  draw_frequency_axis(cr, rate / 2.0);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_rectangle(cr, plot_left, plot_top, plot_width, plot_height);
  cairo_stroke(cr);
  draw_time_axis(cr, static_cast<double>(mono.size()) / rate);
  draw_level_scale(cr);
  cairo_set_font_size(cr, 16);
  text_at(cr, labels.title, plot_left, 12, 0.0, 0.0);
  cairo_set_font_size(cr, 12);
  text_at(cr, labels.subtitle, plot_left, 36, 0.0, 0.0);
}

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using Context = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

}  // namespace

extern "C" __attribute__((visibility("default"))) int phaser_render_spectrogram(const float* mono, size_t count,
                                                                                int rate, const char* title,
                                                                                const char* subtitle,
                                                                                const char* png_path, char* error,
                                                                                size_t error_size) {
  const std::vector<float> samples(mono, mono + count);
  const int size = fft_size_for(rate);
  Surface plot(cairo_image_surface_create(CAIRO_FORMAT_RGB24, plot_width, plot_height), cairo_surface_destroy);
  paint_plot(plot.get(), compute_spectra(samples, size), size, rate);
  Surface image(cairo_image_surface_create(CAIRO_FORMAT_RGB24, image_width, image_height), cairo_surface_destroy);
  Context cr(cairo_create(image.get()), cairo_destroy);
  draw_frame(cr.get(), plot.get(), samples, rate, {title, subtitle});
  cairo_status_t status = cairo_status(cr.get());
  if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_write_to_png(image.get(), png_path);
  if (status == CAIRO_STATUS_SUCCESS) return 0;
  std::snprintf(error, error_size, "%s", cairo_status_to_string(status));
  return 1;
}
