/*
 * Speaks the client side of WebSocket directly on blocking TCP sockets, so that a test controls
 * exactly how much of a message has been sent. A connection is opened and upgraded, then the
 * registration goes out together with the header of one larger message, whose payload follows in
 * pieces. Progress lives in a sent count and a done flag, which let many senders be fed in turns
 * from one thread. Reading back is limited to finding the relay's close frame.
 */
#include "tests/relay/partial_sender.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace relaytest {
namespace {

// Builds a client frame header for `size` payload bytes without needing the payload. The mask bit,
// 0x80, is part of the length byte, so 126 and 127, which announce a longer length field, become
// 0xFE and 0xFF. A size of 300 gives FE 01 2C, big-endian, and then the mask.
std::string frameHeader(bool fin, int opcode, std::uint64_t size) {
  std::string header;
  header += static_cast<char>((fin ? 0x80 : 0x00) | opcode);
  if (size < 126) {
    header += static_cast<char>(0x80 | size);
  } else if (size <= 0xFFFF) {
    header += static_cast<char>(0xFE);
    header += static_cast<char>(size >> 8);
    header += static_cast<char>(size & 0xFF);
  } else {
    header += static_cast<char>(0xFF);
    for (int shift = 56; shift >= 0; shift -= 8) {
      header += static_cast<char>((size >> shift) & 0xFF);
    }
  }
  header.append(4, '\0');
  return header;
}

}  // namespace

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error; otherwise SIGPIPE would end the test process.
void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

int openRawWebSocket(std::uint16_t port, const std::string& source, int receiveBuffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // The descriptor is a plain int that no object owns yet, so it is closed before the throw.
  const auto fail = [fd](const std::string& why) {
    ::close(fd);
    throw std::runtime_error(why);
  };
  // Set before connect because TCP settles its window scaling in the handshake. With 0 the
  // kernel's default stays.
  if (receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  // The port in `local` stays 0, so the kernel picks a free one and only the address is fixed.
  if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    fail("cannot bind to " + source);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fail("connect failed");
  }
  sendAll(fd,
          "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  std::string answer;
  while (!answer.ends_with("\r\n\r\n")) {
    char byte = 0;
    if (::recv(fd, &byte, 1, 0) != 1) fail("no upgrade answer");
    answer += byte;
  }
  // A refusal is thrown with its whole head, so the test's failure shows what the relay answered.
  if (!answer.starts_with("HTTP/1.1 101")) fail(answer);
  return fd;
}

std::string clientMessage(bool binary, std::string_view payload) {
  return frameHeader(true, binary ? 2 : 1, payload.size()) + std::string(payload);
}

PartialSender::PartialSender(std::uint16_t port, const std::string& registration,
                             std::uint64_t messageSize, bool binary, const std::string& source)
    : fd_(openRawWebSocket(port, source)) {
  sendAll(fd_, clientMessage(false, registration) + frameHeader(true, binary ? 2 : 1, messageSize));
}

PartialSender::~PartialSender() {
  if (fd_ >= 0) ::close(fd_);
}

void PartialSender::hangUp() {
  // Lingering for zero seconds makes close reset the connection and discard unsent data.
  // Afterwards fd_ is -1, which keeps the destructor from closing again, and done_ stops feed.
  const linger abortive{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  ::close(fd_);
  fd_ = -1;
  done_ = true;
}

// sent_ is an offset into `payload`, so every call must pass the same payload. If the kernel takes
// 60,000 of 100,000 bytes, this returns and the next call resumes at 60,000. A failed send also
// sets done_, so done() alone does not prove that everything was written.
void PartialSender::feed(std::string_view payload) {
  while (!done_) {
    const ssize_t n =
        ::send(fd_, payload.data() + sent_, payload.size() - sent_, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      done_ = true;
      return;
    }
    sent_ += static_cast<std::size_t>(n);
    done_ = sent_ == payload.size();
  }
}

// Leaves sent_ and done_ alone, so feed would not know of bytes written here and would start at
// its own offset.
bool PartialSender::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int PartialSender::closeCode(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  std::string read;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Less than a millisecond left rounds down to 0 and counts as time out.
    if (left.count() <= 0) return -1;
    pollfd waiting{fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
    // go on.
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return 0;
    read.append(chunk, static_cast<std::size_t>(n));
    // Server frames are unmasked; a close frame's payload starts with its code.
    for (std::size_t at = 0; at + 2 <= read.size();) {
      const auto opcode = static_cast<unsigned char>(read[at]) & 0x0F;
      std::size_t length = static_cast<unsigned char>(read[at + 1]) & 0x7F;
      std::size_t start = at + 2;
      // 126 means that the length is in the next two bytes: 81 7E 01 2C starts a text frame of 300
      // bytes whose payload begins at offset 4.
      if (length == 126) {
        if (read.size() < at + 4) break;
        length = (static_cast<unsigned char>(read[at + 2]) << 8) |
                 static_cast<unsigned char>(read[at + 3]);
        start = at + 4;
      } else if (length == 127) {
        if (read.size() < at + 10) break;
        length = 0;
        for (int i = 0; i < 8; ++i)
          length = (length << 8) | static_cast<unsigned char>(read[at + 2 + i]);
        start = at + 10;
      }
      // An incomplete frame stays in `read` until more bytes are appended. The walk then starts
      // again from the front, passing over the whole frames before it.
      if (read.size() < start + length) break;
      if (opcode == 8) {
        // A close frame is the relay's word; the handshake's end is not
        // waited for.
        if (length < 2) return 0;
        // The code is big-endian: 03 E8 gives 1000.
        return (static_cast<unsigned char>(read[start]) << 8) |
               static_cast<unsigned char>(read[start + 1]);
      }
      at = start + length;
      if (at == read.size()) {
        read.clear();
        break;
      }
    }
  }
}

// Each round feeds all senders, then sleeps until one that is not done has room. A connection the
// relay closed also wakes the poll, and the next feed marks it done. Two seconds without any
// wakeup count as still.
void feedUntilStill(std::vector<std::unique_ptr<PartialSender>>& senders,
                    std::string_view payload) {
  for (;;) {
    std::vector<pollfd> waiting;
    for (auto& sender : senders) {
      sender->feed(payload);
      if (sender->done()) continue;
      waiting.push_back({sender->fd(), POLLOUT, 0});
    }
    // Without this, poll would sit out its two seconds with nothing to wait for.
    if (waiting.empty()) return;
    if (::poll(waiting.data(), waiting.size(), 2000) <= 0) return;
  }
}

}  // namespace relaytest
