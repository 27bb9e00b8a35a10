#include "temp_output.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>

namespace fs = std::filesystem;

namespace {

// Paths a signal handler may unlink, in a list that only grows: a node is taken
// (or made, outside the handler) for each temporary file and given back when it
// is committed or removed. The handler walks the list without allocating.
struct TempNode {
  std::atomic<bool> used{false};
  std::string path;  // set while the node is not in use, before `used`
  TempNode* next = nullptr;
};
std::atomic<TempNode*> temp_list{nullptr};

// Several files may be written at once (--output-dir): the books change under a lock.
std::mutex temp_books;

// A file is made and then entered in the list: a signal taken by another thread
// between the two would miss it. The handler says it has come (`dying`) and waits
// for the files being made to be entered; one not begun by then is not made.
std::atomic<int> files_being_made{0};
std::atomic<bool> dying{false};

void remember(const std::string& path) {
  std::lock_guard lock(temp_books);
  TempNode* node = temp_list.load();
  while (node != nullptr && node->used) node = node->next;
  if (node == nullptr) {
    node = new TempNode;  // kept for the life of the process
    node->next = temp_list.load();
    temp_list.store(node);
  }
  node->path = path;
  node->used = true;
}

void forget(const std::string& path) {
  std::lock_guard lock(temp_books);
  for (TempNode* node = temp_list.load(); node != nullptr; node = node->next)
    if (node->used && node->path == path) node->used = false;
}

extern "C" void unlink_and_reraise(int signal_number) {
  dying = true;
  const timespec pause{0, 100000};  // 0.1 ms, at most a second in all: a stuck maker costs no hang
  for (int waited = 0; files_being_made > 0 && waited < 10000; ++waited) nanosleep(&pause, nullptr);
  for (TempNode* node = temp_list.load(); node != nullptr; node = node->next)
    if (node->used) unlink(node->path.c_str());
  signal(signal_number, SIG_DFL);
  raise(signal_number);  // delivered, by its default action, once the handler returns
}

std::string reason(const std::string& what, const std::string& path) {
  return what + " '" + path + "': " + std::strerror(errno);
}

// The longest file name the folder takes.
size_t name_limit(const fs::path& dir) {
  const long limit = pathconf(dir.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<size_t>(limit) : 255;
}

// ".NAME.XXXXXX" beside the final file, NAME shortened to fit the folder's limit.
std::string temp_pattern(const fs::path& final_path) {
  const fs::path dir = final_path.has_parent_path() ? final_path.parent_path() : fs::path(".");
  const std::string suffix = ".XXXXXX";
  std::string name = final_path.filename().string();
  const size_t room = name_limit(dir) - 1 - suffix.size();
  if (name.size() > room) name.resize(room);
  return (dir / ("." + name + suffix)).string();
}

// mkstemp makes the file private; a new file gets the mode a plain create would.
void apply_umask(int fd) {
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
}

// A replaced file keeps its owner and mode; set-id bits only with the owner kept.
void keep_attributes(int fd, const struct stat& old) {
  const bool owner_kept =
      fchown(fd, old.st_uid, old.st_gid) == 0 || (old.st_uid == geteuid() && old.st_gid == getegid());
  fchmod(fd, old.st_mode & (owner_kept ? 07777 : 0777));
}

}  // namespace

fs::path followed_links(const fs::path& path) {
  fs::path at = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(at, error))) return at;
    const fs::path link = fs::read_symlink(at, error);
    if (error) return at;
    const fs::path next = link.is_absolute() ? link : at.parent_path() / link;
    // A descriptor's link (/dev/stdout, /dev/fd/N) to a pipe or socket names no
    // path ("pipe:[1234]"): the link itself opens it.
    struct stat through {}, named{};
    if (stat(at.c_str(), &through) == 0 && lstat(next.c_str(), &named) != 0 && !S_ISREG(through.st_mode) &&
        !S_ISDIR(through.st_mode))
      return at;
    at = next;
  }
  return at;  // a loop of links: opening it will say so
}

TempOutput::TempOutput(const std::string& target) : target_(target), final_(followed_links(target)) {
  struct stat status {};
  const bool exists = stat(final_.c_str(), &status) == 0;
  if (!exists && errno == ELOOP) throw ToolError(reason("cannot write", target));
  if (target.empty() || target.back() == '/' || (exists && S_ISDIR(status.st_mode)))
    throw ToolError("cannot write '" + target + "': it is a directory");
  if (exists && !S_ISREG(status.st_mode)) {
    fd_ = open(final_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) throw ToolError(reason("cannot write", target));
    write_path_ = final_.string();
    direct_ = true;
    return;
  }
  write_path_ = make_temp_file(temp_pattern(final_));
  if (fd_ < 0) {
    if ((errno == EACCES || errno == EROFS) && exists) {
      const fs::path dir = final_.has_parent_path() ? final_.parent_path() : fs::path(".");
      throw ToolError("cannot write '" + target + "': its folder '" + dir.string() +
                      "' is not writable, and an output is written beside its place before it replaces the file");
    }
    throw ToolError(reason("cannot write", target));
  }
  if (exists)
    keep_attributes(fd_, status);
  else
    apply_umask(fd_);
}

// Makes the temporary file from `pattern` into fd_ and enters it in the signal
// handler's list; returns its path (fd_ < 0, errno set, when it failed). This
// thread takes no signal meanwhile (one for the process goes to another thread,
// whose handler waits for the entry, or waits until the entry is made).
std::string TempOutput::make_temp_file(std::string pattern) {
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  ++files_being_made;
  if (dying) {  // a signal is being handled: the process ends now
    --files_being_made;
    for (;;) pause();
  }
  fd_ = mkostemp(pattern.data(), O_CLOEXEC);
  const int made_errno = errno;
  try {
    if (fd_ >= 0) remember(pattern);
  } catch (...) {  // no memory for the entry
    close(fd_);
    unlink(pattern.c_str());
    --files_being_made;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    throw;
  }
  --files_being_made;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = made_errno;
  return pattern;
}

TempOutput::~TempOutput() {
  if (fd_ >= 0) close(fd_);
  if (!committed_ && !direct_) {
    unlink(write_path_.c_str());
    forget(write_path_);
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
  if (!direct_ && rename(write_path_.c_str(), final_.c_str()) != 0) throw ToolError(reason("cannot write", target_));
  committed_ = true;
  forget(write_path_);
}

namespace {
bool closed_at_start[3] = {false, false, false};
}  // namespace

bool was_closed_at_start(int fd) { return fd >= 0 && fd <= 2 && closed_at_start[fd]; }

void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      closed_at_start[fd] = true;
      const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) {  // cannot happen while fd is the lowest free one
        dup2(opened, fd);
        close(opened);
      }
    }
}

void remove_temp_outputs_on_signal() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);  // a file beyond the size limit is a failed write (EFBIG), said as such
  static constexpr int fatal[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM,
                                  SIGXCPU, SIGVTALRM, SIGPROF, SIGABRT, SIGSEGV, SIGBUS,  SIGFPE,
                                  SIGILL,  SIGTRAP,   SIGSYS,  SIGPOLL, SIGSTKFLT, SIGPWR};
  for (int signal_number : fatal) {
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction handler {};
    handler.sa_handler = unlink_and_reraise;
    sigfillset(&handler.sa_mask);  // no second signal interrupts the cleanup
    sigaction(signal_number, &handler, nullptr);
  }
}
