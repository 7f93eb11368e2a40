/*
 * Runs one external command to its end or to a time limit and turns the outcome into a
 * base::Status. The program is first resolved against PATH, then spawned in a process group of its
 * own with the three standard streams on /dev/null, then waited for. A child still running at the
 * limit is killed and reaped before the call returns. Calls share nothing but the process
 * environment.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/notify/notify.hpp"

extern char** environ;

namespace notify {
namespace {

// The program's path on PATH, or empty when it is not there.
std::string lookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    return ::access(program.c_str(), X_OK) == 0 ? program : std::string();
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (true) {
    const std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty PATH entry means the current directory, by POSIX custom: "/usr/bin::/bin" is tried
    // as /usr/bin, then ".", then /bin.
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

base::Status statusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return base::fail("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status))
    return base::fail("signal: " + std::string(::strsignal(WTERMSIG(status))));
  return base::fail("ended abnormally");
}

// Waits for `pid` up to `timeout`; true when it ended (status filled in).
bool waitWithTimeout(pid_t pid, std::chrono::milliseconds timeout, int& status) {
  // A pidfd becomes readable once the process has ended, so poll can sleep until then instead of
  // sampling. poll does not reap: after a timeout the child is still the caller's to kill and
  // collect.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd fd{pidfd, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&fd, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    ::close(pidfd);
    if (ready == 0) return false;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
  }
  // Kernels without pidfd: poll the child's state.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return true;
    if (done < 0 && errno != EINTR) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(10'000);
  }
}

}  // namespace

base::Status runQuietly(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  const std::string& program = argv.at(0);
  const std::string path = lookPath(program);
  if (path.empty()) {
    return base::fail("exec: \"" + program + "\": executable file not found in $PATH");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own, so a timed-out command is ended with all its children.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);

  // The array borrows the strings of argv, which outlive the spawn, and must end with a null
  // pointer. Its first element stays the name as given, not the path found.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  const int spawned =
      ::posix_spawn(&pid, path.c_str(), &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number itself instead of setting errno.
  if (spawned != 0) return std::unexpected(base::systemError("fork/exec", path, spawned));

  int status = 0;
  // The negative pid addresses the group, whose id equals the child's pid because the group
  // attribute was 0. The waitpid after the kill collects the child, which would otherwise stay a
  // zombie.
  if (!waitWithTimeout(pid, timeout, status)) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return base::fail(program + ": did not end within " + std::to_string(timeout.count()) +
                      " ms and was stopped");
  }
  return statusError(status);
}

}  // namespace notify
