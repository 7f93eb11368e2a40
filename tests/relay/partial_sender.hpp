#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace relaytest {

// A WebSocket client written by hand, for load and for clients that do not
// play along: it upgrades, sends a registration, then starts one message of
// an announced size and writes its payload only as told, so that thousands
// can be fed side by side or one can stop in the middle.
class PartialSender {
 public:
  // `messageSize` is what the message's frame header announces; `binary`
  // picks a photo frame or a text. `source` is the local address to connect
  // from (any loopback address works on Linux), so tests can play many
  // clients.
  PartialSender(std::uint16_t port, const std::string& registration, std::uint64_t messageSize,
                bool binary = true, const std::string& source = "127.0.0.1");
  ~PartialSender();
  PartialSender(const PartialSender&) = delete;
  PartialSender& operator=(const PartialSender&) = delete;

  int fd() const { return fd_; }
  bool done() const { return done_; }
  // Writes the next bytes of `payload` that the kernel takes now; done once
  // all are written or the relay has closed the connection.
  void feed(std::string_view payload);
  // Writes `bytes` of the message whole, blocking; false once the relay has
  // closed the connection.
  bool write(std::string_view bytes);
  // Reads until the relay ends the connection or `seconds` pass; gives the
  // close code of the relay's close frame, 0 when it sent none, or -1 when
  // the connection is still open.
  int closeCode(double seconds);
  // Ends the connection abortively: the relay's next write to it fails.
  void hangUp();

 private:
  int fd_ = -1;
  std::size_t sent_ = 0;
  bool done_ = false;
};

// Feeds every sender until all have written their payload or been closed,
// or none could write for a while: the relay holds what it will hold.
void feedUntilStill(std::vector<std::unique_ptr<PartialSender>>& senders, std::string_view payload);

// Writes all of `bytes` to `fd`, blocking; throws when the peer has gone.
void sendAll(int fd, std::string_view bytes);

// A TCP connection to the relay on loopback `port`, from `source`, that has
// been upgraded to a WebSocket by hand; its descriptor. The answer's head is
// read byte by byte, so that nothing after it is taken. `receiveBuffer`, when
// not 0, is set as the socket's SO_RCVBUF before it connects.
int openRawWebSocket(std::uint16_t port, const std::string& source = "127.0.0.1",
                     int receiveBuffer = 0);

// The bytes of one whole client message (masked with a zero mask, which
// leaves the payload as it is).
std::string clientMessage(bool binary, std::string_view payload);

}  // namespace relaytest
