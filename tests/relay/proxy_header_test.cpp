// Reading a PROXY header (versions 2 and 1) from the bytes a connection has
// received so far: whole headers and the client they name, starts of one,
// broken ones, and bytes that are no header at all.

#include "tools/relay/proxy_header.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "tests/relay/proxy_header_bytes.hpp"

namespace relaytest {
namespace {

using relay::ProxyHeaderStatus;

// The span only borrows `bytes`, and callers pass temporaries such as c.header + kRequest, so
// nothing read from the result later may point into them.
relay::ProxyHeader parse(const std::string& bytes) {
  return relay::parseProxyHeader(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Serves both as the bytes that follow a header and, on its own, as input that has none.
const std::string kRequest = "GET /ws HTTP/1.1\r\nHost: relay\r\n\r\n";

TEST(ProxyHeaderParsing, WholeHeadersNameTheirClientOrNone) {
  struct Case {
    std::string name;
    std::string header;
    std::string client;  // "": the proxy speaks for itself
    // Compared only when a client is expected, so cases without one leave it out.
    std::uint16_t port = 0;
  };
  // The size of a version 2 address block for Unix sockets: two paths of 108 bytes each.
  const std::string unixAddresses(216, 'u');
  const Case cases[] = {
      {"v2 PROXY over TCP/IPv4", proxyV2Inet("192.0.2.7", 51000), "192.0.2.7", 51000},
      {"v2 PROXY over TCP/IPv6", proxyV2Inet6("2001:db8::7", 443), "2001:db8::7", 443},
      {"v2 PROXY with a TLV after the addresses",
       proxyV2(0x21, 0x11,
               std::string("\xC0\x00\x02\x07\x7F\x00\x00\x01", 8) + portBytes(7) +
                   portBytes(443) +
                   std::string("\x04\x00\x03" "abc", 6)),
       "192.0.2.7", 7},
      {"v2 LOCAL, as for a health check", proxyV2Local(), ""},
      {"v2 LOCAL with addresses", proxyV2(0x20, 0x11, std::string(12, '\x01')), ""},
      {"v2 PROXY, family unspecified", proxyV2(0x21, 0x00, ""), ""},
      {"v2 PROXY from a Unix socket", proxyV2(0x21, 0x31, unixAddresses), ""},
      {"v2 PROXY over IPv4, transport unspecified", proxyV2(0x21, 0x10, std::string(12, '\0')),
       ""},
      {"v1 TCP4", "PROXY TCP4 192.0.2.7 127.0.0.1 51000 443\r\n", "192.0.2.7", 51000},
      {"v1 TCP6", "PROXY TCP6 2001:db8::7 ::1 65535 443\r\n", "2001:db8::7", 65535},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", ""},
      {"v1 UNKNOWN with addresses", "PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // What follows the header is the connection's own and left alone.
    const auto header = parse(c.header + kRequest);
    ASSERT_EQ(header.status, ProxyHeaderStatus::kComplete) << header.problem;
    // The length must count the header alone, TLVs included and kRequest not: 28 for the plain
    // IPv4 case, 16 fixed bytes and 12 of addresses.
    EXPECT_EQ(header.length, c.header.size());
    if (c.client.empty()) {
      EXPECT_FALSE(header.client);
    } else {
      // Must be an ASSERT, since the next lines dereference the client. The address is compared as
      // text, so IPv6 has to come out in its short form.
      ASSERT_TRUE(header.client);
      EXPECT_EQ(header.client->address.to_string(), c.client);
      EXPECT_EQ(header.client->port, c.port);
    }
  }
}

// Cuts each header at every possible place, from no bytes at all to one short of the end. For the
// IPv4 header of 28 bytes that is sizes 0 to 27, including 16, where the fixed part is whole but
// the addresses are still due.
TEST(ProxyHeaderParsing, EveryStartOfAHeaderWantsMore) {
  const std::string headers[] = {
      proxyV2Inet("192.0.2.7", 51000),
      proxyV2Inet6("2001:db8::7", 443),
      proxyV2Local(),
      "PROXY TCP4 192.0.2.7 127.0.0.1 51000 443\r\n",
  };
  for (const std::string& whole : headers) {
    for (std::size_t size = 0; size < whole.size(); ++size) {
      SCOPED_TRACE(whole.substr(0, size));
      const auto header = parse(whole.substr(0, size));
      ASSERT_EQ(header.status, ProxyHeaderStatus::kNeedMore) << header.problem;
      // While more is wanted, `length` is how many bytes to have in total before trying again. It
      // must exceed what is there, or a reader would make no progress, and must not pass the
      // header's end, or the reader would wait for bytes that belong to the connection.
      EXPECT_GT(header.length, size);
      EXPECT_LE(header.length, whole.size());
    }
  }
}

TEST(ProxyHeaderParsing, BytesThatAreNoHeaderBelongToTheConnection) {
  // Several cases begin like a header and part from it later: "POST" and "PUT" share the P of
  // "PROXY", a leading \r\n starts the version 2 signature, and QUIX differs from it only in the
  // eleventh byte.
  const std::string cases[] = {
      kRequest,
      "POST /share HTTP/1.1\r\n",
      "PUT / HTTP/1.1\r\n",
      "PROX",  // not yet known: see below
      std::string("\x16\x03\x01\x02\x00\x01", 6),  // a TLS ClientHello
      "\r\nGET / HTTP/1.1\r\n\r\n",
      std::string("\r\n\r\n\0\r\nQUIX\n", 12),
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes);
    const auto header = parse(bytes);
    // One more byte, a Y, could still make this a version 1 header, so it is too early to call it
    // absent.
    if (bytes == "PROX") {
      EXPECT_EQ(header.status, ProxyHeaderStatus::kNeedMore);
    } else {
      EXPECT_EQ(header.status, ProxyHeaderStatus::kAbsent);
    }
  }
}

// Each problem text is compared word for word, so rewording a message in the parser means changing
// it here too.
TEST(ProxyHeaderParsing, BrokenHeadersAreInvalidAndSayWhere) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string problem;
  };
  // Drops the 16 fixed bytes and keeps the 12 of addresses and ports, so that the version 2 cases
  // can put their own broken fixed part in front.
  const std::string inet = proxyV2Inet("192.0.2.7", 1).substr(16);
  // Offsets count from 0 at the header's start. In version 2, byte 12 holds version and command in
  // its two halves, byte 13 family and transport, and byte 14 starts the length. In version 1 they
  // point at the faulty field: the source port is at 6 + 5 + 10 + 10 = 31. The size limit covers
  // the whole header, so 521 bytes after the fixed 16 make 537, one too many. Two spaces in a row
  // enclose an empty field, which gives 6 fields instead of 5.
  const Case cases[] = {
      {"v2, version 1", proxyV2(0x11, 0x11, inet), "byte 12: version 1, not 2"},
      {"v2, command 2", proxyV2(0x22, 0x11, inet), "byte 12: unknown command 2"},
      {"v2, family 4", proxyV2(0x21, 0x41, inet), "byte 13: unknown address family 4"},
      {"v2, transport 3", proxyV2(0x21, 0x13, inet), "byte 13: unknown transport 3"},
      {"v2, a datagram client", proxyV2(0x21, 0x12, inet), "byte 13: a datagram client on a stream"},
      {"v2, IPv4 addresses cut short", proxyV2(0x21, 0x11, inet.substr(0, 11)),
       "byte 14: addresses need 12 bytes, not 11"},
      {"v2, IPv6 addresses cut short", proxyV2(0x21, 0x21, inet),
       "byte 14: addresses need 36 bytes, not 12"},
      {"v2, above the largest header", proxyV2(0x21, 0x11, std::string(521, '\0')),
       "byte 14: a header of 537 bytes, above 536"},
      // A length that is too large is refused before its bytes come.
      {"v2, the largest length announced", kProxyV2Signature + "\x21\x11\xFF\xFF",
       "byte 14: a header of 65551 bytes, above 536"},
      {"v1, unknown protocol", "PROXY UDP4 192.0.2.7 127.0.0.1 1 2\r\n",
       "byte 6: unknown protocol \"UDP4\""},
      {"v1, too few fields", "PROXY TCP4 192.0.2.7 127.0.0.1 1\r\n", "byte 6: 4 fields, not 5"},
      {"v1, two spaces", "PROXY TCP4  192.0.2.7 127.0.0.1 1 2\r\n", "byte 6: 6 fields, not 5"},
      {"v1, not an address", "PROXY TCP4 192.0.2 127.0.0.1 1 2\r\n",
       "byte 11: \"192.0.2\" is no TCP4 address"},
      {"v1, IPv6 for TCP4", "PROXY TCP4 ::1 127.0.0.1 1 2\r\n",
       "byte 11: \"::1\" is no TCP4 address"},
      {"v1, IPv4 destination for TCP6", "PROXY TCP6 ::1 127.0.0.1 1 2\r\n",
       "byte 15: \"127.0.0.1\" is no TCP6 address"},
      {"v1, port above 65535", "PROXY TCP4 192.0.2.7 127.0.0.1 65536 2\r\n",
       "byte 31: \"65536\" is no port"},
      {"v1, signed port", "PROXY TCP4 192.0.2.7 127.0.0.1 1 -2\r\n",
       "byte 33: \"-2\" is no port"},
      {"v1, a line end without CR", "PROXY UNKNOWN\n", "byte 13: a line end without CR"},
      {"v1, a zero byte", std::string("PROXY TCP4 192.0.2.7\0 127.0.0.1 1 2\r\n", 38),
       "byte 20: a byte that is not text"},
      {"v1, no line end within 107 bytes", "PROXY UNKNOWN " + std::string(100, 'x'),
       "byte 107: no line end within 107 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto header = parse(c.bytes);
    // kInvalid has to be told apart from kNeedMore: the header that announces 65535 bytes and the
    // one without a line end are both incomplete, yet waiting for more could not mend them.
    EXPECT_EQ(header.status, ProxyHeaderStatus::kInvalid);
    EXPECT_EQ(header.problem, c.problem);
  }
}

}  // namespace
}  // namespace relaytest
