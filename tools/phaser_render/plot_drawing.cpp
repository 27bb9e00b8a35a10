/*
 * Places picture labels by their measured extents and shortens frequencies into tick text.
 */
#include "plot_drawing.h"

#include <cmath>

const double frequency_ticks[13] = {20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000, 50000, 100000, 0};

void text_at(cairo_t* cr, const std::string& text, double x, double y, double align_x, double align_y) {
  cairo_text_extents_t extents;
  cairo_text_extents(cr, text.c_str(), &extents);
  // Cairo starts text at its baseline origin, so subtracting the bearings puts the inked box
  // itself at the aligned point.
  cairo_move_to(cr, x - align_x * extents.width - extents.x_bearing, y - align_y * extents.height - extents.y_bearing);
  cairo_show_text(cr, text.c_str());
}

std::string hz_label(double hz) {
  if (hz < 1000) return std::to_string(static_cast<int>(hz));
  const double k = hz / 1000;
  return (k == std::floor(k) ? std::to_string(static_cast<int>(k)) : std::to_string(k).substr(0, 3)) + "k";
}
