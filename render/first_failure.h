// The first failure among threads that work on one thing: each runs its part
// through guarded(), which keeps the first exception any of them throws and
// tells the others to stop; the thread that started them rethrows it once all
// have been joined.
#pragma once
#include <exception>
#include <mutex>

class FirstFailure {
 public:
  // Runs `work`; if it throws, keeps the exception when it is the first and
  // calls `stop_others` (which must make every other part return soon).
  template <typename Work, typename Stop>
  void guarded(Work&& work, Stop&& stop_others) {
    try {
      work();
    } catch (...) {
      {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
      }
      stop_others();
    }
  }
  // After every part has been joined: throws the first failure, if any.
  void rethrow() const {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  std::mutex mutex_;
  std::exception_ptr failure_;
};
