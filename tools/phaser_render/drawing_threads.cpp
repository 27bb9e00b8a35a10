#include "drawing_threads.h"

#include <exception>
#include <system_error>

DrawingThreads::DrawingThreads(unsigned count) : count_wanted_(count) {}

DrawingThreads::~DrawingThreads() {
  stop();
  if (starter_.joinable()) starter_.join();
  for (std::thread& helper : helpers_) helper.join();
}

void DrawingThreads::start() {
  std::call_once(started_, [this] {
    if (count_wanted_ < 2) return;
    try {
      helpers_.reserve(count_wanted_ - 1);  // so that starting a thread is all that can fail below
      starter_ = std::thread([this] { start_helpers(); });
    } catch (const std::exception&) {  // no memory or thread to be had: run()'s caller works alone
    }
  });
}

void DrawingThreads::start_helpers() {
  for (unsigned t = 1; t < count_wanted_; ++t) {
    try {
      helpers_.emplace_back([this] { help(); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

void DrawingThreads::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_given_.notify_all();
}

void DrawingThreads::take_tasks(const std::function<void(size_t)>& task, size_t count) {
  for (size_t i = next_.fetch_add(1); i < count; i = next_.fetch_add(1)) task(i);
}

// A helper joins each round of work while it is open, and the round's caller
// closes it before it waits for those that joined: none touches a round's work
// after run() has returned.
void DrawingThreads::help() {
  uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    work_given_.wait(lock, [&] { return stopping_ || round_ != seen; });
    if (stopping_) return;
    seen = round_;
    if (!open_) continue;
    const std::function<void(size_t)>& task = *task_;
    const size_t count = count_;
    ++helping_;
    lock.unlock();
    take_tasks(task, count);
    lock.lock();
    if (--helping_ == 0) helpers_left_.notify_all();
  }
}

void DrawingThreads::run(size_t count, const std::function<void(size_t)>& task) {
  start();
  {
    std::lock_guard lock(mutex_);
    task_ = &task;
    count_ = count;
    next_ = 0;
    open_ = true;
    ++round_;
  }
  work_given_.notify_all();
  take_tasks(task, count);
  std::unique_lock lock(mutex_);
  open_ = false;
  helpers_left_.wait(lock, [&] { return helping_ == 0; });
  task_ = nullptr;
}
