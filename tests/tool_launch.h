// Starting a program under test as a user or a script would, and collecting
// what it did: its exit, the signal that ended it, what it said on stderr. The
// one launcher of the tests that run phaser-render.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

struct ToolRun {
  int exit_code;           // -1 when killed by a signal
  int signal;              // the signal that ended it, or 0
  std::string error_text;  // what the tool wrote on stderr
};

// How the tool is started: its arguments and what it inherits.
struct Launch {
  explicit Launch(std::vector<std::string> arguments) : args(std::move(arguments)) {}
  std::vector<std::string> args;     // the program first
  std::string stdin_path = "/dev/null";
  std::string stdout_path = "/dev/null";
  std::vector<int> closed;           // descriptors closed at start (0, 1, 2)
  std::vector<int> ignored_signals;  // left ignored, as nohup or a shell's background job does
  int stdin_fd = -1;                 // given instead of stdin_path
  int stdout_fd = -1;                // given instead of stdout_path (its position kept)
  int stderr_fd = -1;                // given instead of a file that is read back
  bool as_nobody = false;            // as root, run with the rights of an ordinary user
  std::string cwd;                   // the folder it runs in, when not the test's
  std::optional<std::vector<std::string>> environment;  // NAME=VALUE each; unset: the test's own
};

// Starts the program with its stderr into `errors_path` (unless stderr_fd is
// given); returns its process id.
inline pid_t start_tool(Launch launch, const std::string& errors_path) {
  extern char** environ;
  std::vector<char*> argv, envp;
  for (std::string& arg : launch.args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  if (launch.environment) {
    for (std::string& e : *launch.environment) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  const pid_t pid = fork();
  if (pid != 0) return pid;
  auto put = [](int fd, const std::string& file, int flags) {
    const int opened = open(file.c_str(), flags, 0644);
    if (opened < 0) _exit(126);
    dup2(opened, fd);
    if (opened != fd) close(opened);
  };
  if (launch.stdin_fd >= 0)
    dup2(launch.stdin_fd, 0);
  else
    put(0, launch.stdin_path, O_RDONLY);
  if (launch.stdout_fd >= 0)
    dup2(launch.stdout_fd, 1);
  else
    put(1, launch.stdout_path, O_WRONLY | O_CREAT | O_TRUNC);
  if (launch.stderr_fd >= 0)
    dup2(launch.stderr_fd, 2);
  else
    put(2, errors_path, O_WRONLY | O_CREAT | O_TRUNC);
  for (int fd : launch.closed) close(fd);
  for (int signal_number : launch.ignored_signals) signal(signal_number, SIG_IGN);
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0) _exit(126);
  if (launch.as_nobody && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
  execve(argv[0], argv.data(), launch.environment ? envp.data() : environ);
  _exit(127);
}

// Waits for a started program and collects what it said into `errors_path`, removed then.
inline ToolRun finish_tool(pid_t pid, const std::string& errors_path) {
  int status = 0;
  waitpid(pid, &status, 0);
  std::stringstream text;
  text << std::ifstream(errors_path).rdbuf();
  std::filesystem::remove(errors_path);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, WIFSIGNALED(status) ? WTERMSIG(status) : 0, text.str()};
}
