// Drawing shared by the pictures of the drawing plug-in: labels, frequency
// ticks, and how a picture becomes its PNG file.
#pragma once
#include <cairo.h>

#include <cstdio>
#include <new>
#include <string>

#include "png_writer.h"

// Draws `text` with its box aligned at (x, y): align 0 puts the box's left (or
// top) edge there, 0.5 its middle, 1 its right (or bottom) edge.
void text_at(cairo_t* cr, const std::string& text, double x, double y, double align_x, double align_y);

// "20", "500", "1k", "2.5k", "20k".
std::string hz_label(double hz);

// Tick frequencies for a log axis, ending at 0.
extern const double frequency_ticks[13];

// The picture's PNG when drawing it left `status` at success; otherwise what
// went wrong, as write_png reports it.
inline std::string png_or_failure(cairo_status_t status, cairo_surface_t* image, const char* path,
                                  DrawingThreads& threads) {
  return status == CAIRO_STATUS_SUCCESS ? write_png(image, path, threads) : cairo_status_to_string(status);
}

// How the drawing plug-in's entries answer: runs `draw`, which returns an empty
// string or what went wrong; 0 when it succeeded, else 1 with the reason (also
// running out of memory) in `error`.
template <typename Draw>
int answer_drawing(Draw&& draw, char* error, size_t error_size) {
  std::string failure;
  try {
    failure = draw();
  } catch (const std::bad_alloc&) {
    failure = "out of memory";
  }
  if (failure.empty()) return 0;
  std::snprintf(error, error_size, "%s", failure.c_str());
  return 1;
}
