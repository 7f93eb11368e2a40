// A relay process reading the PROXY headers of its trusted proxies: the
// client a header names is the one it counts, a proxy's own connections
// (LOCAL) and connections without a header are read as the proxy's, which
// names the client in X-Forwarded-For (health checks need none), and a
// header from anyone else is never read as one.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/relay/proxy_header_bytes.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/relay/test_client.hpp"

namespace relaytest {
namespace {

using namespace std::chrono_literals;

const std::string kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: relay\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";

std::string get(const std::string& path, const std::string& headers = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: relay\r\n" + headers + "Connection: close\r\n\r\n";
}

// A TCP connection from `from` to the relay that stays open until it goes.
class RawConnection {
 public:
  RawConnection(const std::string& from, std::uint16_t port)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot connect from " + from);
    }
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void send(const std::string& bytes) {
    ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  // The status line of the answer, or "" when the relay hangs up first.
  std::string statusLine() {
    std::string answer;
    char chunk[1024];
    while (answer.find("\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return "";
      answer.append(chunk, static_cast<std::size_t>(n));
    }
    return answer.substr(0, answer.find("\r\n"));
  }

 private:
  int fd_;
};

TEST(ProxyHeaderFromTrustedProxy, TheRelayAnswersAsForTheClientItNames) {
  struct Case {
    std::string name;
    std::string from;
    std::string bytes;
    std::string status;  // "": the relay hangs up without an answer
  };
  const std::string proxy = "127.0.0.2";
  const std::string other = "127.0.0.1";
  const std::string ok = "HTTP/1.1 200 OK";
  const std::string switching = "HTTP/1.1 101 Switching Protocols";
  const std::string badRequest = "HTTP/1.1 400 Bad Request";
  const Case cases[] = {
      {"v2 header, an upgrade", proxy, proxyV2Inet("192.0.2.7", 5000) + kUpgrade + "\r\n",
       switching},
      {"v2 IPv6 header, an upgrade", proxy, proxyV2Inet6("2001:db8::7", 5000) + kUpgrade + "\r\n",
       switching},
      {"v1 header, an upgrade", proxy,
       "PROXY TCP4 192.0.2.7 127.0.0.1 5000 443\r\n" + kUpgrade + "\r\n", switching},
      {"v2 header, the app", proxy, proxyV2Inet("192.0.2.7", 5000) + get("/"), "HTTP/1.1 "},
      // The client went through a proxy, even one on this machine.
      {"v2 header for a loopback client, metrics", proxy,
       proxyV2Inet("127.0.0.1", 5000) + get("/metrics"), "HTTP/1.1 404 Not Found"},
      {"v2 LOCAL, a health check", proxy, proxyV2Local() + get("/healthz"), ok},
      {"v2 LOCAL, the app without X-Forwarded-For", proxy, proxyV2Local() + get("/"), badRequest},
      {"v1 UNKNOWN, a health check", proxy, "PROXY UNKNOWN\r\n" + get("/healthz"), ok},
      {"no header, X-Forwarded-For", proxy, kUpgrade + "X-Forwarded-For: 192.0.2.7\r\n\r\n",
       switching},
      {"no header, nor X-Forwarded-For", proxy, get("/"), badRequest},
      {"a broken header", proxy, proxyV2(0x11, 0x11, std::string(12, '\0')) + get("/healthz"),
       ""},
      {"a header above the limit", proxy, proxyV2(0x21, 0x11, std::string(600, '\0')), ""},
      {"v2 header from a peer not trusted", other,
       proxyV2Inet("192.0.2.7", 5000) + get("/healthz"), ""},
      {"v1 header from a peer not trusted", other,
       "PROXY TCP4 192.0.2.7 127.0.0.1 5000 443\r\n" + get("/healthz"), ""},
  };
  RelayProcess relay({"--trust-proxy", proxy});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(c.from, relay.port());
    connection.send(c.bytes);
    const std::string status = connection.statusLine();
    if (c.status == "HTTP/1.1 ") {
      EXPECT_TRUE(status.starts_with(c.status)) << status;  // whatever the site has
      EXPECT_NE(status, badRequest);
    } else {
      EXPECT_EQ(status, c.status);
    }
  }
  EXPECT_EQ(relay.stop(), 0);
}

TEST(ProxyHeaderFromTrustedProxy, EachNamedClientHasItsOwnConnectionLimit) {
  RelayProcess relay({"--trust-proxy", "127.0.0.2", "--max-connections-per-address", "1"});
  RawConnection first("127.0.0.2", relay.port());
  first.send(proxyV2Inet("192.0.2.7", 5000) + kUpgrade + "\r\n");
  EXPECT_EQ(first.statusLine(), "HTTP/1.1 101 Switching Protocols");

  RawConnection sameClient("127.0.0.2", relay.port());
  sameClient.send(proxyV2Inet("192.0.2.7", 5001) + kUpgrade + "\r\n");
  EXPECT_EQ(sameClient.statusLine(), "");

  RawConnection otherClient("127.0.0.2", relay.port());
  otherClient.send(proxyV2Inet("192.0.2.8", 5000) + kUpgrade + "\r\n");
  EXPECT_EQ(otherClient.statusLine(), "HTTP/1.1 101 Switching Protocols");
  EXPECT_EQ(relay.stop(), 0);
}

TEST(ProxyHeaderFromTrustedProxy, AHeaderInPiecesIsWaitedFor) {
  RelayProcess relay({"--trust-proxy", "127.0.0.2"});
  const std::string header = proxyV2Inet("192.0.2.7", 5000);
  for (const std::size_t split : {std::size_t{3}, std::size_t{12}, std::size_t{20}}) {
    SCOPED_TRACE(split);
    RawConnection connection("127.0.0.2", relay.port());
    connection.send(header.substr(0, split));
    // Pacing only: the rest comes in a later segment.
    std::this_thread::sleep_for(30ms);
    connection.send(header.substr(split) + kUpgrade + "\r\n");
    EXPECT_EQ(connection.statusLine(), "HTTP/1.1 101 Switching Protocols");
  }
  EXPECT_EQ(relay.stop(), 0);
}

TEST(ProxyHeaderFromTrustedProxy, ARelayStopsWhileAProxysConnectionHasSentNothing) {
  RelayProcess relay({"--trust-proxy", "127.0.0.2"});
  RawConnection silent("127.0.0.2", relay.port());
  // The relay has taken the connection once it answers another.
  EXPECT_TRUE(httpGet(relay.port(), "/healthz").starts_with("HTTP/1.1 200"));
  EXPECT_EQ(relay.stop(), 0);
}

}  // namespace
}  // namespace relaytest
