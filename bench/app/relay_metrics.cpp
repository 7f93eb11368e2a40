/*
 * Reads single integer values from the relay's metrics page over a plain blocking socket. The port
 * is taken once from the relay's URL; after that each lookup opens a new connection, fetches the
 * whole page and scans it line by line, so two lookups see two separate snapshots.
 */
#include "bench/app/relay_metrics.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace benchapp {

base::Result<RelayMetrics> RelayMetrics::forRelay(std::string_view relayURL) {
  constexpr std::string_view kPrefix = "ws://127.0.0.1:";
  if (!relayURL.starts_with(kPrefix)) {
    return base::fail("relay URL " + std::string(relayURL) + " is not ws:// on 127.0.0.1");
  }
  const std::string_view rest = relayURL.substr(kPrefix.size());
  std::uint16_t port = 0;
  // Parsing stops at the first character that is not a digit, so "4567/ws" gives 4567. A number
  // above 65535 does not fit the type and is reported as an error.
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
  if (ec != std::errc() || port == 0) {
    return base::fail("relay URL " + std::string(relayURL) + " has no port");
  }
  return RelayMetrics(port);
}

base::Result<std::string> RelayMetrics::page() const {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(std::string("metrics socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // Failures are collected here instead of returned at once, so that every path reaches the close
  // below.
  std::string failure;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    failure = std::string("metrics connect: ") + std::strerror(errno);
  } else {
    const std::string_view request =
        "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the relay into an error here; otherwise SIGPIPE
    // could end the benchmark.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      failure = std::string("metrics request: ") + std::strerror(errno);
    }
    char chunk[8192];
    // Reads until the relay closes the connection, which the request's "Connection: close" asks
    // for. On a connection kept open, this loop would go on waiting after the page had arrived.
    while (failure.empty()) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failure = std::string("metrics answer: ") + std::strerror(errno);
      if (n <= 0) break;
      answer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!failure.empty()) return base::fail(failure);
  if (!answer.starts_with("HTTP/1.1 200")) {
    return base::fail("metrics: " + answer.substr(0, answer.find('\r')));
  }
  const std::size_t body = answer.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : answer.substr(body + 4);
}

base::Result<std::int64_t> RelayMetrics::value(std::string_view series) const {
  auto text = page();
  if (!text) return std::unexpected(text.error());
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    // The name must be followed directly by a space: looking up "a_total" skips both "a_total_x 3"
    // and "a_total{b="c"} 3". The length check comes before the index, so a line holding just the
    // name is skipped too.
    if (!line.starts_with(series) || line.size() <= series.size() || line[series.size()] != ' ') {
      continue;
    }
    std::int64_t value = 0;
    const std::string_view digits = line.substr(series.size() + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc()) return base::fail("metrics: unreadable line " + std::string(line));
    return value;
  }
  return base::fail("metrics: no series " + std::string(series));
}

}  // namespace benchapp
