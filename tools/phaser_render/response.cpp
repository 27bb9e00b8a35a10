// The magnitude response picture of the drawing plug-in: each impulse response
// through an FFT, drawn on a log frequency axis, its notches found and marked.
#include <cairo.h>
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>
#include <numbers>
#include <string>
#include <vector>

#include "plot_drawing.h"
#include "spectrogram.h"

namespace {

constexpr int image_width = 1200, image_height = 720;
// The plot spans x 90 to 1150 and y 60 to 650; titles and legend go above it, axis labels to its
// left and below.
constexpr int plot_left = 90, plot_top = 60, plot_width = 1060, plot_height = 590;
constexpr double lowest_hz = 20.0;
constexpr double floor_db = -60.0;  // the bottom of the plot; deeper notches reach it
// A notch: the lowest point within a third of an octave either side (the
// ripples that feedback makes at low frequencies are closer together), at least
// this far below the highest point within an octave either side.
constexpr double notch_depth_db = 10.0;

// Colours of the curves, in the order of the responses.
constexpr double curve_colours[][3] = {{0.10, 0.35, 0.80}, {0.15, 0.60, 0.25}, {0.80, 0.20, 0.15}, {0.5, 0.3, 0.6}};

// Levels of bins 0 to length / 2, so 65536 samples give 32769 levels. The transform is not scaled:
// an impulse of height 1 passed through unchanged reads 0 dB in every bin.
std::vector<double> magnitude_db(const double* response, size_t length) {
  const int size = static_cast<int>(length);
  double* in = fftw_alloc_real(length);
  fftw_complex* out = fftw_alloc_complex(length / 2 + 1);
  if (in == nullptr || out == nullptr) {
    fftw_free(in);
    fftw_free(out);
    throw std::bad_alloc();
  }
  // The input is filled after planning. FFTW_ESTIMATE leaves the arrays alone, but a measuring
  // flag would overwrite them.
  fftw_plan plan = fftw_plan_dft_r2c_1d(size, in, out, FFTW_ESTIMATE);
  std::copy(response, response + length, in);
  fftw_execute(plan);
  // The lower limit of 1e-12 makes an empty bin -240 dB instead of minus infinity, which would
  // spoil the interpolation between bins.
  std::vector<double> levels(length / 2 + 1);
  for (size_t bin = 0; bin < levels.size(); ++bin)
    levels[bin] = 20.0 * std::log10(std::max(std::hypot(out[bin][0], out[bin][1]), 1e-12));
  fftw_destroy_plan(plan);
  fftw_free(out);
  fftw_free(in);
  return levels;
}

// Answers the notches' frequencies in Hz, in ascending order.
std::vector<double> find_notches(const std::vector<double>& levels, double hz_per_bin) {
  std::vector<double> found;
  const long last = static_cast<long>(levels.size()) - 1;
  // Bin 0 is left out even when bins are wide. At 48000 Hz and 65536 samples a bin is about 0.73
  // Hz, so the search starts at bin 28.
  const long first = std::max(1L, static_cast<long>(std::ceil(lowest_hz / hz_per_bin)));
  for (long k = first; k < last; ++k) {
    // The third of an octave is measured upwards and used as the same number of bins on both
    // sides: for k = 100 it is 26, so bins 74 to 126 are compared. At least one neighbour each
    // side is needed for the lowest bins, where it would round to 0.
    const long near = std::max(1L, std::lround(k * (std::cbrt(2.0) - 1)));
    const long lo = std::max(0L, k - near), hi = k + near;
    if (hi > last) break;  // too near Nyquist to tell a notch from the curve's end
    bool lowest = true;
    // Strict on the left but not on the right, so a flat bottom counts once, at its first bin: in
    // 5, 2, 2, 5 the first 2 passes and the second fails against the first.
    for (long j = lo; j <= hi && lowest; ++j) lowest = j < k ? levels[j] > levels[k] : levels[j] >= levels[k];
    if (!lowest) continue;
    // An octave either side: bins 50 to 200 for k = 100, cut off at the last bin.
    const long wide_lo = std::max(0L, k / 2), wide_hi = std::min(last, 2 * k);
    const double highest = *std::max_element(levels.begin() + wide_lo, levels.begin() + wide_hi + 1);
    if (highest - levels[k] >= notch_depth_db) found.push_back(static_cast<double>(k) * hz_per_bin);
  }
  return found;
}

// Equal ratios take equal widths. With a Nyquist frequency of 20480 Hz the axis holds ten octaves
// of 106 pixels: 20 Hz falls at 90, 40 Hz at 196 and 20480 Hz at 1150. Needs hz above 0 and
// nyquist above lowest_hz.
double x_of(double hz, double nyquist) {
  return plot_left + plot_width * std::log(hz / lowest_hz) / std::log(nyquist / lowest_hz);
}

// The level at a frequency, between the bins either side.
double level_at(const std::vector<double>& levels, double bin) {
  // Stops one short of the last bin so that below + 1 exists; at Nyquist itself the fraction then
  // becomes 1 and the last level is returned.
  const size_t below = std::min(static_cast<size_t>(bin), levels.size() - 2);
  const double fraction = std::clamp(bin - static_cast<double>(below), 0.0, 1.0);
  return levels[below] + fraction * (levels[below + 1] - levels[below]);
}

// The scales shared by the grid, the curves and the notch marks. Levels beyond the range are drawn
// on the plot's edge; with top_db 18, 18 dB is at y 60, -21 dB at 355 and -60 dB at 650. top_db
// must be above floor_db.
struct Axes {
  double nyquist, top_db;
  double y_of(double db) const {
    return plot_top + plot_height * (top_db - std::clamp(db, floor_db, top_db)) / (top_db - floor_db);
  }
};

void draw_axes(cairo_t* cr, const Axes& axes) {
  cairo_set_line_width(cr, 1.0);
  cairo_set_font_size(cr, 13);
  // The list of ticks ends with a 0; those above Nyquist would fall right of the plot.
  for (const double* tick = frequency_ticks; *tick != 0 && *tick <= axes.nyquist; ++tick) {
    const double x = x_of(*tick, axes.nyquist);
    cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
    cairo_move_to(cr, x, plot_top);
    cairo_line_to(cr, x, plot_top + plot_height);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    text_at(cr, hz_label(*tick), x, plot_top + plot_height + 8, 0.5, 0.0);
  }
  // Starts from the highest multiple of 12 that fits, so the lines always meet 0 dB exactly and
  // the comparison with 0, which darkens that line, holds. A top of 18 gives 12, 0, -12 and so on
  // to -60.
  for (double db = std::floor(axes.top_db / 12) * 12; db >= floor_db; db -= 12) {
    const double y = axes.y_of(db);
    cairo_set_source_rgb(cr, db == 0 ? 0.6 : 0.88, db == 0 ? 0.6 : 0.88, db == 0 ? 0.6 : 0.88);
    cairo_move_to(cr, plot_left, y);
    cairo_line_to(cr, plot_left + plot_width, y);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    text_at(cr, std::to_string(static_cast<int>(db)), plot_left - 8, y, 1.0, 0.5);
  }
  cairo_rectangle(cr, plot_left, plot_top, plot_width, plot_height);
  cairo_stroke(cr);
  text_at(cr, "Frequency (Hz)", plot_left + plot_width / 2.0, image_height - 12, 0.5, 1.0);
  // Moves and turns the axes for this one label, which reads upwards; the restore keeps later
  // drawing upright.
  cairo_save(cr);
  cairo_translate(cr, 22, plot_top + plot_height / 2.0);
  cairo_rotate(cr, -std::numbers::pi / 2);
  text_at(cr, "Magnitude (dB)", 0, 0, 0.5, 0.5);
  cairo_restore(cr);
}

// A curve, dashed for crosstalk, and its notches marked when given.
void draw_curve(cairo_t* cr, const Axes& axes, const std::vector<double>& levels, double hz_per_bin,
                const std::vector<double>& notches, const double* colour, int row, bool dashed) {
  // The saved state keeps the clip and the dashes to the curve alone; the notch marks after the
  // restore are solid and may reach outside the plot.
  cairo_save(cr);
  cairo_rectangle(cr, plot_left, plot_top, plot_width, plot_height);
  cairo_clip(cr);
  cairo_set_source_rgb(cr, colour[0], colour[1], colour[2]);
  cairo_set_line_width(cr, 2.0);
  const double dash[] = {7.0, 4.0};
  if (dashed) cairo_set_dash(cr, dash, 2, 0.0);
  // One point for each pixel column, both edges included, by the inverse of x_of: with Nyquist at
  // 20480 Hz, column 530 is 640 Hz.
  for (int x = 0; x <= plot_width; ++x) {
    const double hz = lowest_hz * std::pow(axes.nyquist / lowest_hz, static_cast<double>(x) / plot_width);
    const double y = axes.y_of(level_at(levels, hz / hz_per_bin));
    if (x == 0)
      cairo_move_to(cr, plot_left + x, y);
    else
      cairo_line_to(cr, plot_left + x, y);
  }
  cairo_stroke(cr);
  cairo_restore(cr);
  // Each notch: a mark on the curve and its frequency below the top edge.
  cairo_set_font_size(cr, 11);
  for (const double hz : notches) {
    const double x = x_of(hz, axes.nyquist), y = axes.y_of(level_at(levels, hz / hz_per_bin));
    cairo_set_source_rgb(cr, colour[0], colour[1], colour[2]);
    cairo_move_to(cr, x, y - 3);
    cairo_line_to(cr, x - 5, y - 12);
    cairo_line_to(cr, x + 5, y - 12);
    cairo_close_path(cr);
    cairo_fill(cr);
    char label[32];
    std::snprintf(label, sizeof label, "%.0f", hz);
    // Each curve has its own row, 14 pixels below the last, so that notches of different curves at
    // close frequencies keep their labels apart.
    text_at(cr, label, x, plot_top + 6 + 14 * row, 0.5, 0.0);
  }
}

// Crosstalk curves start again at the first colour, so each matches the direct curve at the same
// place: with crosstalk_from 3, curve 4 has the colour of curve 1. Beyond four the colours repeat.
const double* colour_of(size_t curve, size_t crosstalk_from) {
  return curve_colours[(curve < crosstalk_from ? curve : curve - crosstalk_from) % std::size(curve_colours)];
}

// One entry for each curve before `crosstalk_from`, and one dashed, in black,
// for all the crosstalk curves under the first one's name.
void draw_legend(cairo_t* cr, const char* const* names, size_t count, size_t crosstalk_from) {
  constexpr double black[3] = {0, 0, 0};
  cairo_set_font_size(cr, 12);
  // Laid out leftwards from the plot's right edge, last entry first, as each entry's width is
  // known only once its text is measured.
  double x = plot_left + plot_width;
  const size_t entries = crosstalk_from < count ? crosstalk_from + 1 : count;
  for (size_t i = entries; i-- > 0;) {
    cairo_text_extents_t extents;
    cairo_text_extents(cr, names[i], &extents);
    // The 40 pixels are the 22 of the colour sample, 6 before the text and 12 after it.
    x -= extents.x_advance + 40;
    const bool crosstalk = i >= crosstalk_from;
    const double* colour = crosstalk ? black : colour_of(i, crosstalk_from);
    cairo_set_source_rgb(cr, colour[0], colour[1], colour[2]);
    // Two dashes of 9 with a gap of 4 are as wide as the solid sample of 22.
    cairo_rectangle(cr, x, 40, crosstalk ? 9 : 22, 4);
    if (crosstalk) cairo_rectangle(cr, x + 13, 40, 9, 4);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    text_at(cr, names[i], x + 28, 42, 0.0, 0.5);
  }
}

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using Context = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

}  // namespace

// Looked up by name, hence the C linkage. `responses` holds `count` runs of `length` samples, the
// crosstalk ones from index `crosstalk_from` on. The caller owns the result arrays: `notches` has
// a row of `most_notches` for each curve, of which `notch_counts` tells how many are filled, and
// `peaks` has a frequency and a level for each.
extern "C" __attribute__((visibility("default"))) int phaser_render_response(
    const double* responses, size_t count, size_t crosstalk_from, size_t length, int rate, const char* const* names,
    const char* title, const char* subtitle, const char* png_path, unsigned threads, double* notches,
    size_t most_notches, size_t* notch_counts, double* peaks, char* error, size_t error_size) {
  return answer_drawing([&] {
    DrawingThreads drawing(threads);
    drawing.start();  // while the curves are computed
    const double hz_per_bin = static_cast<double>(rate) / static_cast<double>(length);
    std::vector<std::vector<double>> levels, found;
    // Starting at 0 keeps the 0 dB line in the picture even when all the curves lie below it.
    double loudest = 0;
    for (size_t i = 0; i < count; ++i) {
      levels.push_back(magnitude_db(responses + i * length, length));
      found.push_back(find_notches(levels.back(), hz_per_bin));
      const auto peak = std::max_element(levels.back().begin(), levels.back().end());
      peaks[2 * i] = static_cast<double>(peak - levels.back().begin()) * hz_per_bin;
      peaks[2 * i + 1] = *peak;
      loudest = std::max(loudest, *peak);
      // When there are too many, the lowest frequencies are kept, as the list ascends. The picture
      // still marks all those of a direct curve.
      notch_counts[i] = std::min(found.back().size(), most_notches);
      std::copy_n(found.back().begin(), notch_counts[i], notches + i * most_notches);
    }
    // The next multiple of 12 plus 6 dB of headroom: a peak of 7 dB gives 18. A peak of 0 would
    // give 6 and is raised to 12; one of 70 would give 78 and is held at 60, the curve running
    // flat along the top edge.
    const Axes axes{rate / 2.0, std::clamp(std::ceil(loudest / 12) * 12 + 6, 12.0, 60.0)};
    Surface image(cairo_image_surface_create(CAIRO_FORMAT_RGB24, image_width, image_height), cairo_surface_destroy);
    Context cr(cairo_create(image.get()), cairo_destroy);
    cairo_set_source_rgb(cr.get(), 1, 1, 1);
    cairo_paint(cr.get());
    cairo_select_font_face(cr.get(), "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    draw_axes(cr.get(), axes);
    for (size_t i = 0; i < count; ++i) {
      const bool crosstalk = i >= crosstalk_from;
      draw_curve(cr.get(), axes, levels[i], hz_per_bin, crosstalk ? std::vector<double>{} : found[i],
                 colour_of(i, crosstalk_from), static_cast<int>(i), crosstalk);
    }
    draw_legend(cr.get(), names, count, crosstalk_from);
    cairo_set_source_rgb(cr.get(), 0, 0, 0);
    cairo_set_font_size(cr.get(), 16);
    text_at(cr.get(), title, plot_left, 12, 0.0, 0.0);
    cairo_set_font_size(cr.get(), 12);
    text_at(cr.get(), subtitle, plot_left, 36, 0.0, 0.0);
    // A cairo context keeps its first error and ignores later drawing, so one check at the end
    // covers all the steps above.
    return png_or_failure(cairo_status(cr.get()), image.get(), png_path, drawing);
  }, error, error_size);
}
