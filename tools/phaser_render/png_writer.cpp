#include "png_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "drawing_threads.h"
#include "spare_pool.h"

namespace {

// How the image's rows fall into stripes.
struct StripeLayout {
  StripeLayout(int width, int height)
      : width(width),
        height(static_cast<size_t>(height)),
        row_bytes(1 + 3 * static_cast<size_t>(width)),
        stripe_rows(std::max<size_t>(1, PngCompression::stripe_bytes / row_bytes)),
        window_rows((PngCompression::window_bytes + row_bytes - 1) / row_bytes),
        stripes((this->height + stripe_rows - 1) / stripe_rows) {}

  size_t first_row(size_t stripe) const { return std::min(stripe * stripe_rows, height); }

  int width;
  size_t height, row_bytes, stripe_rows;
  size_t window_rows;  // enough whole rows to fill deflate's window
  size_t stripes;
};

// A row of an RGB24 surface (0xXXRRGGBB words) as PNG stores it, Sub-filtered:
// its filter byte, then each byte less the same channel's a pixel before (the low
// byte of a difference is that of the low bytes', so the unused top byte drops out).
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

constexpr unsigned char idat[4] = {'I', 'D', 'A', 'T'};

// One stripe of the image data compressed: its piece of the zlib stream (the
// first with the stream's header), the Adler-32 of its filtered rows, and the
// CRC of its IDAT chunk so far (the last chunk's ends with the stream's check).
struct DeflatedStripe {
  std::vector<unsigned char> bytes;
  uLong adler = 0, crc = 0;
  bool failed = false;  // no memory for it
};

// What a thread deflating stripes works in, kept from one stripe to the next
// (by one thread at a time): the filtered rows, room for the compressed bytes,
// and zlib's state, laid in a block of its own. Made afresh for each stripe,
// they went back to the system and came again as fresh pages, which the kernel
// zeroes first.
class StripeWork {
 public:
  explicit StripeWork(const StripeLayout& layout)
      : rows_(new unsigned char[(layout.window_rows + layout.stripe_rows) * layout.row_bytes]),
        zlib_(new unsigned char[zlib_bytes]) {}
  StripeWork(const StripeWork&) = delete;
  StripeWork& operator=(const StripeWork&) = delete;

  unsigned char* rows() const { return rows_.get(); }
  std::vector<unsigned char>& room() { return room_; }  // grows as need be, kept

  // zlib's allocations, from the block while it lasts (zlib 1.2's state at the
  // pictures' settings takes about 260 KB); the block is reused from the next
  // deflateInit2 on, once deflateEnd has given everything back.
  static voidpf allocate(voidpf opaque, uInt items, uInt size) {
    StripeWork& work = *static_cast<StripeWork*>(opaque);
    const size_t bytes = (static_cast<size_t>(items) * size + 63) & ~size_t{63};
    if (work.zlib_used_ + bytes > zlib_bytes) return std::malloc(static_cast<size_t>(items) * size);
    void* at = work.zlib_.get() + work.zlib_used_;
    work.zlib_used_ += bytes;
    return at;
  }
  static void release(voidpf opaque, voidpf address) {
    StripeWork& work = *static_cast<StripeWork*>(opaque);
    const auto* at = static_cast<unsigned char*>(address);
    if (at < work.zlib_.get() || at >= work.zlib_.get() + zlib_bytes) std::free(address);
  }
  void reuse_zlib_block() { zlib_used_ = 0; }

 private:
  static constexpr size_t zlib_bytes = 512 << 10;
  std::unique_ptr<unsigned char[]> rows_;
  std::unique_ptr<unsigned char[]> zlib_;
  size_t zlib_used_ = 0;
  std::vector<unsigned char> room_;
};

// Deflates `size` bytes at `data`, after `primed` bytes of the stream just before
// them, as the piece of one zlib stream that the first (nothing before it), a
// middle or the `last` stripe is: the first begins the stream, the others go on
// with a raw deflate primed with the window before them; all but the last end
// byte-aligned on a sync flush. Into `out`, through the work's room.
bool deflate_piece(const unsigned char* data, size_t size, size_t primed, bool last, StripeWork& work,
                   std::vector<unsigned char>& out) {
  constexpr int zlib_stream = 15, raw_deflate = -15, memory_level = 8;
  z_stream z{};
  z.zalloc = StripeWork::allocate;
  z.zfree = StripeWork::release;
  z.opaque = &work;
  work.reuse_zlib_block();
  if (deflateInit2(&z, PngCompression::level, Z_DEFLATED, primed == 0 ? zlib_stream : raw_deflate, memory_level,
                   Z_DEFAULT_STRATEGY) != Z_OK)
    return false;
  bool ok = primed == 0 || deflateSetDictionary(&z, data - primed, static_cast<uInt>(primed)) == Z_OK;
  constexpr size_t flush_marker = 16;  // the sync flush's empty stored block, beyond deflateBound's count
  size_t produced = 0;
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  std::vector<unsigned char>& room = work.room();
  try {
    room.resize(std::max(room.size(), deflateBound(&z, static_cast<uLong>(size)) + flush_marker));
    while (ok) {
      z.next_out = room.data() + produced;
      z.avail_out = static_cast<uInt>(room.size() - produced);
      const int status = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
      produced = room.size() - z.avail_out;
      if (last ? status == Z_STREAM_END : status == Z_OK && z.avail_out > 0) break;
      ok = status == Z_OK || status == Z_BUF_ERROR;
      if (ok) room.resize(2 * room.size());
    }
    if (ok) out.assign(room.data(), room.data() + produced);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  deflateEnd(&z);
  return ok;
}

// A stripe's rows filtered, after the rows of the window before it, then
// deflated; its checks. On any thread: it reads the image and writes `work` and
// `out` alone.
void deflate_stripe(const unsigned char* image, int stride, const StripeLayout& layout, size_t stripe,
                    StripeWork& work, DeflatedStripe& out) {
  const size_t first = layout.first_row(stripe), end = layout.first_row(stripe + 1);
  const size_t from = first - std::min(first, layout.window_rows);
  unsigned char* rows = work.rows();
  for (size_t y = from; y < end; ++y)
    filter_row(reinterpret_cast<const uint32_t*>(image + y * static_cast<size_t>(stride)), layout.width,
               rows + (y - from) * layout.row_bytes);
  const unsigned char* own = rows + (first - from) * layout.row_bytes;
  const size_t size = (end - first) * layout.row_bytes;
  const size_t primed = std::min(static_cast<size_t>(own - rows), PngCompression::window_bytes);
  out.failed = !deflate_piece(own, size, primed, stripe + 1 == layout.stripes, work, out.bytes);
  out.adler = adler32(adler32(0, nullptr, 0), own, static_cast<uInt>(size));
  out.crc = crc32(crc32(0, nullptr, 0), idat, sizeof idat);
  out.crc = crc32(out.crc, out.bytes.data(), static_cast<uInt>(out.bytes.size()));
}

// The stripes' works, each taken by a thread for a stripe and given back.
class SpareWorks {
 public:
  explicit SpareWorks(const StripeLayout& layout) : layout_(layout) {}
  std::unique_ptr<StripeWork> take() {  // nullptr when there is no memory for one
    if (std::unique_ptr<StripeWork> work = spare_.take_spare()) return work;
    try {
      return std::make_unique<StripeWork>(layout_);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  void give_back(std::unique_ptr<StripeWork> work) { spare_.give_back(std::move(work)); }

 private:
  const StripeLayout& layout_;
  SparePool<StripeWork> spare_;
};

// A big-endian 32-bit number, as PNG stores its numbers.
void store_u32(unsigned char* at, uLong value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}

// The file's bytes in order, written one piece after another (on any thread,
// one at a time), and the system's reason when a write failed.
class PngFile {
 public:
  explicit PngFile(FILE* file) : file_(file) {}
  void put(const void* data, size_t size) {
    if (!ok_ || size == 0) return;
    ok_ = std::fwrite(data, 1, size, file_) == size;
    if (!ok_) errno_ = errno;  // errno is the writing thread's own
  }
  void put_u32(uLong value) {
    unsigned char bytes[4];
    store_u32(bytes, value);
    put(bytes, sizeof bytes);
  }
  // A chunk whose CRC is computed here.
  void chunk(const char (&type)[5], const unsigned char* data, size_t size) {
    put_u32(size);
    put(type, 4);
    put(data, size);
    uLong crc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(type), 4);
    if (size > 0) crc = crc32(crc, data, static_cast<uInt>(size));  // (no data would restart it)
    put_u32(crc);
  }
  bool ok() const { return ok_; }
  int failure() const { return errno_; }

 private:
  FILE* file_;
  bool ok_ = true;
  int errno_ = 0;
};

// The image data as IDAT chunks, one per stripe, written in order as the
// stripes come in: each by the thread that deflated it when those before it are
// written, else by the one that writes the last of those; outside the lock, so
// that the threads that end stripes meanwhile go on to the next. The stream's Adler-32,
// combined stripe by stripe, ends the last chunk when there are several (a single
// piece is a whole zlib stream already).
class ImageData {
 public:
  ImageData(PngFile& png, const StripeLayout& layout)
      : png_(png), layout_(layout), stripes_(layout.stripes), deflated_(layout.stripes, false) {}

  DeflatedStripe& operator[](size_t stripe) { return stripes_[stripe]; }
  // Stripe `stripe` is deflated (or failed): written, with those after it that wait for it.
  void deflated(size_t stripe) {
    std::unique_lock lock(mutex_);
    deflated_[stripe] = true;
    if (writing_) return;  // the thread writing comes to it
    writing_ = true;
    for (; written_ < stripes_.size() && deflated_[written_]; ++written_) {
      const size_t next = written_;
      lock.unlock();
      put(next);
      lock.lock();
    }
    writing_ = false;
  }
  bool failed() const { return failed_; }  // a stripe had no memory: the file is not whole

 private:
  void put(size_t stripe) {
    DeflatedStripe& piece = stripes_[stripe];
    failed_ = failed_ || piece.failed;
    if (failed_) return;
    const size_t rows = layout_.first_row(stripe + 1) - layout_.first_row(stripe);
    adler_ = adler32_combine(adler_, piece.adler, static_cast<z_off_t>(rows * layout_.row_bytes));
    unsigned char check[4];
    store_u32(check, adler_);
    const bool ends_stream = stripe + 1 == stripes_.size() && stripes_.size() > 1;
    png_.put_u32(piece.bytes.size() + (ends_stream ? sizeof check : 0));
    png_.put(idat, sizeof idat);
    png_.put(piece.bytes.data(), piece.bytes.size());
    if (ends_stream) png_.put(check, sizeof check);
    png_.put_u32(ends_stream ? crc32(piece.crc, check, sizeof check) : piece.crc);
    std::vector<unsigned char>().swap(piece.bytes);
  }

  PngFile& png_;
  const StripeLayout& layout_;
  std::vector<DeflatedStripe> stripes_;
  std::mutex mutex_;  // over what follows
  std::vector<bool> deflated_;
  size_t written_ = 0;
  bool writing_ = false;  // a thread writes: it alone touches the file and what follows
  uLong adler_ = adler32(0, nullptr, 0);
  bool failed_ = false;
};

void put_header(PngFile& png, int width, int height) {
  static constexpr unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  png.put(signature, sizeof signature);
  constexpr unsigned char depth = 8, rgb = 2, deflate = 0, adaptive_filters = 0, no_interlace = 0;
  unsigned char header[13] = {0, 0, 0, 0, 0, 0, 0, 0, depth, rgb, deflate, adaptive_filters, no_interlace};
  store_u32(header, static_cast<uLong>(width));
  store_u32(header + 4, static_cast<uLong>(height));
  png.chunk("IHDR", header, sizeof header);
}

}  // namespace

std::string write_png(cairo_surface_t* image, const char* path, DrawingThreads& threads) {
  cairo_surface_flush(image);
  const int width = cairo_image_surface_get_width(image), height = cairo_image_surface_get_height(image);
  FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return std::strerror(errno);
  PngFile png(file);
  put_header(png, width, height);
  const StripeLayout layout(width, height);
  ImageData data(png, layout);
  SpareWorks works(layout);
  threads.run(layout.stripes, [&](size_t stripe) {
    std::unique_ptr<StripeWork> work = works.take();
    if (work) {
      deflate_stripe(cairo_image_surface_get_data(image), cairo_image_surface_get_stride(image), layout, stripe,
                     *work, data[stripe]);
      works.give_back(std::move(work));
    } else {
      data[stripe].failed = true;
    }
    data.deflated(stripe);
  });
  png.chunk("IEND", nullptr, 0);
  const bool flushed = png.ok() && std::fflush(file) == 0;
  const int write_errno = png.ok() ? errno : png.failure();
  const bool closed = std::fclose(file) == 0;
  if (data.failed()) return "out of memory";
  if (!flushed || !closed) return std::strerror(flushed ? errno : write_errno);
  return "";
}
