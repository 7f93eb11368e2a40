#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "tools/relay/proxy_header.hpp"

// Reading the PROXY header of a connection from a trusted proxy, before the
// connection's session begins. The first bytes are peeked at, not taken:
// when they are no PROXY header (a proxy that names its clients in
// X-Forwarded-For instead), the session reads them as if nothing had looked.
// A header is taken off the socket only once it is whole, so the session
// starts exactly at the connection's own first byte.
namespace relay {

// A trusted proxy sends its header as it connects; one that has sent
// neither a header nor anything else by then is dropped.
inline constexpr auto kProxyHeaderTimeout = std::chrono::seconds(10);

// kAbsent or kComplete; otherwise why the connection cannot go on.
using ProxyHeaderOutcome = std::expected<ProxyHeader, std::string>;
using ProxyHeaderDone = std::function<void(boost::asio::ip::tcp::socket, ProxyHeaderOutcome)>;

class ProxyHeaderReader;

// The header reads under way, so that a relay that stops can end them.
class ProxyHeaderReads {
 public:
  // Reads `socket`'s header and hands the socket on to `done`, which is
  // called once unless the read is cancelled first.
  void read(boost::asio::ip::tcp::socket socket, ProxyHeaderDone done,
            std::chrono::steady_clock::duration timeout = kProxyHeaderTimeout);
  // Ends every read under way; their connections close without `done`.
  void cancelAll();

 private:
  std::list<std::weak_ptr<ProxyHeaderReader>> reads_;
};

}  // namespace relay
