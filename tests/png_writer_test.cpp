// The pictures' PNG writer, which deflates the image in stripes on several
// threads: its files read back by a decoder of the tests' own (Python's zlib,
// no libpng) and by libpng (through cairo) hold the surface's pixels exactly, and
// their bytes do not depend on the number of threads.
#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "png_writer.h"
#include "scratch_dir.h"

namespace {

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;

// A picture like the pictures: white margins, a block of noise (which deflate
// cannot shrink, so that stripes end at many places in the stream), flat runs
// and a pattern that repeats every 50 rows, so that stripes refer back across
// their starts. The unused top byte of each word is left random: it is not stored.
Surface test_image(int width, int height) {
  Surface image(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height), cairo_surface_destroy);
  std::mt19937 random(static_cast<unsigned>(width * 7919 + height));
  unsigned char* data = cairo_image_surface_get_data(image.get());
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * cairo_image_surface_get_stride(image.get()));
    for (int x = 0; x < width; ++x) {
      uint32_t rgb = 0xFFFFFF;
      if (y % 97 < 40 && x % 300 < 200) rgb = random() & 0xFFFFFF;
      else if (y % 97 < 80) rgb = static_cast<uint32_t>((x * 37 + y % 50 * 11) % 256) * 0x010203u & 0xFFFFFF;
      row[x] = (random() & 0xFF000000u) | rgb;
    }
  }
  cairo_surface_mark_dirty(image.get());
  return image;
}

std::string rgb_of(cairo_surface_t* image) {
  cairo_surface_flush(image);
  std::string rgb;
  const int width = cairo_image_surface_get_width(image), height = cairo_image_surface_get_height(image);
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(image) +
                                                        static_cast<size_t>(y) * cairo_image_surface_get_stride(image));
    for (int x = 0; x < width; ++x)
      rgb += {static_cast<char>(row[x] >> 16), static_cast<char>(row[x] >> 8), static_cast<char>(row[x])};
  }
  return rgb;
}

class PngWriter : public ScratchDirTest {
 protected:
  PngWriter() : ScratchDirTest("png_writer_test_") {}

  // The pixels as the tests' own decoder reads them; empty when it refuses the file.
  std::string decoded_pixels(const std::string& png) {
    const std::string command = std::string("'") + PYTHON_WITH_NUMPY + "' '" + PNG_PIXELS_SCRIPT + "' '" + png +
                                "' > '" + path("pixels.rgb") + "'";
    return std::system(command.c_str()) == 0 ? bytes_of(path("pixels.rgb")) : "";
  }
};

TEST_F(PngWriter, IndependentDecodersReadTheSurfacesPixelsWrittenOnAnyNumberOfThreads) {
  if (std::string(PYTHON_WITH_NUMPY).empty()) GTEST_SKIP() << "no Python with numpy to decode the files";
  struct Case {
    int width, height;
  };
  // The spectrogram's size (many stripes of 18 rows, the last short); one pixel;
  // one stripe alone; rows wider than a stripe (a row per stripe); many thin rows.
  DrawingThreads one(1), five(5);
  for (const Case c : {Case{1200, 720}, Case{1, 1}, Case{7, 33}, Case{30000, 5}, Case{3, 9000}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const Surface image = test_image(c.width, c.height);
    ASSERT_EQ(write_png(image.get(), path("one.png").c_str(), one), "");
    ASSERT_EQ(write_png(image.get(), path("many.png").c_str(), five), "");
    EXPECT_TRUE(bytes_of(path("one.png")) == bytes_of(path("many.png")));
    const std::string pixels = rgb_of(image.get());
    EXPECT_TRUE(decoded_pixels(path("many.png")) == pixels);
    const Surface read(cairo_image_surface_create_from_png(path("many.png").c_str()), cairo_surface_destroy);
    ASSERT_EQ(cairo_surface_status(read.get()), CAIRO_STATUS_SUCCESS);
    EXPECT_TRUE(rgb_of(read.get()) == pixels);
  }
}

TEST_F(PngWriter, SaysWhyAFileCannotBeWritten) {
  const Surface image = test_image(1200, 720);
  DrawingThreads threads(3);
  EXPECT_EQ(write_png(image.get(), "/dev/full", threads), "No space left on device");
  EXPECT_EQ(write_png(image.get(), path("nowhere/out.png").c_str(), threads), "No such file or directory");
}

}  // namespace
