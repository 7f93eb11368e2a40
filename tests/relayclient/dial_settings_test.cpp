#include <gtest/gtest.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "internal/relayclient/conn.hpp"
#include "internal/relayclient/relay_url.hpp"
#include "tests/relayclient/loopback_server.hpp"

namespace {

using namespace relaytest;
using namespace std::chrono_literals;
using relayclient::Context;
using relayclient::Dial;
using relayclient::DialOptions;

// Reads the upgrade request and nothing more.
void readRequest(tcp::socket& socket) {
  std::string request;
  asio::read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n");
}

// Blocks until the client closes the connection.
void waitForClientToLeave(tcp::socket& socket) {
  char byte;
  boost::system::error_code ec;
  while (!ec) socket.read_some(asio::buffer(&byte, 1), ec);
}

void acceptAndEcho(tcp::socket& socket) {
  ServerWebSocket ws(socket);
  ws.accept();
  for (;;) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    ws.text(ws.got_text());
    ws.write(buffer.data());
  }
}

TEST(DialSettings, RefusesUrlsThatAreNotPlainWsOrWss) {
  const char* urls[] = {
      "http://127.0.0.1:1/",
      "https://relay.example/ws",
      "ftp://relay.example/",
      "ws://user@127.0.0.1:1/",
      "wss://user:secret@relay.example/ws",
      "ws://:secret@relay.example/",
      "ws:relay.example",
      "relay.example:80",
      "",
      "ws://",
      "ws://:80/",
      "ws://relay.example:99999/",
      "ws://relay.example:http/",
      "ws://relay example/",
      "ws://relay.example/a\r\nX-Injected: 1",
  };
  Context context;
  for (const char* url : urls) {
    auto conn = Dial(context, url);
    ASSERT_FALSE(conn) << url;
    EXPECT_EQ(conn.error().message, "malformed ws or wss URL") << url;
    EXPECT_EQ(conn.error().kind, base::ErrorKind::kSyntax) << url;
  }
}

// Dial gives its one fixed text; the address reader says what is wrong.
TEST(DialSettings, ARefusedUrlSaysWhatIsWrong) {
  const struct {
    const char* url;
    const char* error;
  } cases[] = {
      {"http://127.0.0.1:1/", "relay URL: scheme must be ws or wss"},
      {"relay.example:80", "relay URL: scheme must be ws or wss"},
      {"ws://user@127.0.0.1:1/", "relay URL: user name or password not allowed"},
      {"ws://:secret@relay.example/", "relay URL: user name or password not allowed"},
      {"ws:relay.example", "relay URL: no host"},
      {"ws://", "relay URL: no host"},
      {"ws://:80/", "relay URL: no host"},
      {"ws://relay.example:99999/", "relay URL: bad port"},
      {"ws://relay.example:0/", "relay URL: bad port"},
      {"ws://relay.example:/", "relay URL: bad port"},
      {"ws://relay.example:http/", "relay URL: bad port"},
      {"ws://relay example/", "relay URL: white space or control character at byte 10"},
      {"ws://relay.example/a\r\nX: 1", "relay URL: white space or control character at byte 20"},
  };
  for (const auto& c : cases) {
    auto address = relayclient::parseRelayURL(c.url);
    ASSERT_FALSE(address) << c.url;
    EXPECT_EQ(address.error().message, c.error) << c.url;
    EXPECT_EQ(address.error().kind, base::ErrorKind::kSyntax) << c.url;
  }
  for (const char* notAUrl : {"", "ws://[::1/", "ws://a/%zz", "ws://a/{b}"}) {
    auto address = relayclient::parseRelayURL(notAUrl);
    ASSERT_FALSE(address) << notAUrl;
    EXPECT_TRUE(address.error().message.starts_with("relay URL: not a URL ("))
        << notAUrl << ": " << address.error().message;
  }
}

TEST(DialSettings, UrlGivesHostPortAndTarget) {
  const struct {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* authority;
    const char* target;
  } cases[] = {
      {"wss://relay.example/ws", true, "relay.example", "443", "relay.example", "/ws"},
      {"WS://relay.example", false, "relay.example", "80", "relay.example", "/"},
      {"ws://relay.example:8080?x=1#top", false, "relay.example", "8080", "relay.example:8080",
       "/?x=1"},
      {"wss://[::1]:9443/a/b?c=d", true, "::1", "9443", "[::1]:9443", "/a/b?c=d"},
      {"ws://[::1]", false, "::1", "80", "[::1]", "/"},
      {"wss://192.0.2.7:65535?", true, "192.0.2.7", "65535", "192.0.2.7:65535", "/?"},
      {"ws://rel%61y.example/p%20q#f", false, "rel%61y.example", "80", "rel%61y.example", "/p%20q"},
  };
  for (const auto& c : cases) {
    auto address = relayclient::parseRelayURL(c.url);
    ASSERT_TRUE(address) << c.url;
    EXPECT_EQ(address->tls, c.tls) << c.url;
    EXPECT_EQ(address->host, c.host) << c.url;
    EXPECT_EQ(address->port, c.port) << c.url;
    EXPECT_EQ(address->authority, c.authority) << c.url;
    EXPECT_EQ(address->target, c.target) << c.url;
  }
}

TEST(DialSettings, AcceptsTheSchemeInAnyLetterCase) {
  LoopbackServer server(acceptAndEcho);
  Context context;
  for (const char* scheme : {"ws", "WS", "wS"}) {
    auto conn = Dial(context, server.url(scheme));
    ASSERT_TRUE(conn) << scheme << ": " << conn.error().message;
    ASSERT_TRUE((*conn)->Send(relayclient::kTextMessage, base::asBytes(scheme)));
    auto echoed = (*conn)->Messages()->Next();
    ASSERT_TRUE(echoed);
    EXPECT_EQ(base::asText(echoed->Data), scheme);
  }
}

TEST(DialSettings, UpgradeRequestCarriesOnlyTheHandshakeHeaders) {
  struct Seen {
    std::string method, target;
    unsigned version = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    std::size_t bodySize = 0;
  } seen;
  Signal requestRead;
  LoopbackServer server([&](tcp::socket& socket) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(socket, buffer, request);
    seen.method = std::string(request.method_string());
    seen.target = std::string(request.target());
    seen.version = request.version();
    for (const auto& field : request) {
      seen.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    seen.bodySize = request.body().size();
    requestRead.raise();
    ServerWebSocket ws(socket);
    ws.accept(request);
    waitForClientToLeave(socket);
  });

  Context context;
  auto conn = Dial(context, server.url("ws", "127.0.0.1", "/relay/ws?room=1#fragment"));
  ASSERT_TRUE(conn) << conn.error().message;
  ASSERT_TRUE(requestRead.wait());

  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/relay/ws?room=1");
  EXPECT_EQ(seen.version, 11u);
  EXPECT_EQ(seen.bodySize, 0u);
  std::vector<std::string> names;
  for (const auto& field : seen.fields) names.push_back(field.first);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                             "Sec-WebSocket-Version"}));
  ASSERT_EQ(seen.fields.size(), 5u);
  EXPECT_EQ(seen.fields[0].second, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen.fields[1].second, "websocket");
  EXPECT_EQ(seen.fields[2].second, "upgrade");
  EXPECT_EQ(seen.fields[3].second.size(), 24u);  // 16 random bytes in Base64
  EXPECT_EQ(seen.fields[4].second, "13");
}

TEST(DialSettings, AnyAnswerButAProperUpgradeIsABadHandshake) {
  const char* answers[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: c2VjcmV0IGtleSB0aGF0IGRvZXMgbm90IG1hdGNo\r\n\r\n",
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n\r\n",
      "SSH-2.0-OpenSSH_9.2\r\n\r\n",
  };
  for (const char* answer : answers) {
    LoopbackServer server([answer](tcp::socket& socket) {
      readRequest(socket);
      asio::write(socket, asio::buffer(std::string_view(answer)));
      waitForClientToLeave(socket);
    });
    Context context;
    auto conn = Dial(context, server.url());
    ASSERT_FALSE(conn) << answer;
    EXPECT_EQ(conn.error().message,
              "websocket handshake: the address does not answer as a relay")
        << answer;
  }
}

TEST(DialSettings, UnansweredUpgradeFailsWhenTheHandshakeTimeIsUp) {
  LoopbackServer server([](tcp::socket& socket) {
    readRequest(socket);
    waitForClientToLeave(socket);
  });
  Context context;
  DialOptions options;
  options.handshakeTimeout = 200ms;
  auto conn = Dial(context, server.url(), options);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message, "websocket handshake: timed out");
}

TEST(DialSettings, CancelledContextEndsTheDial) {
  Context context;
  LoopbackServer server([&context](tcp::socket& socket) {
    readRequest(socket);
    context.cancel();
    waitForClientToLeave(socket);
  });
  auto conn = Dial(context, server.url());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message, "websocket handshake: context canceled");

  // A context that has already ended fails the dial at its first step.
  auto again = Dial(context, server.url());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message.ends_with(": context canceled")) << again.error().message;
}

TEST(DialSettings, ContextBoundsTheDialOnly) {
  LoopbackServer server(acceptAndEcho);
  Context context;
  auto conn = Dial(context, server.url());
  ASSERT_TRUE(conn) << conn.error().message;
  context.cancel();
  ASSERT_TRUE((*conn)->Send(relayclient::kBinaryMessage, base::asBytes("still here")));
  auto echoed = (*conn)->Messages()->Next();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->Type, relayclient::kBinaryMessage);
  EXPECT_EQ(base::asText(echoed->Data), "still here");
}

TEST(DialSettings, RefusedConnectionNamesTheStep) {
  std::uint16_t port;
  {
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  Context context;
  auto conn = Dial(context, "ws://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message,
            "connect 127.0.0.1:" + std::to_string(port) + ": connection refused");
}

}  // namespace
