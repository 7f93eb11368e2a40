/*
 * Speaks the client side of WebSocket by hand on a plain socket, so bytes leave the kernel's
 * receive buffer only when a caller asks for them. The constructor connects and sends the
 * registration, and next() then takes frames apart through readExactly until a message is
 * complete. No bytes are kept between calls, so each frame has to be read to its exact end or the
 * next header would be taken from the middle of a payload.
 */
#include "tests/relay/raw_receiver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "tests/relay/partial_sender.hpp"

namespace relaytest {
namespace {

// A message's bytes are waited for this long at most.
constexpr int kWatchdogMs = 30'000;

}  // namespace

RawReceiver::RawReceiver(std::uint16_t port, const std::string& registration,
                         int receiveBuffer)
    : fd_(openRawWebSocket(port, "127.0.0.1", receiveBuffer)) {
  sendText(registration);
}

RawReceiver::~RawReceiver() { ::close(fd_); }

void RawReceiver::sendText(std::string_view text) { sendAll(fd_, clientMessage(false, text)); }

bool RawReceiver::readExactly(std::string& into, std::size_t size) {
  const std::size_t end = into.size() + size;
  while (into.size() < end) {
    pollfd waiting{fd_, POLLIN, 0};
    // The timeout starts again for every chunk, so it limits a silence, not the whole read.
    if (::poll(&waiting, 1, kWatchdogMs) != 1) throw std::runtime_error("nothing came to read");
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, end - into.size()), 0);
    if (n <= 0) return false;
    into.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<Received> RawReceiver::next() {
  Received message;
  for (;;) {
    // Server frames are unmasked: two bytes, then a 16- or 64-bit length
    // when the 7-bit one says so.
    std::string head;
    if (!readExactly(head, 2)) return std::nullopt;
    const bool fin = (static_cast<unsigned char>(head[0]) & 0x80) != 0;
    const int opcode = static_cast<unsigned char>(head[0]) & 0x0F;
    std::uint64_t length = static_cast<unsigned char>(head[1]) & 0x7F;
    const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (extra > 0) {
      if (!readExactly(head, extra)) return std::nullopt;
      length = 0;
      for (std::size_t i = 0; i < extra; ++i) {
        // The length comes highest byte first: the bytes 1 and 0 give (1 << 8) | 0 = 256.
        length = (length << 8) | static_cast<unsigned char>(head[2 + i]);
      }
    }
    std::string payload;
    if (!readExactly(payload, length)) return std::nullopt;
    if (opcode == 8) return std::nullopt;
    if (opcode >= 8) continue;  // ping or pong
    // A continuation frame has opcode 0 and leaves the kind that the first frame set.
    if (opcode != 0) message.binary = opcode == 2;
    message.data += payload;
    if (fin) return message;
  }
}

}  // namespace relaytest
