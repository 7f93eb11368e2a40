#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tools/relay/site.hpp"

// The rules of a connection's HTTP phase, before any WebSocket upgrade: how
// long a request may take, which answer a request gets, and the headers
// every answer carries. Sessions apply them; nothing here does I/O.
namespace relay {

// A request head (line and headers) must be complete this long after it
// began: after the connection opened (or its TLS handshake ended), or after
// the first bytes of a later request on a kept-alive connection.
inline constexpr auto kRequestHeadTimeout = std::chrono::seconds(10);
// A kept-alive connection with no next request this long after its last
// answer is closed.
inline constexpr auto kHttpIdleTimeout = std::chrono::seconds(5);
// Writing one answer (the app's largest file, to a slow phone) may take this.
inline constexpr auto kAnswerTimeout = std::chrono::seconds(30);
// Request heads are a line and a few headers; the buffer a head is read into
// never grows beyond this.
inline constexpr std::uint32_t kRequestHeadMax = 8 * 1024;

// What a connection's requests may see beyond the app's files.
struct HttpPolicy {
  // --metrics: /metrics for every client that connects directly.
  bool metricsForDirectClients = false;
  // The peer is a trusted reverse proxy: the client address is the
  // right-most X-Forwarded-For of its requests.
  bool viaTrustedProxy = false;
  // The peer connects from a loopback address.
  bool peerIsLoopback = false;
};

using RequestHead = boost::beast::http::request_header<>;

// The answer a request gets, in the order the rules are tried.
enum class HttpAnswer {
  kShareRedirect,    // POST /share (its body unread): 303 to the app, then close
  kBodyRefused,      // announces a body (none is read): 405, then close
  kNoClientAddress,  // from a trusted proxy without X-Forwarded-For: 400, then close
  kUpgrade,          // a WebSocket upgrade, on any path
  kHealth,           // GET /healthz
  kMetrics,          // GET /metrics where it may be read
  kSite,             // the app's files, 404 and 405 included
};

// `announcesBody`: the head named a body (Content-Length above 0 or a
// Transfer-Encoding).
HttpAnswer chooseAnswer(const RequestHead& request, bool announcesBody, const HttpPolicy& policy);

// The right-most X-Forwarded-For address: the one the proxy appended itself;
// the rest came from the client. Nothing when it is missing or no address.
std::optional<boost::asio::ip::address> forwardedClient(const RequestHead& request);

// The fixed answers: 303 for a share, 405 for a body, 400 for a proxied
// request without its client's address, and the health check.
SiteResponse fixedAnswer(HttpAnswer answer);

// Whether the connection ends after this answer whatever the client asked.
bool closesConnection(HttpAnswer answer);

// The headers of every answer, the WebSocket handshake's own (its 101 and
// its errors) included.
void setCommonHeaders(boost::beast::http::fields& fields, std::string_view securityPolicy);

}  // namespace relay
