#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace relay {

// An address as the relay counts and logs it: IPv4 peers of an IPv6
// listener as plain IPv4.
boost::asio::ip::address normalAddress(const boost::asio::ip::address& address);

// Who is at the other end of a connection. It passes from the HTTP session
// to the WebSocket session with the stream.
struct Peer {
  // The client's address without port (from X-Forwarded-For behind a
  // trusted proxy), used for limits.
  std::string address;
  // For log lines: the address, with the port when the peer is the client.
  std::string name;
  // The hub has admitted `address` and counts the connection under it.
  bool counted = false;

  static Peer of(const boost::asio::ip::tcp::socket& socket, bool counted);
  // Behind a trusted proxy: the client it forwards for.
  void forwardedFor(const boost::asio::ip::address& client);
  // The client a trusted proxy's PROXY header named, with its port.
  void proxiedFor(const boost::asio::ip::address& client, std::uint16_t port);
};

// A peer that drops its connection is no news.
bool lostConnection(const boost::system::error_code& ec);

// "10 s", "250 ms".
std::string seconds(std::chrono::milliseconds duration);

// The one line every connection leaves in the log when it ends.
void logEnded(const Peer& peer, std::string_view what, std::string_view reason);

}  // namespace relay
