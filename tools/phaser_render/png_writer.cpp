#include "png_writer.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "on_threads.h"

namespace {

// The image data as PNG stores it before compression: each row its filter byte
// and then its pixels' red, green and blue, cut into stripes of whole rows.
struct FilteredRows {
  FilteredRows(int width, int height)
      : row_bytes(1 + 3 * static_cast<size_t>(width)),
        stripe_rows(std::max<size_t>(1, PngCompression::stripe_bytes / row_bytes)),
        stripes((static_cast<size_t>(height) + stripe_rows - 1) / stripe_rows),
        bytes(row_bytes * static_cast<size_t>(height)) {}

  size_t stripe_begin(size_t stripe) const { return std::min(stripe * stripe_rows * row_bytes, bytes.size()); }
  size_t stripe_size(size_t stripe) const { return stripe_begin(stripe + 1) - stripe_begin(stripe); }

  const size_t row_bytes, stripe_rows, stripes;
  std::vector<unsigned char> bytes;
};

// A row of an RGB24 surface (0xXXRRGGBB words), Sub-filtered: each byte less the
// same channel's a pixel before (the low byte of a difference is that of the
// low bytes', so the unused top byte drops out).
void filter_row(const uint32_t* pixels, int width, unsigned char* out) {
  constexpr unsigned char sub_filter = 1;
  out[0] = sub_filter;
  uint32_t before = 0;
  for (int x = 0; x < width; ++x) {
    const uint32_t pixel = pixels[x];
    out[1 + 3 * x] = static_cast<unsigned char>((pixel >> 16) - (before >> 16));
    out[2 + 3 * x] = static_cast<unsigned char>((pixel >> 8) - (before >> 8));
    out[3 + 3 * x] = static_cast<unsigned char>(pixel - before);
    before = pixel;
  }
}

// One stripe of the image data compressed: its piece of the zlib stream (the
// first with the stream's header), and the Adler-32 of its filtered bytes.
struct DeflatedStripe {
  std::vector<unsigned char> bytes;
  uLong adler = 0;
  bool failed = false;  // no memory for it
};

// Deflates `size` bytes at `data`, which `history` bytes precede in the stream,
// as the piece of one zlib stream that the first, a middle or the `last` stripe
// is: the first begins the stream, the others continue it with the window that
// precedes them as dictionary; all but the last end byte-aligned on a sync flush.
bool deflate_piece(const unsigned char* data, size_t size, size_t history, bool last,
                   std::vector<unsigned char>& out) {
  constexpr int zlib_stream = 15, raw_deflate = -15, memory_level = 8;
  z_stream z{};
  if (deflateInit2(&z, PngCompression::level, Z_DEFLATED, history == 0 ? zlib_stream : raw_deflate, memory_level,
                   Z_DEFAULT_STRATEGY) != Z_OK)
    return false;
  const size_t primed = std::min(history, PngCompression::window_bytes);
  bool ok = primed == 0 || deflateSetDictionary(&z, data - primed, static_cast<uInt>(primed)) == Z_OK;
  constexpr size_t flush_marker = 16;  // the sync flush's empty stored block, beyond deflateBound's count
  size_t produced = 0;
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  try {
    out.resize(deflateBound(&z, static_cast<uLong>(size)) + flush_marker);
    while (ok) {
      z.next_out = out.data() + produced;
      z.avail_out = static_cast<uInt>(out.size() - produced);
      const int status = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
      produced = out.size() - z.avail_out;
      if (last ? status == Z_STREAM_END : status == Z_OK && z.avail_out > 0) break;
      ok = status == Z_OK || status == Z_BUF_ERROR;
      if (ok) out.resize(2 * out.size());
    }
    out.resize(produced);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  deflateEnd(&z);
  return ok;
}

// The image data of `image` as a zlib stream in pieces, stripe by stripe, each
// deflated on whichever thread is free; the stream's Adler-32 trailer into `adler`
// (already in the only piece when there is one). Empty when there was no memory.
std::vector<DeflatedStripe> deflate_image(cairo_surface_t* image, unsigned threads, uLong& adler) {
  const int width = cairo_image_surface_get_width(image), height = cairo_image_surface_get_height(image);
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  FilteredRows rows(width, height);
  std::vector<DeflatedStripe> stripes(rows.stripes);
  run_on_threads(rows.stripes, threads, [&](size_t stripe) {
    const size_t first_row = stripe * rows.stripe_rows;
    const size_t end_row = std::min(first_row + rows.stripe_rows, static_cast<size_t>(height));
    for (size_t y = first_row; y < end_row; ++y)
      filter_row(reinterpret_cast<const uint32_t*>(data + y * static_cast<size_t>(stride)), width,
                 rows.bytes.data() + y * rows.row_bytes);
  });
  run_on_threads(rows.stripes, threads, [&](size_t stripe) {
    const unsigned char* begin = rows.bytes.data() + rows.stripe_begin(stripe);
    const size_t size = rows.stripe_size(stripe);
    DeflatedStripe& out = stripes[stripe];
    out.failed = !deflate_piece(begin, size, rows.stripe_begin(stripe), stripe + 1 == rows.stripes, out.bytes);
    out.adler = adler32(adler32(0, nullptr, 0), begin, static_cast<uInt>(size));
  });
  adler = adler32(0, nullptr, 0);
  for (size_t stripe = 0; stripe < rows.stripes; ++stripe) {
    if (stripes[stripe].failed) return {};
    adler = adler32_combine(adler, stripes[stripe].adler, static_cast<z_off_t>(rows.stripe_size(stripe)));
  }
  return stripes;
}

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

// The compressed image data as IDAT chunks, one per stripe, the stream's Adler-32
// after the last when there are several.
void write_image_data(png_structp png, const std::vector<DeflatedStripe>& stripes, uLong adler) {
  static constexpr png_byte idat[5] = "IDAT";
  const png_byte trailer[4] = {static_cast<png_byte>(adler >> 24), static_cast<png_byte>(adler >> 16),
                               static_cast<png_byte>(adler >> 8), static_cast<png_byte>(adler)};
  for (size_t stripe = 0; stripe < stripes.size(); ++stripe) {
    const std::vector<unsigned char>& bytes = stripes[stripe].bytes;
    const bool ends_stream = stripe + 1 == stripes.size() && stripes.size() > 1;
    png_write_chunk_start(png, idat, static_cast<png_uint_32>(bytes.size() + (ends_stream ? sizeof trailer : 0)));
    png_write_chunk_data(png, bytes.data(), bytes.size());
    if (ends_stream) png_write_chunk_data(png, trailer, sizeof trailer);
    png_write_chunk_end(png);
  }
}

}  // namespace

std::string write_png(cairo_surface_t* image, const char* path, unsigned threads) {
  cairo_surface_flush(image);
  uLong adler = 0;
  const std::vector<DeflatedStripe> stripes = deflate_image(image, threads == 0 ? drawing_threads() : threads, adler);
  if (stripes.empty()) return "out of memory";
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
      png_set_IHDR(writer.png, writer.info, static_cast<png_uint_32>(cairo_image_surface_get_width(image)),
                   static_cast<png_uint_32>(cairo_image_surface_get_height(image)), 8, PNG_COLOR_TYPE_RGB,
                   PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
      png_write_info(writer.png, writer.info);
      write_image_data(writer.png, stripes, adler);
      static constexpr png_byte iend[5] = "IEND";
      png_write_chunk(writer.png, iend, nullptr, 0);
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
