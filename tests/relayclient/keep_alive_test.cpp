#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <boost/asio/write.hpp>
#include <cstdlib>
#include <memory>
#include <thread>

#include "internal/relayclient/conn.hpp"
#include "tests/relayclient/loopback_server.hpp"

namespace {

using namespace relaytest;
using testsupport::TestCertificates;
using namespace std::chrono_literals;
using relayclient::Context;
using relayclient::Dial;
using relayclient::DialOptions;
using relayclient::Frame;
using relayclient::FrameQueue;
using relayclient::kBinaryMessage;
using relayclient::kTextMessage;

// What a queue gave: a frame, its end, or nothing within a minute.
struct Taken {
  std::optional<Frame> frame;
  bool ended = false;
};

Taken takeOrGiveUp(FrameQueue& queue) {
  Context giveUp, taken;
  std::thread watchdog([&] {
    if (taken.sleepFor(1min)) giveUp.cancel();
  });
  Taken result;
  result.frame = queue.Next(giveUp);
  result.ended = !result.frame && !giveUp.cancelled();
  taken.cancel();
  watchdog.join();
  return result;
}

// Bytes that a stand-in relay read below the WebSocket layer, and whether the
// client has left.
struct Heard {
  std::mutex mu;
  std::string bytes;
  bool clientLeft = false;

  std::string bytesSoFar() {
    std::lock_guard lock(mu);
    return bytes;
  }
  bool leftSoFar() {
    std::lock_guard lock(mu);
    return clientLeft;
  }
};

// A relay that a proxy has stopped forwarding to: it keeps the connection
// open and answers nothing, not even pings, but records what arrives (after
// TLS, before the WebSocket layer) until the client hangs up.
template <class WebSocket>
void listenSilently(WebSocket& ws, Heard& heard) {
  char chunk[4096];
  boost::system::error_code ec;
  for (;;) {
    const std::size_t n = ws.next_layer().read_some(asio::buffer(chunk), ec);
    std::lock_guard lock(heard.mu);
    if (ec) {
      heard.clientLeft = true;
      return;
    }
    heard.bytes.append(chunk, n);
  }
}

// An empty ping from the client: FIN and opcode 9, then the mask bit with
// length 0 and the four-byte masking key.
bool isOneEmptyPing(const std::string& bytes) {
  return bytes.size() == 6 && static_cast<std::uint8_t>(bytes[0]) == 0x89 &&
         static_cast<std::uint8_t>(bytes[1]) == 0x80;
}

class KeepAlive : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() {
    certificates = std::make_unique<TestCertificates>();
    ::setenv("SSL_CERT_FILE", certificates->caFile().c_str(), 1);
    ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
    serverTlsContext =
        std::make_shared<ssl::context>(serverTls(certificates->issue("relay", "IP:127.0.0.1")));
  }
  static void TearDownTestSuite() {
    serverTlsContext.reset();
    certificates.reset();
  }

  // A relay stand-in on the scheme under test: it upgrades the connection
  // and hands the WebSocket to `body`.
  template <class Body>
  static std::unique_ptr<LoopbackServer> relay(Body body) {
    const bool overTls = std::string_view(GetParam()) == "wss";
    auto tls = serverTlsContext;
    return std::make_unique<LoopbackServer>([overTls, tls, body](tcp::socket& socket) {
      if (!overTls) {
        ServerWebSocket ws(socket);
        ws.accept();
        body(ws);
        return;
      }
      TlsServerWebSocket ws(socket, *tls);
      ws.next_layer().handshake(ssl::stream_base::server);
      ws.accept();
      body(ws);
    });
  }

  static std::string url(const LoopbackServer& server) { return server.url(GetParam()); }

  static inline std::unique_ptr<TestCertificates> certificates;
  static inline std::shared_ptr<ssl::context> serverTlsContext;
};

TEST_P(KeepAlive, SilentRelayGetsOnePingThenTheConnectionEnds) {
  Heard heard;
  auto server = relay([&](auto& ws) { listenSilently(ws, heard); });

  Context context;
  DialOptions options;
  options.pingAfterSilence = 150ms;
  options.pongWait = 1s;
  auto conn = Dial(context, url(*server), options);
  ASSERT_TRUE(conn) << conn.error().message;

  const Taken taken = takeOrGiveUp(*(*conn)->Messages());
  EXPECT_TRUE(taken.ended);
  ASSERT_TRUE(eventually([&] { return heard.leftSoFar(); }));
  // Nothing but the one ping went out before the client hung up.
  EXPECT_TRUE(isOneEmptyPing(heard.bytesSoFar())) << heard.bytesSoFar().size() << " bytes";
}

TEST_P(KeepAlive, RelayThatAnswersPingsKeepsTheConnectionForManySilences) {
  constexpr int kPings = 4;
  std::atomic<int> pings = 0;
  Signal enoughPings;
  auto server = relay([&](auto& ws) {
    ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping && ++pings == kPings) enoughPings.raise();
    });
    // A ping of the relay's own, whose pong the client writes at once.
    ws.ping("");
    // Reading answers each ping; each message is echoed.
    for (;;) {
      beast::flat_buffer buffer;
      ws.read(buffer);
      ws.text(ws.got_text());
      ws.write(buffer.data());
    }
  });

  Context context;
  DialOptions options;
  options.pingAfterSilence = 100ms;
  options.pongWait = 5s;
  // Far shorter than the silences: a written pong must not count as late.
  options.controlReplyTimeout = 20ms;
  auto conn = Dial(context, url(*server), options);
  ASSERT_TRUE(conn) << conn.error().message;
  ASSERT_TRUE(enoughPings.wait());

  ASSERT_TRUE((*conn)->Send(kTextMessage, base::asBytes("still here")));
  const Taken echoed = takeOrGiveUp(*(*conn)->Messages());
  ASSERT_TRUE(echoed.frame);
  EXPECT_EQ(base::asText(echoed.frame->Data), "still here");
}

TEST_P(KeepAlive, BusyConsumerIsNotDroppedWhileReadingIsPaused) {
  constexpr int kFrames = static_cast<int>(FrameQueue::kCapacity) + 1;
  Heard heard;
  auto server = relay([&](auto& ws) {
    // One frame more than the queue holds, then silence.
    ws.binary(true);
    for (int i = 0; i < kFrames; ++i) ws.write(asio::buffer(std::to_string(i)));
    listenSilently(ws, heard);
  });

  Context context;
  DialOptions options;
  options.pingAfterSilence = 100ms;
  options.pongWait = 300ms;
  auto conn = Dial(context, url(*server), options);
  ASSERT_TRUE(conn) << conn.error().message;
  auto messages = (*conn)->Messages();
  ASSERT_TRUE(eventually([&] { return messages->Size() == FrameQueue::kCapacity; }));

  // Many silences long, the consumer takes nothing; a connection that
  // counted this against the relay would be gone by now.
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(heard.leftSoFar());

  // The frame that waited beyond the full queue still arrives: reading
  // resumed on a live connection.
  for (int i = 0; i < kFrames; ++i) {
    const Taken taken = takeOrGiveUp(*messages);
    ASSERT_TRUE(taken.frame) << i;
    EXPECT_EQ(base::asText(taken.frame->Data), std::to_string(i));
  }
  // Reading again, the silent relay is noticed as usual.
  EXPECT_TRUE(takeOrGiveUp(*messages).ended);
  ASSERT_TRUE(eventually([&] { return heard.leftSoFar(); }));
  const std::string sent = heard.bytesSoFar();
  ASSERT_GE(sent.size(), 6u);
  EXPECT_TRUE(isOneEmptyPing(sent.substr(sent.size() - 6)));
}

INSTANTIATE_TEST_SUITE_P(Schemes, KeepAlive, ::testing::Values("ws", "wss"),
                         [](const auto& info) { return std::string(info.param); });

// Bytes waiting to be read on a socket.
std::size_t unread(tcp::socket& socket) {
  int n = 0;
  ::ioctl(socket.native_handle(), FIONREAD, &n);
  return static_cast<std::size_t>(n);
}

TEST(ControlReplyDeadline, ReplyThatCannotBeWrittenEndsTheConnection) {
  // Control frames from the relay, written by hand (servers do not mask).
  const struct {
    const char* name;
    std::string frame;
  } cases[] = {
      {"ping", std::string("\x89\x04ping", 6)},
      {"close 4001", std::string("\x88\x02\x0f\xa1", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Signal sendStuck, clientGone;
    LoopbackServer server([&](tcp::socket& socket) {
      ServerWebSocket ws(socket);
      ws.accept();
      // Reads nothing more, so the client's large message stops half way
      // and holds the connection's writing.
      if (!eventually([&] { return unread(socket) >= (64u << 10); })) return;
      sendStuck.raise();
      asio::write(socket, asio::buffer(c.frame));
      clientGone.wait();
    });

    Context context;
    DialOptions options;
    options.controlReplyTimeout = 200ms;
    // Only the reply's deadline may end this connection.
    options.pingAfterSilence = 1h;
    options.writeTimeout = 1min;  // bounds the test if the reply never ends it
    auto conn = Dial(context, server.url(), options);
    ASSERT_TRUE(conn) << conn.error().message;

    base::Status sent;
    std::jthread sender([&] {
      const base::Bytes huge(64 << 20, 0x42);
      sent = (*conn)->Send(kBinaryMessage, huge);
    });
    ASSERT_TRUE(sendStuck.wait());
    const Taken taken = takeOrGiveUp(*(*conn)->Messages());
    EXPECT_TRUE(taken.ended);
    sender.join();
    clientGone.raise();
    // The stuck message ended with the connection, not at its own deadline.
    ASSERT_FALSE(sent);
    EXPECT_NE(sent.error().message, "write: i/o timeout");
  }
}

}  // namespace
