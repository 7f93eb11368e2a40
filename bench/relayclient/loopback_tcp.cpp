/*
 * Times length-prefixed messages over one TCP connection between two threads of this process.
 * connectPair makes both ends before the clock starts; the calling thread then writes while a
 * reader thread takes each message in whole and notes when it was complete. The two share received
 * and lastArrived without a lock, which holds because the caller reads them only after the join.
 */
#include "bench/relayclient/loopback_tcp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

namespace benchrelay {
namespace {

constexpr const char* kLoopback = "127.0.0.1";

// Owns one descriptor and closes it on leaving scope. -1 means none, so connectPair can fill in fd
// later; a copy would close the same descriptor twice.
struct Socket {
  int fd = -1;
  explicit Socket(int descriptor) : fd(descriptor) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

bool sendAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error rather than a SIGPIPE, which by default ends
    // the process. A send may take only part of the data, hence the loop.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool receiveAll(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the stream ended, so a message cut off midway gives false.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A connected pair on loopback: the writing end first, the reading end second.
base::Status connectPair(Socket& writer, Socket& reader) {
  Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.fd < 0) return std::unexpected(base::systemError("socket", kLoopback, errno));
  // The port stays 0, so bind picks a free one and getsockname writes it back into address for the
  // connect below.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if (::bind(listener.fd, raw, length) != 0 || ::listen(listener.fd, 1) != 0 ||
      ::getsockname(listener.fd, raw, &length) != 0) {
    return std::unexpected(base::systemError("listen", kLoopback, errno));
  }
  writer.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The kernel completes the connection against the listen backlog, so one thread can connect
  // first and accept afterwards.
  if (writer.fd < 0 || ::connect(writer.fd, raw, length) != 0) {
    return std::unexpected(base::systemError("connect", kLoopback, errno));
  }
  reader.fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (reader.fd < 0) return std::unexpected(base::systemError("accept", kLoopback, errno));
  return {};
}

}  // namespace

base::Result<double> loopbackTcpSeconds(base::ByteView message, std::size_t count) {
  Socket writer(-1), reader(-1);
  if (auto paired = connectPair(writer, reader); !paired) return std::unexpected(paired.error());

  std::size_t received = 0;
  std::chrono::steady_clock::time_point lastArrived;
  std::thread readerThread([&] {
    for (; received < count; ++received) {
      std::uint8_t prefix[4];
      if (!receiveAll(reader.fd, prefix, sizeof prefix)) return;
      // Undoes the writer's prefix: 300 travels as 0, 0, 1, 44 and comes back as 1 << 8 | 44.
      // Widening first keeps a high top byte from overflowing int.
      const std::size_t size = std::size_t{prefix[0]} << 24 | std::size_t{prefix[1]} << 16 |
                               std::size_t{prefix[2]} << 8 | prefix[3];
      base::Bytes body(size);
      if (!receiveAll(reader.fd, body.data(), body.size())) return;
      lastArrived = std::chrono::steady_clock::now();
    }
  });

  const auto size = static_cast<std::uint32_t>(message.size());
  const std::uint8_t prefix[4] = {
      static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
      static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
  const auto start = std::chrono::steady_clock::now();
  bool written = true;
  int writeError = 0;
  for (std::size_t i = 0; i < count && written; ++i) {
    written = sendAll(writer.fd, prefix, sizeof prefix) &&
              sendAll(writer.fd, message.data(), message.size());
  }
  if (!written) {
    // Kept now, because the shutdown and the join may change errno.
    writeError = errno;
    ::shutdown(reader.fd, SHUT_RDWR);  // ends the reader's wait
  }
  readerThread.join();
  if (!written) return std::unexpected(base::systemError("send", kLoopback, writeError));
  if (received != count) return base::fail("loopback reader stopped early");
  return std::chrono::duration<double>(lastArrived - start).count();
}

}  // namespace benchrelay
