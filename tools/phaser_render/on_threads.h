// Work shared out to a few threads for the drawing plug-in's pictures.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

// Processors to draw on: one thread per processor the system reports.
inline unsigned drawing_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

// Runs task(0) .. task(count - 1), each once, on up to `threads` threads, this
// one among them; each thread takes the next index not yet taken, so what a task
// computes must not depend on the thread that runs it. Where the system will not
// start a thread, those started (and this one) do the rest. `task` must not throw.
template <typename Task>
void run_on_threads(size_t count, unsigned threads, const Task& task) {
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) task(i);
  };
  std::vector<std::thread> helpers;
  const size_t wanted = std::min<size_t>(std::max(threads, 1u), count);
  helpers.reserve(wanted);  // so that starting a thread is all that can fail below
  for (size_t t = 1; t < wanted; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (std::thread& helper : helpers) helper.join();
}
