// The plug-ins' run() under real-time rules: no allocation (a malloc interposer
// counts every allocation call while a plug-in runs) and no system call (a
// child process runs the plug-ins under seccomp's strict mode, where any system
// call but read, write and exit kills it).
#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "plugin_test_support.h"

using namespace plugin_test;

// The allocator's entry points, counted while armed, then passed on to the C library's own.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);
}
namespace {
volatile bool armed = false;
volatile long allocator_calls = 0;
inline void count() {
  if (armed) allocator_calls = allocator_calls + 1;
}
}  // namespace
extern "C" {
void* malloc(size_t size) { return count(), __libc_malloc(size); }
void* calloc(size_t n, size_t size) { return count(), __libc_calloc(n, size); }
void* realloc(void* block, size_t size) { return count(), __libc_realloc(block, size); }
void free(void* block) { count(), __libc_free(block); }
void* memalign(size_t alignment, size_t size) { return count(), __libc_memalign(alignment, size); }
void* aligned_alloc(size_t alignment, size_t size) { return count(), __libc_memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
  count();
  *out = __libc_memalign(alignment, size);
  return *out == nullptr ? ENOMEM : 0;
}
void* valloc(size_t size) { return count(), __libc_memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), size); }
}

namespace {

// Every instance of both formats and every variant, with its controls and buffers.
struct Rig {
  Library lv2_library{PHASER_LV2_LIBRARY};
  Library ladspa_library{PHASER_LADSPA_LIBRARY};
  std::vector<std::unique_ptr<Instance>> instances;
  std::vector<std::array<float, phaser_param_count>> controls;
  std::vector<std::vector<float>> buffers;  // one per audio port, in place: inputs are the outputs

  static constexpr uint32_t block = 777;

  Rig() {
    for (const PluginVariant& v : plugin_variants) {
      const LV2_Descriptor* lv2 = lv2_descriptor_of(lv2_library, v);
      instances.push_back(std::make_unique<Lv2DirectInstance>(lv2, lv2->instantiate(lv2, 44100, "", nullptr)));
      const LADSPA_Descriptor* ladspa = ladspa_descriptor_of(ladspa_library, v);
      instances.push_back(std::make_unique<LadspaInstance>(ladspa, ladspa->instantiate(ladspa, 48000)));
    }
    controls.resize(instances.size());
    buffers.resize(instances.size() * 2);
    for (size_t i = 0; i < instances.size(); ++i) {
      phaser_fill_defaults(controls[i].data());
      for (uint32_t port = 0; port < phaser_param_count; ++port) instances[i]->connect(port, &controls[i][port]);
      const bool stereo = i >= 2;
      for (uint32_t c = 0; c < (stereo ? 2u : 1u); ++c) {
        std::vector<float>& buffer = buffers[i * 2 + c];
        buffer.resize(block);
        instances[i]->connect(plugin_audio_port + c, buffer.data());
        instances[i]->connect(plugin_audio_port + (stereo ? 2 : 1) + c, buffer.data());
      }
    }
  }

  // Runs every instance through a run of blocks with controls moving and an
  // activation now and then, with `around` called before and after each call
  // into a plug-in; returns a hash of every output value.
  template <class Around>
  uint64_t exercise(Around around) {
    const std::vector<float> signal = test_signal(block, 1);
    uint64_t hash = 14695981039346656037u;
    for (int step = 0; step < 120; ++step) {
      for (size_t i = 0; i < instances.size(); ++i) {
        if (step % 10 == 3) controls[i][step % phaser_param_count] = static_cast<float>(step % 7) * 0.37f + 0.05f;
        for (size_t b = i * 2; b < i * 2 + 2; ++b)
          if (!buffers[b].empty()) std::copy(signal.begin(), signal.end(), buffers[b].begin());
        around(true);
        if (step % 50 == 49) instances[i]->activate();
        instances[i]->run(block);
        around(false);
        for (size_t b = i * 2; b < i * 2 + 2; ++b)
          for (float f : buffers[b]) hash = (hash ^ std::bit_cast<uint32_t>(f)) * 1099511628211u;
      }
    }
    return hash;
  }
};

TEST(PluginRealtime, RunAndActivateNeverCallTheAllocator) {
  Rig rig;
  allocator_calls = 0;
  rig.exercise([](bool arm) { armed = arm; });
  EXPECT_EQ(allocator_calls, 0);
  // The interposer works: an allocation while armed is counted.
  armed = true;
  void* block = std::malloc(16);
  armed = false;
  std::free(block);
  EXPECT_EQ(allocator_calls, 1);
}

TEST(PluginRealtime, RunAndActivateMakeNoSystemCall) {
  Rig rig;
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0) syscall(SYS_exit, 3);
    const uint64_t hash = rig.exercise([](bool) {});
    if (write(pipe_fds[1], &hash, sizeof hash) != sizeof hash) syscall(SYS_exit, 4);
    syscall(SYS_exit, 0);
  }
  close(pipe_fds[1]);
  uint64_t child_hash = 0;
  const ssize_t got = read(pipe_fds[0], &child_hash, sizeof child_hash);
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status)
                                 << " (SIGKILL: a system call under strict seccomp)";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof child_hash));
  // And it computed what the same runs compute here.
  Rig same;
  EXPECT_EQ(child_hash, same.exercise([](bool) {}));
}

}  // namespace
