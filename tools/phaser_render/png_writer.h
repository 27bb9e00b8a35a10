// The pictures' PNG files, their image data compressed on several threads.
#pragma once
#include <cairo.h>

#include <cstddef>
#include <string>

#include "drawing_threads.h"

// How the image data is compressed. Each row, Sub-filtered (a byte less the one a
// pixel before it: plots' flat runs and gradients become runs of zeros), is
// preceded by its filter byte; the rows are cut into stripes of whole rows, about
// `stripe_bytes` each, and each stripe is deflated at `level` on its own, primed
// with the `window_bytes` of filtered rows before it, so that it loses little
// against one stream (the stripes end in a sync flush; the last ends the stream).
// The stripes follow from the image's width alone, so that the file's bytes are
// the same whatever number of threads wrote it.
struct PngCompression {
  static constexpr int level = 1;  // zlib's fastest: the pictures lose little against its default size
  static constexpr size_t stripe_bytes = 64 << 10;
  static constexpr size_t window_bytes = 32 << 10;  // deflate's window, so all a stripe can refer back to
};

// Writes an RGB24 image surface as a PNG file, compressed on `threads`. Returns
// an empty string, or what went wrong.
std::string write_png(cairo_surface_t* image, const char* path, DrawingThreads& threads);
