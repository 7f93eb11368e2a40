#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace relayclient {

// Where a ws:// or wss:// URL says to connect.
struct RelayAddress {
  bool tls = false;
  std::string host;       // name or IP address, without IPv6 brackets
  std::string port;       // as written, else "80" for ws and "443" for wss
  std::string authority;  // host and port exactly as written, for the Host header
  std::string target;     // path and query; "/" when the URL has no path
};

// Accepts an RFC 3986 URI with the scheme ws or wss in any letter case. A
// fragment is dropped. Refused, with an error of kind kSyntax that says why
// ("relay URL: scheme must be ws or wss"): white space or a control character
// anywhere (its offset in the error), text that is no URI, another scheme, a
// user name or password, a missing host and a port that is not 1 to 65535.
base::Result<RelayAddress> parseRelayURL(std::string_view url);

}  // namespace relayclient
