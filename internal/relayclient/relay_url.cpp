#include "internal/relayclient/relay_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>

namespace relayclient {
namespace {

std::unexpected<base::Error> refuse(std::string why) {
  return base::fail(base::ErrorKind::kSyntax, "relay URL: " + why);
}

bool validPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  return error == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

}  // namespace

base::Result<RelayAddress> parseRelayURL(std::string_view url) {
  // Nothing of a URL may be blank or a control character; this also keeps
  // line breaks out of the request line and the Host header. The URI
  // grammar refuses them too, but without saying where.
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto byte = static_cast<unsigned char>(url[i]);
    if (byte <= 0x20 || byte == 0x7f) {
      return base::failSyntax(
          "relay URL: white space or control character at byte " + std::to_string(i), i);
    }
  }

  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return refuse("not a URL (" + parsed.error().message() + ")");
  const boost::urls::url_view& uri = *parsed;

  RelayAddress address;
  // scheme_id compares the scheme without regard to letter case.
  if (uri.scheme_id() == boost::urls::scheme::ws) {
    address.tls = false;
  } else if (uri.scheme_id() == boost::urls::scheme::wss) {
    address.tls = true;
  } else {
    return refuse("scheme must be ws or wss");
  }
  if (uri.has_userinfo()) return refuse("user name or password not allowed");
  // Kept as written, percent escapes and all: the name resolver and the TLS
  // server name get exactly what the Host header says.
  const std::string_view host = uri.encoded_host_address();
  if (!uri.has_authority() || host.empty()) return refuse("no host");
  if (!uri.has_port()) {
    address.port = address.tls ? "443" : "80";
  } else if (validPort(uri.port())) {
    address.port = uri.port();
  } else {
    return refuse("bad port");
  }

  address.host = host;
  address.authority = uri.encoded_authority();
  const std::string_view path = uri.encoded_path();
  address.target = path.empty() ? std::string(1, '/') : std::string(path);
  if (uri.has_query()) address.target.append(1, '?').append(uri.encoded_query());
  return address;
}

}  // namespace relayclient
