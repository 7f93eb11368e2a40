#include "tools/relay/http_policy.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace relay {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool readOnly(const RequestHead& request) {
  return request.method() == http::verb::get || request.method() == http::verb::head;
}

std::string_view pathOf(const RequestHead& request) {
  const std::string_view target = request.target();
  return target.substr(0, target.find('?'));
}

// Counters are for the operator: a loopback peer is on this machine, unless
// a proxy there passed the request on (and said so); with --metrics, every
// client that is not behind a trusted proxy.
bool mayReadMetrics(const RequestHead& request, const HttpPolicy& policy) {
  if (policy.viaTrustedProxy) return false;
  if (policy.metricsForDirectClients) return true;
  const bool forwarded = request.count("X-Forwarded-For") > 0 ||
                         request.count(http::field::forwarded) > 0 ||
                         request.count("X-Real-IP") > 0;
  return policy.peerIsLoopback && !forwarded;
}

}  // namespace

std::optional<boost::asio::ip::address> forwardedClient(const RequestHead& request) {
  std::string_view forwarded;
  for (const auto& field : request) {
    if (beast::iequals(field.name_string(), "X-Forwarded-For")) forwarded = field.value();
  }
  if (const std::size_t comma = forwarded.rfind(','); comma != std::string_view::npos) {
    forwarded = forwarded.substr(comma + 1);
  }
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(trimmed(forwarded), ec);
  if (ec) return std::nullopt;
  return address;
}

HttpAnswer chooseAnswer(const RequestHead& request, bool announcesBody, const HttpPolicy& policy) {
  const std::string_view path = pathOf(request);
  // Photos shared to the app while no service worker of it runs: they are
  // lost, but the phone is sent on to the app rather than to an error page.
  if (request.method() == http::verb::post && path == kShareTargetPath) {
    return HttpAnswer::kShareRedirect;
  }
  // No path takes a body, and one is never read: a client could otherwise
  // make the relay hold it.
  if (announcesBody) return HttpAnswer::kBodyRefused;
  const bool health = readOnly(request) && path == "/healthz";
  // A proxy that does not say for whom it asks would make all its clients
  // one; load balancers check health without saying.
  if (policy.viaTrustedProxy && !health && !forwardedClient(request)) {
    return HttpAnswer::kNoClientAddress;
  }
  // Upgrades are accepted on any path, the site's included: /ws is only the
  // path the relay advertises.
  if (boost::beast::websocket::is_upgrade(request)) return HttpAnswer::kUpgrade;
  if (health) return HttpAnswer::kHealth;
  if (readOnly(request) && path == "/metrics" && mayReadMetrics(request, policy)) {
    return HttpAnswer::kMetrics;
  }
  return HttpAnswer::kSite;
}

SiteResponse fixedAnswer(HttpAnswer answer) {
  switch (answer) {
    case HttpAnswer::kBodyRefused:
      return {405, kPlainText, "no-cache", "405 method not allowed\n", true};
    case HttpAnswer::kNoClientAddress:
      return {400, kPlainText, "no-cache", "400 bad request: no X-Forwarded-For from the proxy\n",
              false};
    case HttpAnswer::kHealth:
      return {200, kPlainText, "no-cache", "ok", false};
    case HttpAnswer::kShareRedirect: {
      SiteResponse redirect{303, kPlainText, "no-store", "303 see other\n", false};
      // Relative to /share, so that it also holds behind a proxy that
      // serves the relay under a path of its own.
      redirect.location = "./?share=missed";
      return redirect;
    }
    default:
      return {404, kPlainText, "no-cache", "404 not found\n", false};
  }
}

bool closesConnection(HttpAnswer answer) {
  // A share's photos are never read: the connection ends with them unread.
  return answer == HttpAnswer::kBodyRefused || answer == HttpAnswer::kNoClientAddress ||
         answer == HttpAnswer::kShareRedirect;
}

void setCommonHeaders(http::fields& fields, std::string_view securityPolicy) {
  fields.set(http::field::server, "glimmerdock-relay");
  fields.set("Content-Security-Policy", securityPolicy);
  fields.set("X-Content-Type-Options", "nosniff");
  fields.set("Referrer-Policy", "no-referrer");
}

}  // namespace relay
