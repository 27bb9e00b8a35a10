// The render loop: a reader thread decodes, the calling thread runs the
// module's passes, a writer thread encodes; bounded pools of blocks between
// them keep all three busy at once.
#pragma once
#include <chrono>
#include <cstdint>

#include "filter_session.h"
#include "sample_streams.h"

// A progress bar on stderr, drawn only when asked for and once the render has
// taken more than a moment.
class Progress {
 public:
  Progress(bool enabled, int64_t total_frames, int rate);
  void update(uint64_t frames_done);
  void finish();  // clears the bar

 private:
  using Clock = std::chrono::steady_clock;
  bool enabled_;
  int64_t total_frames_;
  int rate_;
  Clock::time_point start_ = Clock::now();
  Clock::time_point last_draw_{};
  bool drawn_ = false;
};

// Renders all of `source` through the session into `sink`; returns the frames
// rendered. The first failure of any of the three stops them all and is rethrown.
uint64_t render(SampleSource& source, FilterSession& session, FileSink& sink, uint32_t pass_frames, Progress& progress);
