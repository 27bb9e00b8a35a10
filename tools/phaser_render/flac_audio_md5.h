// The MD5 of a FLAC stream's audio (each sample in little-endian bytes, channels
// interleaved), taken in stream order on a thread of its own from stretches
// offered in any order: it runs as soon as the samples are final, not after
// they are encoded, and reads them where the caller keeps them, copying
// nothing while it keeps ahead of the writer.
//
// A stretch released before it was taken is copied first (at most 8 MB held
// so; past that, the release waits for the MD5). Making the digest (loading its
// plug-in and OpenSSL take milliseconds) is done on that thread too, once the
// first stretch is offered or make_digest() asks; a failure there is thrown by
// the next release() or by digest(). The load holds the dynamic loader's lock,
// which every thread's start takes too: waiting for the first stretch keeps it
// from holding up the start of a render's threads.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "md5_digest.h"

class FlacAudioMd5 {
 public:
  explicit FlacAudioMd5(size_t frame_bytes);
  ~FlacAudioMd5();  // stops the thread; what was not taken is dropped unread
  FlacAudioMd5(const FlacAudioMd5&) = delete;
  FlacAudioMd5& operator=(const FlacAudioMd5&) = delete;

  // Frames [first_frame, first_frame + frames) of the stream; each once, any
  // thread. The caller keeps the bytes until release() or hold_copies() lets
  // them go; with copy, they are copied at once (waiting while 8 MB are held).
  void offer(uint64_t first_frame, const unsigned char* bytes, size_t frames, bool copy);
  // The caller may free the bytes of every frame before `end_frame` once this
  // returns: all of them offered before. Throws the thread's failure.
  void release(uint64_t end_frame);
  // Copies every stretch not yet taken, whatever the bound, and waits until the
  // thread reads none of the caller's bytes: they may all go then.
  void hold_copies();
  // Makes the digest now, not at the first stretch: for a render that starts
  // no threads that it could hold up.
  void make_digest();
  // The digest of the whole stream, every frame of it offered.
  void digest(unsigned char out[16]);

 private:
  struct Stretch {
    const unsigned char* bytes = nullptr;  // the caller's, or `own`
    size_t frames = 0;
    std::vector<unsigned char> own;  // once released before it was taken
  };
  static constexpr size_t held_limit = 8 << 20;

  void run();
  void stop();
  void copy(Stretch& stretch);

  const size_t frame_bytes_;
  std::optional<Md5Digest> digest_;  // the thread's until it is joined
  std::mutex mutex_;
  std::condition_variable offered_;  // the thread waits on it
  std::condition_variable taken_;    // offer(), release() and hold_copies() wait on it
  std::map<uint64_t, Stretch> waiting_;  // by first frame, not yet taken
  uint64_t taken_before_ = 0;            // the frames the thread has taken (or is taking) end here
  bool reading_caller_bytes_ = false;    // the thread is digesting a stretch from the caller's bytes,
  uint64_t reading_from_ = 0;            // the one that begins at this frame
  size_t held_ = 0;                      // bytes of the stretches' own copies
  bool done_ = false;
  bool make_digest_ = false;  // asked for before the first stretch
  std::exception_ptr failure_;  // of making the digest
  std::thread thread_;
};
