/*
 * Draws the axes, labels and level scale around a spectrogram plot with cairo, and repaints the
 * parts that lie over the plot once its columns are there. Both entry points take their grid lines
 * and border from the same helpers and layout constants, so the two passes land on the same
 * pixels. The helpers pass colour, line width and font size along through the cairo context, so
 * their order matters.
 */
#include "spectrogram_frame.h"

#include <array>
#include <cstdio>
#include <numbers>
#include <string>

#include "plot_drawing.h"
#include "spectrogram_layout.h"

using namespace spectrogram_layout;

namespace {

// A frequency's line across the plot; returns its height in the image.
double draw_grid_line(cairo_t* cr, double hz, double nyquist) {
  // Cairo's y grows downward, hence the flip: 20 Hz has height 0 and lands at 60 + 590 = 650,
  // Nyquist at 60.
  const double y = plot_top + plot_height * (1.0 - height_of(hz, nyquist));
  cairo_set_source_rgba(cr, 1, 1, 1, 0.25);
  cairo_move_to(cr, plot_left, y);
  cairo_line_to(cr, plot_left + plot_width, y);
  cairo_stroke(cr);
  return y;
}

void draw_plot_border(cairo_t* cr) {
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_rectangle(cr, plot_left, plot_top, plot_width, plot_height);
  cairo_stroke(cr);
}

void draw_frequency_axis(cairo_t* cr, double nyquist) {
  for (const double* tick = frequency_ticks; *tick != 0; ++tick) {
    const double hz = *tick;
    // Stopping at the first tick above Nyquist relies on the table rising; its end is marked by 0.
    if (hz > nyquist) break;
    const double y = draw_grid_line(cr, hz, nyquist);
    // The grid line left translucent white as the source, so black is set again for the tick.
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

// The smallest step that gives at most 12 intervals: for 200 s, 15 gives 13.3 and is passed over,
// 30 gives 6.7 and is taken.
double time_step_for(double seconds) {
  static constexpr double steps[] = {0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600};
  for (double step : steps)
    if (seconds / step <= 12) return step;
  return 1800;
}

// Sets no colour of its own: it draws with the black that draw_plot_border leaves.
void draw_time_axis(cairo_t* cr, double seconds) {
  const double step = time_step_for(seconds);
  // The tolerance keeps a last tick that rounding pushes past the end: 6 * 0.05 comes out just
  // above 0.3.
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
    // Sampled at the middle of each pixel row, from about -0.08 dB at the top to -99.92 at the
    // bottom.
    const std::array<double, 3> rgb = colour_of(floor_db * (y + 0.5) / plot_height);
    cairo_set_source_rgb(cr, rgb[0], rgb[1], rgb[2]);
    cairo_rectangle(cr, bar_left, plot_top + y, bar_width, 1);
    cairo_fill(cr);
  }
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_rectangle(cr, bar_left, plot_top, bar_width, plot_height);
  cairo_stroke(cr);
  for (int db = 0; db >= floor_db; db -= 20) {
    // floor_db is a double, so this is no integer division: -20 gives 0.2, 118 pixels down.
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

}  // namespace

void draw_spectrogram_frame(cairo_t* cr, double seconds, int rate, const char* title, const char* subtitle) {
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_line_width(cr, 1.0);
  cairo_set_font_size(cr, 13);
  draw_frequency_axis(cr, rate / 2.0);
  draw_plot_border(cr);
  draw_time_axis(cr, seconds);
  draw_level_scale(cr);
  cairo_set_font_size(cr, 16);
  text_at(cr, title, plot_left, 12, 0.0, 0.0);
  cairo_set_font_size(cr, 12);
  text_at(cr, subtitle, plot_left, 36, 0.0, 0.0);
}

void draw_over_spectrogram_plot(cairo_t* cr, int rate) {
  // A stroke straddles its path, so without the clip the border's outer half would be painted
  // twice. The clip stays set on `cr` afterwards.
  cairo_rectangle(cr, plot_left, plot_top, plot_width, plot_height);
  cairo_clip(cr);
  cairo_set_line_width(cr, 1.0);
  for (const double* tick = frequency_ticks; *tick != 0 && *tick <= rate / 2.0; ++tick)
    draw_grid_line(cr, *tick, rate / 2.0);
  draw_plot_border(cr);
}
