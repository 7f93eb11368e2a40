#include "internal/relayclient/relay_url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace relayclient {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

bool validPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  return error == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

}  // namespace

std::optional<RelayAddress> parseRelayURL(std::string_view url) {
  // Nothing of a URL may be blank or a control character; this also keeps
  // line breaks out of the request line and the Host header.
  if (std::ranges::any_of(url, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f;
      })) {
    return std::nullopt;
  }

  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = url.substr(0, schemeEnd);
  RelayAddress address;
  if (equalsIgnoringCase(scheme, "ws")) {
    address.tls = false;
  } else if (equalsIgnoringCase(scheme, "wss")) {
    address.tls = true;
  } else {
    return std::nullopt;
  }

  std::string_view rest = url.substr(schemeEnd + 3);
  rest = rest.substr(0, rest.find('#'));
  const std::size_t authorityEnd = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authorityEnd);
  const std::string_view pathAndQuery =
      authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);

  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host;
  std::string_view afterHost;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    afterHost = authority.substr(close + 1);
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    afterHost = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (host.empty()) return std::nullopt;
  if (afterHost.empty()) {
    address.port = address.tls ? "443" : "80";
  } else {
    if (!afterHost.starts_with(':') || !validPort(afterHost.substr(1))) return std::nullopt;
    address.port = afterHost.substr(1);
  }

  address.host = host;
  address.authority = authority;
  if (pathAndQuery.empty()) {
    address.target = "/";
  } else if (pathAndQuery.starts_with('?')) {
    address.target = "/" + std::string(pathAndQuery);
  } else {
    address.target = pathAndQuery;
  }
  return address;
}

}  // namespace relayclient
