// Where an output file is written. A regular file (new or replaced) is written
// under a temporary name beside its final place and renamed into place when
// complete, so that a failed or interrupted run leaves no partial file behind and
// the earlier file stays as it was. A device or a named pipe is written into
// directly: replacing it would replace the device node itself.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <stdexcept>
#include <string>

class TempOutput {
 public:
  // Follows symbolic links to the file they name and opens the place to write;
  // throws ToolError when that cannot be done.
  explicit TempOutput(const std::string& target);
  ~TempOutput();  // removes the temporary file unless committed
  TempOutput(const TempOutput&) = delete;
  TempOutput& operator=(const TempOutput&) = delete;

  // Where the data goes now: the temporary file, or the target itself when direct.
  const std::string& path() const { return write_path_; }
  // The output as the user named it, for messages.
  const std::string& target() const { return target_; }
  // Written into directly, without a temporary file.
  bool direct() const { return direct_; }
  // Hands the descriptor over (e.g. to libsndfile, which closes it); -1 after.
  int release_fd();
  // Moves the finished file to its final name (nothing to do when direct).
  void commit();

 private:
  std::string make_temp_file(std::string pattern);

  std::string target_;
  std::filesystem::path final_;  // the file the links lead to
  std::string write_path_;
  int fd_ = -1;
  bool direct_ = false;
  bool committed_ = false;
};

// One-line failure of the tool, reported by main with exit status 1.
struct ToolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A bad command line, found after parsing: exit status 2.
struct UsageError : ToolError {
  using ToolError::ToolError;
};

// The file a path leads to once every symbolic link in its last part is
// followed (a dangling link leads to the file it would create).
std::filesystem::path followed_links(const std::filesystem::path& path);

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so that no
// file the tool opens can take their place and receive its messages.
void open_standard_descriptors();
// Whether descriptor 0, 1 or 2 was closed when open_standard_descriptors found it.
bool was_closed_at_start(int fd);

// Leaves signals that the caller set to be ignored ignored, ignores SIGPIPE (a
// message that cannot be written is no reason to lose the render) and SIGXFSZ
// (an output beyond the file size limit): failed writes are reported by their
// results. On every other fatal signal that can be caught, removes the
// uncommitted temporary files before dying of it.
void remove_temp_outputs_on_signal();
