// An output file written under a temporary name beside its final place, so that
// a failed or interrupted run leaves no partial file behind.
#pragma once
#include <stdexcept>
#include <string>

class TempOutput {
 public:
  // Creates the temporary file; throws ToolError when the directory is not writable.
  explicit TempOutput(const std::string& target);
  ~TempOutput();  // removes the temporary file unless committed
  TempOutput(const TempOutput&) = delete;
  TempOutput& operator=(const TempOutput&) = delete;

  const std::string& path() const { return temp_path_; }
  const std::string& target() const { return target_; }
  // Hands the descriptor over (e.g. to libsndfile, which closes it); -1 after.
  int release_fd();
  // Moves the finished file to its final name.
  void commit();

 private:
  std::string target_;
  std::string temp_path_;
  int fd_ = -1;
  bool committed_ = false;
};

// One-line failure of the tool, reported by main.
struct ToolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Removes every uncommitted temporary file on SIGINT, SIGTERM and SIGHUP.
void remove_temp_outputs_on_signal();
