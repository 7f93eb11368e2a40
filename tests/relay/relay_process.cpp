/*
 * Starts the relay as a child process, learns its address from the first line it prints, and turns
 * the way it ends into one number. RelayProcess keeps a relay running until stop() or the
 * destructor, while runRelayToExit collects all the output of one that ends by itself. Both go
 * through spawnRelay and waitForExit, and both must close their own copies of the write ends after
 * the spawn, since a pipe reports its end only when no writer is left.
 */
#include "tests/relay/relay_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace relaytest {
namespace {

// Both ends are close-on-exec, so a child gets only the copies that spawnRelay's dup2 actions make
// for it.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read = fds[0];
    write = fds[1];
  }
};

// The relay's --threads: GLIMMERDOCK_RELAY_THREADS, or 1, so that a run
// does not depend on the machine's processors.
std::string relayThreads() {
  const char* value = std::getenv("GLIMMERDOCK_RELAY_THREADS");
  if (value == nullptr || *value == '\0') return "1";
  const std::string text(value);
  // Digits only, so a sign, a blank or a unit is refused here and not handed to the relay.
  if (text.find_first_not_of("0123456789") != std::string::npos) {
    throw std::runtime_error("GLIMMERDOCK_RELAY_THREADS is no thread count: " + text);
  }
  return text;
}

// The thread count goes first, so that a test's own --threads, later, wins,
// and a command line that ends in an option missing its value stays so.
pid_t spawnRelay(const std::vector<std::string>& args, int outFd, int errFd,
                 const std::vector<std::string>& launcher = {}) {
  std::vector<std::string> argv = launcher;
  argv.emplace_back(GLIMMERDOCK_RELAY_PATH);
  argv.emplace_back("--threads");
  argv.emplace_back(relayThreads());
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  // The pointers are taken only once argv is complete, because growing the vector could move the
  // strings they point into.
  for (auto& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  if (errFd >= 0) posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
  pid_t pid = -1;
  // A launcher is looked up on the PATH; the relay's own path is absolute.
  const int rc = ::posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

std::string readAll(int fd) {
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

int waitForExit(pid_t pid) {
  int status = 0;
  // A signal caught by the test process interrupts waitpid without the child having ended, so the
  // wait is repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // As a shell reports it: a relay killed by SIGKILL, number 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

RelayProcess::RelayProcess(const std::vector<std::string>& args, const std::string& errPath,
                           const std::vector<std::string>& launcher) {
  Pipe out;
  int errFd = -1;
  if (!errPath.empty()) {
    errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (errFd < 0) throw std::runtime_error("cannot open " + errPath);
  }
  pid_ = spawnRelay(args, out.write, errFd, launcher);
  ::close(out.write);
  if (errFd >= 0) ::close(errFd);
  // One byte at a time, so reading stops right at the newline; c still tells afterwards whether
  // the line was finished.
  char c = 0;
  while (::read(out.read, &c, 1) == 1 && c != '\n') url_ += c;
  ::close(out.read);
  if (c != '\n') {
    // The output ended early, so the child is reaped here: the destructor does not run for a
    // constructor that throws.
    waitForExit(pid_);
    pid_ = -1;
    throw std::runtime_error("glimmerdock-relay ended without printing its URL");
  }
}

RelayProcess::~RelayProcess() {
  if (pid_ > 0) stop();
}

std::uint16_t RelayProcess::port() const {
  const std::size_t colon = url_.rfind(':');
  // stoi stops at the first character that is no digit, so a path after the port does no harm.
  return static_cast<std::uint16_t>(std::stoi(url_.substr(colon + 1)));
}

int RelayProcess::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  const int status = waitForExit(pid_);
  // Once reaped, the number may be given to another process, so it is forgotten; a second stop()
  // returns -1.
  pid_ = -1;
  return status;
}

void RelayProcess::signal(int number) {
  if (pid_ > 0) ::kill(pid_, number);
}

ExitResult runRelayToExit(const std::vector<std::string>& args) {
  Pipe out;
  Pipe err;
  const pid_t pid = spawnRelay(args, out.write, err.write);
  ::close(out.write);
  ::close(err.write);
  ExitResult result;
  // The two pipes are drained at the same time: read in turn, the relay could block on a full one
  // while the test waits for the other to end.
  std::thread outReader([&] { result.out = readAll(out.read); });
  result.err = readAll(err.read);
  outReader.join();
  ::close(out.read);
  ::close(err.read);
  result.status = waitForExit(pid);
  return result;
}

}  // namespace relaytest
