/*
 * Hashes audio in stream order on one thread: waiting_ holds the stretches by first frame, and
 * taken_before_ is the frame wanted next. The thread takes the stretch that starts there, drops
 * the lock while hashing it, then wakes the callers waiting on taken_. digest_ is used without the
 * lock, so it may be finished only after stop() has joined the thread.
 */
#include "flac_audio_md5.h"

#include <stdexcept>

FlacAudioMd5::FlacAudioMd5(size_t frame_bytes) : frame_bytes_(frame_bytes), thread_([this] { run(); }) {}

FlacAudioMd5::~FlacAudioMd5() {
  {
    std::lock_guard lock(mutex_);
    waiting_.clear();
  }
  stop();
}

void FlacAudioMd5::copy(Stretch& stretch) {
  const size_t size = stretch.frames * frame_bytes_;
  stretch.own.assign(stretch.bytes, stretch.bytes + size);
  stretch.bytes = stretch.own.data();
  held_ += size;
}

void FlacAudioMd5::offer(uint64_t first_frame, const unsigned char* bytes, size_t frames, bool copy_now) {
  // An empty `own` marks a stretch as the caller's bytes, which holds only because stretches
  // without frames are never stored.
  if (frames == 0) return;
  std::unique_lock lock(mutex_);
  Stretch stretch{.bytes = bytes, .frames = frames, .own = {}};
  if (copy_now) {
    // The stretch wanted next passes even at the limit: the thread cannot go on without it, so
    // waiting for room here could last forever.
    taken_.wait(lock, [&] { return held_ < held_limit || failure_ || taken_before_ == first_frame; });
    copy(stretch);
  }
  waiting_[first_frame] = std::move(stretch);
  if (first_frame == taken_before_) offered_.notify_one();
}

void FlacAudioMd5::release(uint64_t end_frame) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (failure_) std::rethrow_exception(failure_);
    // Bytes being hashed can no longer be copied, only waited for.
    bool in_use = reading_caller_bytes_ && reading_from_ < end_frame;
    for (auto& [first, stretch] : waiting_) {
      if (first >= end_frame) break;
      if (!stretch.own.empty()) continue;
      if (held_ + stretch.frames * frame_bytes_ > held_limit) {
        in_use = true;  // waits for the thread to take it
        break;
      }
      copy(stretch);
    }
    if (!in_use) return;
    taken_.wait(lock);
  }
}

void FlacAudioMd5::hold_copies() {
  std::unique_lock lock(mutex_);
  for (auto& entry : waiting_)
    if (entry.second.own.empty()) copy(entry.second);
  taken_.wait(lock, [&] { return !reading_caller_bytes_; });
}

void FlacAudioMd5::make_digest() {
  std::lock_guard lock(mutex_);
  make_digest_ = true;
  offered_.notify_one();
}

void FlacAudioMd5::digest(unsigned char out[16]) {
  stop();
  if (failure_) std::rethrow_exception(failure_);
  // The thread ends at the first gap, so a stretch still waiting means that frames before it were
  // never offered.
  if (!waiting_.empty()) throw std::logic_error("the MD5 was asked for before all of the audio was offered");
  digest_->finish(out);
}

void FlacAudioMd5::stop() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
    offered_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void FlacAudioMd5::run() {
  {
    std::unique_lock lock(mutex_);
    offered_.wait(lock, [&] { return done_ || make_digest_ || !waiting_.empty(); });
  }
  try {
    digest_.emplace();
  } catch (...) {
    std::lock_guard lock(mutex_);
    failure_ = std::current_exception();
    taken_.notify_all();
    return;
  }
  std::unique_lock lock(mutex_);
  for (;;) {
    offered_.wait(lock, [&] { return done_ || waiting_.count(taken_before_) != 0; });
    const auto next = waiting_.find(taken_before_);
    if (next == waiting_.end()) return;  // done, and every stretch offered is in
    Stretch stretch = std::move(next->second);  // an own copy's bytes move with it
    waiting_.erase(next);
    reading_caller_bytes_ = stretch.own.empty();
    reading_from_ = taken_before_;
    taken_before_ += stretch.frames;
    lock.unlock();
    digest_->add(stretch.bytes, stretch.frames * frame_bytes_);
    lock.lock();
    reading_caller_bytes_ = false;
    // A copy counts against the limit until it has been hashed, not just taken.
    held_ -= stretch.own.size();
    taken_.notify_all();
  }
}
