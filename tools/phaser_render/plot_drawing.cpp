#include "plot_drawing.h"

#include <png.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

const double frequency_ticks[13] = {20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000, 50000, 100000, 0};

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

namespace {

struct PngWriter {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngWriter() { png_destroy_write_struct(&png, &info); }
};

// The system's reason when a write failed, libpng's message otherwise.
thread_local int failed_errno = 0;

extern "C" void png_failed(png_structp png, png_const_charp message) {
  failed_errno = errno;
  std::snprintf(static_cast<char*>(png_get_error_ptr(png)), 256, "%s", message);
  png_longjmp(png, 1);
}

}  // namespace

std::string write_png(cairo_surface_t* image, const char* path) {
  cairo_surface_flush(image);
  const int width = cairo_image_surface_get_width(image), height = cairo_image_surface_get_height(image);
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  std::vector<unsigned char> row(static_cast<size_t>(width) * 3);
  FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return std::strerror(errno);
  char error[256] = "";
  failed_errno = 0;
  volatile bool written = false;  // set between setjmp and a possible longjmp
  {
    PngWriter writer;
    writer.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, error, png_failed, nullptr);
    if (writer.png != nullptr) writer.info = png_create_info_struct(writer.png);
    if (writer.info != nullptr && setjmp(png_jmpbuf(writer.png)) == 0) {
      png_init_io(writer.png, file);
      png_set_compression_level(writer.png, 1);
      png_set_filter(writer.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
      png_set_IHDR(writer.png, writer.info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                   PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
      png_write_info(writer.png, writer.info);
      for (int y = 0; y < height; ++y) {
        const auto* pixels = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
        for (int x = 0; x < width; ++x) {
          row[3 * x] = static_cast<unsigned char>(pixels[x] >> 16);
          row[3 * x + 1] = static_cast<unsigned char>(pixels[x] >> 8);
          row[3 * x + 2] = static_cast<unsigned char>(pixels[x]);
        }
        png_write_row(writer.png, row.data());
      }
      png_write_end(writer.png, nullptr);
      written = true;
    } else if (error[0] == '\0') {
      std::snprintf(error, sizeof error, "out of memory");
    }
  }
  const bool write_failed = std::ferror(file) != 0;
  const bool flushed = std::fflush(file) == 0 && !std::ferror(file);
  const int flush_errno = errno;
  const bool closed = std::fclose(file) == 0;
  if (!written) return write_failed && failed_errno != 0 ? std::strerror(failed_errno) : error;
  if (!flushed || !closed) return std::strerror(flushed ? errno : flush_errno);
  return "";
}
