// Things made once and handed from user to user (converted blocks, encoders,
// transforms, a stripe's works): taken from those given back, else made anew by
// the caller, so that their memory is faulted in once, not for every use. Safe
// on several threads at once; holds at most as many as were in use together.
#pragma once
#include <memory>
#include <mutex>
#include <new>
#include <vector>

template <class T>
class SparePool {
 public:
  // One given back, or nullptr when there is none.
  std::unique_ptr<T> take_spare() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return nullptr;
    std::unique_ptr<T> item = std::move(spare_.back());
    spare_.pop_back();
    return item;
  }
  // Kept for a later take_spare(); freed instead when there is no memory to keep it.
  void give_back(std::unique_ptr<T> item) {
    std::lock_guard lock(mutex_);
    try {
      spare_.push_back(std::move(item));
    } catch (const std::bad_alloc&) {  // `item` still holds it, and frees it
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<T>> spare_;
};
