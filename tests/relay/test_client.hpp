#pragma once

#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relaytest {

struct Received {
  bool binary = false;
  std::string data;
};

// A WebSocket client for tests, driving its own io_context only while a
// call waits, so a client that is not called reads nothing (a slow reader).
// One read is always pending; what it reads waits in an inbox. Every wait
// throws after a generous watchdog instead of hanging the test.
class TestClient {
 public:
  // `caFile` names the certificate authority that wss connections trust;
  // `headers` go with the upgrade request (as a reverse proxy adds them);
  // `localAddress`, when given, is the address the client connects from
  // (127.0.0.2 and the like, to be another client on one machine).
  explicit TestClient(const std::string& url, const std::string& caFile = "",
                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                      const std::string& localAddress = "");
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  void sendText(std::string_view text);
  void sendBinary(std::string_view bytes);
  // Gives the write's error instead of throwing it, for messages that the
  // relay may refuse while they are still being written.
  boost::system::error_code write(bool binary, std::string_view bytes);
  // Returns once the relay has handled every message sent before: it reads
  // a connection's frames in order, so the pong to our ping comes after.
  void sync();

  // The next message, or nothing once the connection has ended.
  std::optional<Received> next();
  // The next message, which must be a text message.
  std::string nextText();
  // Reads until the connection ends, dropping what arrives; gives the close
  // frame the relay sent (code 0 when the connection ended without one).
  boost::beast::websocket::close_reason waitForEnd(std::size_t* dropped = nullptr);

  // A clean close handshake, or an abrupt end of the TCP connection.
  void close();
  void drop();

 private:
  // The connection and what it has read, kept out of this header so that a
  // test which only drives a client does not compile Beast's streams.
  struct Connection;
  std::unique_ptr<Connection> connection_;
};

// Sends `bytes` over a plain TCP connection, closes the sending side and
// gives everything the server answers until it closes or resets.
std::string rawExchange(std::uint16_t port, std::string_view bytes,
                        const std::string& localAddress = "");

// A GET of `path` on its own connection: the whole answer, status line first.
std::string httpGet(std::uint16_t port, const std::string& path,
                    const std::string& extraHeaders = "", const std::string& localAddress = "");
// What follows an answer's headers.
std::string bodyOf(const std::string& response);
// The value of a relay metric line (name with its labels), or -1 when missing.
long long metricValue(std::uint16_t port, const std::string& series);
// Polls the relay's metrics until `series` has `value`; the relay decides
// when, the test only waits for it. False when it never does.
bool waitForMetric(std::uint16_t port, const std::string& series, long long value);
// The metric series of the relay's registered receivers.
inline constexpr const char* kReceiverConnections =
    R"(glimmerdock_relay_connections{role="receiver"})";

// A photo frame: 4-byte big-endian header length, the header, the ciphertext.
std::string photoFrame(std::string_view header, std::string_view ciphertext);
// A frame whose header carries `nonce`, with `size` bytes of ciphertext.
std::string photoFrameWithNonce(std::string_view nonce, std::size_t size = 64);

std::string photoAck(std::string_view nonce, std::string_view status = "received");

}  // namespace relaytest
