#include "app/activation.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

namespace app {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kSocketName = "instance.sock";
constexpr std::string_view kRequest = "activate\n";
constexpr std::string_view kAnswer = "ok\n";
// How long the listener waits for a client's request.
constexpr std::chrono::milliseconds kRequestWait{1000};
// How long a second start waits for the running window's answer.
constexpr std::chrono::milliseconds kAnswerWait{5000};
// How long the listener rests after accept fails for want of resources
// (descriptors, memory), instead of spinning on a socket that stays readable.
constexpr std::chrono::milliseconds kAcceptRest{1000};

// The socket address of `path`, or none when the path does not fit.
bool socketAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

int millisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads from `fd` until a newline, `limit` bytes, the end of the stream or the
// deadline, whichever comes first. `stop` (or -1) ends the wait early when it
// becomes readable.
std::string readLine(int fd, std::size_t limit, Clock::time_point deadline, int stop) {
  std::string text;
  while (text.size() < limit && !text.ends_with('\n')) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    const int ready = ::poll(fds, stop >= 0 ? 2 : 1, millisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || fds[1].revents != 0) break;
    char buffer[16];
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, limit - text.size()), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

bool fromThisUser(int client) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
         peer.uid == ::geteuid();
}

// Removes a socket file left at `path` by a process that died. Anything else
// under that name stays, and binding then fails.
void removeStaleSocket(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) ::unlink(path.c_str());
}

}  // namespace

std::string activationSocketPath(const std::string& dataDir) {
  return dataDir + "/" + std::string(kSocketName);
}

base::Result<std::unique_ptr<ActivationListener>> ActivationListener::start(
    const std::string& socketPath, std::function<void()> onActivate) {
  sockaddr_un address{};
  if (!socketAddress(socketPath, address)) {
    return std::unexpected(base::systemError("bind", socketPath, ENAMETOOLONG));
  }
  const int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd < 0) return std::unexpected(base::systemError("socket", socketPath, errno));
  removeStaleSocket(socketPath);
  if (::bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd, 8) != 0) {
    const int error = errno;
    ::close(listenFd);
    return std::unexpected(base::systemError("bind", socketPath, error));
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(listenFd);
    ::unlink(socketPath.c_str());
    return std::unexpected(base::systemError("pipe", "", error));
  }
  return std::unique_ptr<ActivationListener>(
      new ActivationListener(socketPath, listenFd, wake[0], wake[1], std::move(onActivate)));
}

ActivationListener::ActivationListener(std::string path, int listenFd, int wakeRead, int wakeWrite,
                                       std::function<void()> onActivate)
    : path_(std::move(path)),
      listenFd_(listenFd),
      wakeRead_(wakeRead),
      wakeWrite_(wakeWrite),
      onActivate_(std::move(onActivate)),
      thread_([this] { serveConnections(); }) {}

ActivationListener::~ActivationListener() {
  ::close(wakeWrite_);
  thread_.join();
  ::unlink(path_.c_str());
  ::close(listenFd_);
  ::close(wakeRead_);
}

void ActivationListener::serveConnections() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        pollfd wake{wakeRead_, POLLIN, 0};
        if (::poll(&wake, 1, static_cast<int>(kAcceptRest.count())) > 0) return;
      }
      continue;
    }
    serveOne(client);
    ::close(client);
  }
}

void ActivationListener::serveOne(int client) {
  if (!fromThisUser(client)) return;
  const std::string request =
      readLine(client, kRequest.size(), Clock::now() + kRequestWait, wakeRead_);
  if (request != kRequest) return;
  if (onActivate_) onActivate_();
  ::send(client, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool requestActivation(const std::string& socketPath) {
  sockaddr_un address{};
  if (!socketAddress(socketPath, address)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A listener whose queue is full must not hold the connect up forever.
  const timeval sendWait{static_cast<time_t>(kAnswerWait.count() / 1000), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendWait, sizeof sendWait);
  bool answered = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(kRequest.size())) {
    answered = readLine(fd, kAnswer.size(), Clock::now() + kAnswerWait, -1) == kAnswer;
  }
  ::close(fd);
  return answered;
}

}  // namespace app
