#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace relayclient {

// Where a ws:// or wss:// URL says to connect.
struct RelayAddress {
  bool tls = false;
  std::string host;       // name or IP address, without IPv6 brackets
  std::string port;       // as written, else "80" for ws and "443" for wss
  std::string authority;  // host and port exactly as written, for the Host header
  std::string target;     // path and query; "/" when the URL has no path
};

// Accepts the schemes ws and wss in any letter case. Another scheme, a user
// name or password, a missing host, a bad port, or white space and control
// characters anywhere give nullopt. A fragment is dropped.
std::optional<RelayAddress> parseRelayURL(std::string_view url);

}  // namespace relayclient
