#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <string>

// PROXY protocol headers as a load balancer writes them, for tests.
namespace relaytest {

inline const std::string kProxyV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

// A version 2 header: signature, version and command, family and
// transport, the length of what follows, and `rest`.
inline std::string proxyV2(std::uint8_t versionCommand, std::uint8_t familyTransport,
                           const std::string& rest) {
  std::string header = kProxyV2Signature;
  header += static_cast<char>(versionCommand);
  header += static_cast<char>(familyTransport);
  header += static_cast<char>(rest.size() >> 8);
  header += static_cast<char>(rest.size() & 0xFF);
  return header + rest;
}

inline std::string portBytes(std::uint16_t port) {
  return {static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
}

// PROXY over TCP/IPv4 from `source`:`sourcePort` to 127.0.0.1:443.
inline std::string proxyV2Inet(const std::string& source, std::uint16_t sourcePort) {
  in_addr from{};
  in_addr to{};
  ::inet_pton(AF_INET, source.c_str(), &from);
  ::inet_pton(AF_INET, "127.0.0.1", &to);
  return proxyV2(0x21, 0x11,
                 std::string(reinterpret_cast<const char*>(&from), 4) +
                     std::string(reinterpret_cast<const char*>(&to), 4) + portBytes(sourcePort) +
                     portBytes(443));
}

// PROXY over TCP/IPv6 from `source`:`sourcePort` to [::1]:443.
inline std::string proxyV2Inet6(const std::string& source, std::uint16_t sourcePort) {
  in6_addr from{};
  in6_addr to{};
  ::inet_pton(AF_INET6, source.c_str(), &from);
  ::inet_pton(AF_INET6, "::1", &to);
  return proxyV2(0x21, 0x21,
                 std::string(reinterpret_cast<const char*>(&from), 16) +
                     std::string(reinterpret_cast<const char*>(&to), 16) + portBytes(sourcePort) +
                     portBytes(443));
}

// What HAProxy sends for its own connections (health checks).
inline std::string proxyV2Local() { return proxyV2(0x20, 0x00, ""); }

}  // namespace relaytest
