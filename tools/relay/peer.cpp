/*
 * Builds the text by which a connection is counted and logged. Peer::of starts from the socket's
 * remote end; forwardedFor and proxiedFor then put the real client in front of it, replacing the
 * address but keeping the earlier name after "via". All three pass addresses through
 * normalAddress, so an IPv4 client has one spelling however it arrived.
 */
#include "tools/relay/peer.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

#include "internal/base/log.hpp"

namespace relay {
namespace {

namespace net = boost::asio;

std::string hostText(const net::ip::address& address) {
  return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

}  // namespace

net::ip::address normalAddress(const net::ip::address& address) {
  // The conversion below throws for an IPv6 address that is not IPv4-mapped, so this test must
  // come first.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  return address;
}

Peer Peer::of(const net::ip::tcp::socket& socket, bool counted) {
  boost::system::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  // A socket already disconnected has no remote endpoint; such peers all share the address
  // "unknown".
  if (ec) return Peer{"unknown", "unknown peer", counted};
  const auto address = normalAddress(endpoint.address());
  return Peer{address.to_string(), hostText(address) + ":" + std::to_string(endpoint.port()),
              counted};
}

void Peer::forwardedFor(const net::ip::address& client) {
  address = normalAddress(client).to_string();
  name = address + " via " + name;
}

void Peer::proxiedFor(const net::ip::address& client, std::uint16_t port) {
  const auto normal = normalAddress(client);
  address = normal.to_string();
  name = hostText(normal) + ":" + std::to_string(port) + " via " + name;
}

bool lostConnection(const boost::system::error_code& ec) {
  return ec == net::error::eof || ec == net::error::operation_aborted ||
         ec == net::error::connection_reset || ec == net::error::broken_pipe ||
         ec == boost::beast::error::timeout || ec == net::ssl::error::stream_truncated ||
         ec == boost::beast::http::error::end_of_stream;
}

std::string seconds(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  // Only whole seconds are shortened: 10000 gives "10 s", 1500 stays "1500 ms".
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

void logEnded(const Peer& peer, std::string_view what, std::string_view reason) {
  base::logLine("glimmerdock-relay: connection from " + peer.name + " (" + std::string(what) +
                ") ended: " + (reason.empty() ? "connection lost" : std::string(reason)));
}

}  // namespace relay
