#include "temp_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

// Paths a signal handler may unlink: fixed storage, no allocation in the handler.
constexpr size_t max_temps = 4;
std::array<std::array<char, 4096>, max_temps> temp_paths{};
volatile sig_atomic_t temp_used[max_temps] = {};

void remember(const std::string& path) {
  for (size_t i = 0; i < max_temps; ++i)
    if (!temp_used[i] && path.size() < temp_paths[i].size()) {
      std::memcpy(temp_paths[i].data(), path.c_str(), path.size() + 1);
      temp_used[i] = 1;
      return;
    }
}

void forget(const std::string& path) {
  for (size_t i = 0; i < max_temps; ++i)
    if (temp_used[i] && path == temp_paths[i].data()) temp_used[i] = 0;
}

extern "C" void unlink_and_reraise(int signal_number) {
  for (size_t i = 0; i < max_temps; ++i)
    if (temp_used[i]) unlink(temp_paths[i].data());
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_name_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string reason(const std::string& what, const std::string& path) {
  return what + " '" + path + "': " + std::strerror(errno);
}

// mkstemp makes the file private; give it the mode a plain create would.
void apply_umask(int fd) {
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
}

}  // namespace

TempOutput::TempOutput(const std::string& target) : target_(target) {
  struct stat status {};
  if (target.empty() || target.back() == '/' || (stat(target.c_str(), &status) == 0 && S_ISDIR(status.st_mode)))
    throw ToolError("cannot write '" + target + "': it is a directory");
  const std::string dir = directory_of(target);
  std::string pattern = dir + "/." + base_name_of(target) + ".XXXXXX";
  fd_ = mkstemp(pattern.data());
  if (fd_ < 0) throw ToolError(reason("cannot write", target));
  temp_path_ = pattern;
  apply_umask(fd_);
  remember(temp_path_);
}

TempOutput::~TempOutput() {
  if (fd_ >= 0) close(fd_);
  if (!committed_) {
    unlink(temp_path_.c_str());
    forget(temp_path_);
  }
}

int TempOutput::release_fd() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void TempOutput::commit() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (rename(temp_path_.c_str(), target_.c_str()) != 0) throw ToolError(reason("cannot write", target_));
  committed_ = true;
  forget(temp_path_);
}

void remove_temp_outputs_on_signal() {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal_number, unlink_and_reraise);
}
