#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tests/relay/test_client.hpp"

namespace relaytest {

// A receiver written by hand on a socket whose receive buffer is fixed and
// small: what it does not read stays in the relay, so a test knows that the
// relay's write to it is still going on. It reads only when asked, and can
// send without reading.
class RawReceiver {
 public:
  // Connects, upgrades and sends `registration`; `receiveBuffer` is the
  // socket's SO_RCVBUF, set before connecting.
  RawReceiver(std::uint16_t port, const std::string& registration, int receiveBuffer);
  ~RawReceiver();
  RawReceiver(const RawReceiver&) = delete;
  RawReceiver& operator=(const RawReceiver&) = delete;

  void sendText(std::string_view text);
  // The next data message, its fragments joined and control frames passed
  // over; nothing once the connection has ended or closed. Throws when
  // nothing comes for a long while.
  std::optional<Received> next();

 private:
  // Exactly `size` more bytes, or false when the connection ended first.
  bool readExactly(std::string& into, std::size_t size);

  int fd_ = -1;
};

}  // namespace relaytest
