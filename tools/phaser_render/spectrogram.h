// The drawing plug-in: a spectrogram of the output as a PNG (time across,
// frequency up on a log scale from 20 Hz to Nyquist, level in colour with its
// scale beside), and a picture of the effect's magnitude response. It lives in a
// plug-in of its own, loaded only when a picture is asked for, so that plain
// renders do not start up FFTW, cairo and its fonts.
//
// The spectrogram is gathered while the audio streams: one short spectrum per
// column of the picture, reduced at once to the picture's rows, so that its
// memory stays a few megabytes whatever the length; the spectra are taken by the
// threads that convert the output, as its stretches become final.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plugin_library.h"
#include "spectrogram_columns.h"
#include "spectrogram_stretch.h"
#include "temp_output.h"

// The plug-in's entries. Each returns 0, or 1 with a reason in `error`.
extern "C" {
// A summary for audio at `rate` of `expected_frames` frames (0 or less when not
// known), drawn on `threads` threads; nullptr when there is no memory for it.
void* phaser_render_spectrogram_begin(int rate, int64_t expected_frames, unsigned threads);
// The mono samples (full scale 1.0) of a stretch of the stream, with the
// ranges of its frames that ColumnPlaces::wanted gives (or more; the stretch's
// other samples may hold anything): takes the columns it holds alone. Safe
// beside the other calls, on any thread, each stretch once, before the picture
// is finished and before the phaser_render_spectrogram_add that brings the
// stream to the length given (or past it, which thins out the columns); before
// or after its own.
void phaser_render_spectrogram_add_at(void* summary, const MonoStretch* stretch);
// The stream's next stretch, in order, as given to phaser_render_spectrogram_add_at:
// the columns whose windows straddle the cuts.
void phaser_render_spectrogram_add(void* summary, size_t count, const float* mono, const size_t* bounds,
                                   size_t ranges);
// The picture's frame drawn now, while the audio streams, with the labels
// `title` and `subtitle` and the length given at the start (none where it was
// not given). Safe beside add_at and add; before finish. A finish with other
// labels, or audio of another length, draws its own.
void phaser_render_spectrogram_label(void* summary, const char* title, const char* subtitle);
int phaser_render_spectrogram_finish(void* summary, const char* title, const char* subtitle, const char* png_path,
                                     char* error, size_t error_size);
void phaser_render_spectrogram_free(void* summary);

// Draws the magnitude of `count` responses of `length` values each (impulse
// responses, the impulse of size 1) at `rate`, named by `names`, and finds their
// notches: up to `most_notches` frequencies per response into `notches`
// (response by response), their numbers into `notch_counts`, and each one's
// loudest point into `peaks` (Hz, dB in turn). Responses from `crosstalk_from`
// on are crosstalk: drawn dashed in the colour of the one `crosstalk_from`
// before them, their notches not marked, and named once in the legend. The
// PNG is made on `threads` threads.
int phaser_render_response(const double* responses, size_t count, size_t crosstalk_from, size_t length, int rate,
                           const char* const* names, const char* title, const char* subtitle, const char* png_path,
                           unsigned threads, double* notches, size_t most_notches, size_t* notch_counts, double* peaks,
                           char* error, size_t error_size);
}

struct PictureLabels {
  std::string title;     // e.g. the audio file's name
  std::string subtitle;  // e.g. the settings in force
};

// The plug-in, found beside the program.
class DrawingPlugin : public PluginLibrary {
 public:
  DrawingPlugin();  // throws ToolError when it does not load
};

// Frames of a stretch, as ranges of offsets in it: [bounds[2 i], bounds[2 i + 1])
// for i below `count`, in order and apart.
struct MonoRanges {
  static constexpr size_t most = 64;  // a ten-minute picture's columns reach into five or six of a segment
  size_t count = 0;
  size_t bounds[2 * most];

  size_t frames() const {
    size_t sum = 0;
    for (size_t r = 0; r < count; ++r) sum += bounds[2 * r + 1] - bounds[2 * r];
    return sum;
  }
};

// Mono samples of the output, stretch by stretch: first on the thread that
// converts the stretch (add_at, any thread, in any order), then in stream order
// on the writer (add), each stretch alike to both. Of each stretch only the
// frames it wants (any thread, before either) are mixed and given, range after
// range in `mono`.
class MonoSink {
 public:
  virtual ~MonoSink() = default;
  virtual MonoRanges wanted(uint64_t first_frame, size_t count) = 0;
  virtual void add_at(uint64_t first_frame, size_t count, const float* mono, const MonoRanges& ranges) = 0;
  virtual void add(size_t count, const float* mono, const MonoRanges& ranges) = 0;
};

// A spectrogram being gathered while the audio streams. The drawing plug-in
// loads, and makes the summary, on a thread of its own (cairo and its libraries
// take 10 to 15 ms), which then waits to draw the picture at the end (a thread
// started there would wait for the address space's lock, which the render's
// threads, leaving, hold to unmap their memory). The render need not wait for
// the loading: each stretch converted before it is done keeps a copy of the few
// frames its columns read (the converting thread makes it), the loading thread
// then takes their columns, and the writer gives the plug-in, in order, those it
// wrote meanwhile. Only where the copies would take more than a few megabytes (a
// length not known, whose every frame is read) do the threads wait for it.
class Spectrogram : public MonoSink {
 public:
  // Starts loading; the picture is drawn on `threads` threads (the render's jobs).
  // Its frame is drawn, once loaded, with `title` and the `subtitle` to come
  // (for the length expected, when known), while the audio streams.
  Spectrogram(int rate, int64_t expected_frames, unsigned threads, std::string title,
              std::shared_future<std::string> subtitle);
  ~Spectrogram() override;
  Spectrogram(const Spectrogram&) = delete;
  Spectrogram& operator=(const Spectrogram&) = delete;

  // The plug-in once loaded, with the summary made; throws its ToolError when it
  // did not load, std::bad_alloc when there was no memory for the summary.
  const DrawingPlugin& plugin();
  MonoRanges wanted(uint64_t first_frame, size_t count) override;
  void add_at(uint64_t first_frame, size_t count, const float* mono, const MonoRanges& ranges) override;
  void add(size_t count, const float* mono, const MonoRanges& ranges) override;
  // Draws what was gathered into `out`, on the loading thread (here where there
  // is none); the future gives its ToolError. `out` lives until this is destroyed.
  std::future<void> start_drawing(const PictureLabels& labels, const TempOutput& out);

 private:
  void load(int rate, int64_t expected_frames, unsigned threads);  // on the loading thread, then:
  void take_early_columns();
  void draw_frame(const std::string& title, const std::shared_future<std::string>& subtitle);
  bool loaded();  // waits for it
  void draw_when_asked();  // the loading thread's, once the frame is drawn
  void draw(const PictureLabels& labels, const TempOutput& out);  // throws ToolError
  void add_written();  // the writer's: the stretches written before the loading was over, in order

  std::optional<DrawingPlugin> plugin_;
  decltype(&phaser_render_spectrogram_add_at) add_at_ = nullptr;
  decltype(&phaser_render_spectrogram_add) add_ = nullptr;
  decltype(&phaser_render_spectrogram_label) label_ = nullptr;
  decltype(&phaser_render_spectrogram_finish) finish_ = nullptr;
  decltype(&phaser_render_spectrogram_free) free_ = nullptr;
  void* summary_ = nullptr;
  std::exception_ptr failure_;  // why the loading failed
  std::latch done_{1};          // the loading is over, the above set (the loader then takes the early columns)
  // A stretch converted before the loading was over: the frames its columns read.
  struct EarlyStretch {
    size_t count;
    MonoRanges ranges;
    std::vector<float> mono;
    bool columns_taken = false;
    MonoStretch stretch(uint64_t first_frame) const {
      return {static_cast<int64_t>(first_frame), count, mono.data(), ranges.bounds, ranges.count};
    }
  };
  static constexpr size_t most_early_bytes = 8 << 20;
  std::mutex early_mutex_;                        // over what follows
  std::map<uint64_t, EarlyStretch> early_;        // by first frame, kept until drawn
  size_t early_bytes_ = 0;
  bool early_columns_taken_ = false;              // from then on the converting threads take them
  std::latch early_taken_{1};                     // that is so
  std::vector<uint64_t> written_early_;           // the writer's: first frames written before the loading was over
  const ColumnPlaces places_;
  uint64_t position_ = 0;        // frames given to add
  // The drawing asked of the loading thread: its labels and file, or none when it is to leave.
  struct DrawingAsked {
    PictureLabels labels;
    const TempOutput* out = nullptr;
    std::promise<void> drawn;
  };
  std::mutex asked_mutex_;
  std::condition_variable asked_changed_;
  std::optional<DrawingAsked> asked_;  // under asked_mutex_
  bool leaving_ = false;               // likewise
  std::thread loader_;
};
