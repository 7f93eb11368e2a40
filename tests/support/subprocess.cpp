/*
 * Starts a child process with its three standard streams on pipes and collects what it prints. One
 * thread splits stdout into lines and another gathers stderr, sharing their results under mu_, so
 * the child is not held up by a full pipe while the caller is busy. wait reaps the child once,
 * joins both threads and keeps the decoded status; a status below 0 means not reaped yet.
 */
#include "tests/support/subprocess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace testsupport {
namespace {

// Starts from this process's environment; a change with a value sets or replaces a name, and one
// without removes it.
std::vector<std::string> mergedEnvironment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::size_t eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value)
      merged[name] = *value;
    else
      merged.erase(name);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : merged) out.push_back(name + "=" + value);
  return out;
}

// Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 137.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Subprocess::Subprocess(Options options) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the child, which gets only the dup2 copies.
  // Otherwise it would hold the write end of its own stdin and never see the end of input.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<char*> args;
  for (auto& a : options.argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> envStrings = mergedEnvironment(options.env);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  // posix_spawnp returns the error number instead of setting errno. The pointers in args and envp
  // borrow from strings that must live until here.
  const int spawned = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("cannot start " + options.argv[0] + ": " + std::strerror(spawned));
  }
  stdin_ = in[1];
  stdoutReader_ = std::thread([this, fd = out[0]] {
    std::string pending;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
      if (n < 0) continue;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t newline;
      std::lock_guard lock(mu_);
      // A read can end in mid-line, so the part after the last newline waits in pending for the
      // next read.
      while ((newline = pending.find('\n')) != std::string::npos) {
        lines_.push_back(pending.substr(0, newline));
        pending.erase(0, newline + 1);
      }
      changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    // A last line without a newline still counts.
    if (!pending.empty()) lines_.push_back(pending);
    stdoutEnded_ = true;
    changed_.notify_all();
  });
  stderrReader_ = std::thread([this, fd = err[0], echo = options.echoStderr] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
      if (n < 0) continue;
      if (echo) (void)!::write(STDERR_FILENO, buffer, static_cast<std::size_t>(n));
      std::lock_guard lock(mu_);
      stderr_.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
}

Subprocess::~Subprocess() {
  // The readers end only when the pipes close, so a child still running is killed before the
  // joins.
  if (status_ < 0 && pid_ > 0) signalAndWait(SIGKILL);
  closeStdin();
  if (stdoutReader_.joinable()) stdoutReader_.join();
  if (stderrReader_.joinable()) stderrReader_.join();
}

bool Subprocess::writeLine(const std::string& line) {
  const std::string data = line + "\n";
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(stdin_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void Subprocess::closeStdin() {
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
}

std::optional<std::string> Subprocess::readLine(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Queued lines are handed out even after stdout has ended; nullopt means either a timeout or the
  // end.
  changed_.wait_for(lock, timeout, [&] { return !lines_.empty() || stdoutEnded_; });
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

std::string Subprocess::stderrText() {
  std::lock_guard lock(mu_);
  return stderr_;
}

int Subprocess::wait() {
  if (status_ >= 0) return status_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = decodeStatus(status);
  // Let the readers see the end of the pipes before callers read them.
  if (stdoutReader_.joinable()) stdoutReader_.join();
  if (stderrReader_.joinable()) stderrReader_.join();
  return status_;
}

int Subprocess::signalAndWait(int signal) {
  // Once reaped, the process ID may belong to another process, so no signal is sent then.
  if (status_ < 0) ::kill(pid_, signal);
  return wait();
}

RunResult runToEnd(const std::vector<std::string>& argv,
                   const std::map<std::string, std::optional<std::string>>& env) {
  Subprocess process({argv, env, false});
  // A child that reads stdin sees its end at once instead of waiting for input.
  process.closeStdin();
  RunResult result;
  while (auto line = process.readLine(std::chrono::hours(1))) result.out += *line + "\n";
  // wait joins the stderr reader, so the text taken next is complete.
  result.status = process.wait();
  result.err = process.stderrText();
  return result;
}

}  // namespace testsupport
