// Threads for the drawing plug-in's pictures: started once, ahead of the
// drawing, and idle until given work, so that starting threads (tens of
// microseconds each, far more on a loaded machine) is not paid while a picture
// waits; but not before they are asked for, as starting them costs the threads
// beside them too (each one's stack mapped into the process).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class DrawingThreads {
 public:
  // `count` threads in all, the caller of run() among them; fewer where the
  // system will not start more (then those there do the work). None is
  // started yet.
  explicit DrawingThreads(unsigned count);
  ~DrawingThreads();
  DrawingThreads(const DrawingThreads&) = delete;
  DrawingThreads& operator=(const DrawingThreads&) = delete;

  // Starts the threads, on a thread of their own, unless started already.
  void start();
  // Runs task(0) .. task(count - 1), each once, on the threads (started if
  // need be: those not yet up join in as they come), each taking the next
  // index not yet taken; returns when all have run. What a task computes
  // must not depend on the thread that runs it. `task` must not throw.
  void run(size_t count, const std::function<void(size_t)>& task);
  // No more work: the helpers leave now rather than when destroyed (then run()
  // works on the calling thread alone).
  void stop();

 private:
  void start_helpers();
  void help();
  void take_tasks(const std::function<void(size_t)>& task, size_t count);

  std::mutex mutex_;
  std::condition_variable work_given_, helpers_left_;
  const std::function<void(size_t)>* task_ = nullptr;  // the work in hand, while open_
  size_t count_ = 0;
  std::atomic<size_t> next_{0};
  uint64_t round_ = 0;  // counts the work given
  bool open_ = false;   // helpers may still join the round
  unsigned helping_ = 0;
  bool stopping_ = false;
  const unsigned count_wanted_;
  std::once_flag started_;
  std::thread starter_;                // starts the helpers
  std::vector<std::thread> helpers_;  // the starter's until it is joined
};
