#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

// The PROXY protocol header (HAProxy's, versions 1 and 2) that a load
// balancer in TCP mode sends before a connection's own bytes, naming the
// client it passes on. Reading it is a pure function of the bytes so far;
// the relay's listener peeks at a trusted proxy's first bytes, asks this, and
// takes the header off only once it is whole.
namespace relay {

// The longest header accepted: the version 2 header of an IPv6 or Unix
// address with a few TLVs, the size the protocol advises a receiver to take
// in one read. Version 1 headers are at most 107 bytes.
inline constexpr std::size_t kProxyHeaderMax = 536;
inline constexpr std::size_t kProxyHeaderV1Max = 107;

enum class ProxyHeaderStatus {
  kAbsent,    // the bytes are not a PROXY header: they belong to the connection
  kNeedMore,  // the start of a header; more bytes must come
  kInvalid,   // a PROXY header that is broken, or above kProxyHeaderMax
  kComplete,  // a whole header of `length` bytes
};

// The client a header names.
struct ProxiedClient {
  boost::asio::ip::address address;
  std::uint16_t port = 0;
};

struct ProxyHeader {
  ProxyHeaderStatus status = ProxyHeaderStatus::kAbsent;
  // kComplete: the header's size. kNeedMore: the fewest bytes that can make
  // it whole, as far as is known yet.
  std::size_t length = 0;
  // kComplete: the client, or nothing when the proxy speaks for itself (a
  // version 2 LOCAL command such as a health check, a version 1 UNKNOWN, or
  // an address that is not IP); the connection's own peer is then the one.
  std::optional<ProxiedClient> client;
  // kInvalid: what is wrong, naming the byte offset where it is.
  std::string problem;
};

// Reads the header at the start of `bytes` (everything received so far).
ProxyHeader parseProxyHeader(std::span<const std::uint8_t> bytes);

}  // namespace relay
