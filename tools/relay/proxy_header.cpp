/*
 * Parses a PROXY protocol header, binary version 2 or text version 1, from the start of a byte
 * stream. parseProxyHeader picks the parser by signature, and nothing is kept between calls, so
 * each call needs the bytes from the very first one again. While the header is incomplete the
 * result carries the total length wanted; once complete, the header's own length and, where one is
 * usable, the client's address and port. Errors name the byte offset at which parsing failed.
 */
#include "tools/relay/proxy_header.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>
#include <vector>

namespace relay {
namespace {

namespace ip = boost::asio::ip;

constexpr std::array<std::uint8_t, 12> kV2Signature{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                    0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::size_t kV2FixedSize = 16;  // signature, version and command, family, length
constexpr std::string_view kV1Signature = "PROXY ";

// Version 2 commands and families (high nibble) with transports (low).
constexpr std::uint8_t kCommandLocal = 0x0;
constexpr std::uint8_t kCommandProxy = 0x1;
constexpr std::uint8_t kFamilyUnspecified = 0x0;
constexpr std::uint8_t kFamilyInet = 0x1;
constexpr std::uint8_t kFamilyInet6 = 0x2;
constexpr std::uint8_t kFamilyUnix = 0x3;
constexpr std::uint8_t kTransportUnspecified = 0x0;
constexpr std::uint8_t kTransportStream = 0x1;
constexpr std::uint8_t kTransportDatagram = 0x2;

// Whether `bytes` begins as `signature` does, as far as it goes.
template <class Signature>
bool startsLike(std::span<const std::uint8_t> bytes, const Signature& signature) {
  // Only the shorter of the two lengths is compared, so a partial signature matches too, and so
  // does an empty span. Callers check the size separately.
  const std::size_t n = std::min(bytes.size(), signature.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (bytes[i] != static_cast<std::uint8_t>(signature[i])) return false;
  }
  return true;
}

ProxyHeader invalid(std::size_t offset, std::string what) {
  return ProxyHeader{ProxyHeaderStatus::kInvalid, 0, std::nullopt,
                     "byte " + std::to_string(offset) + ": " + std::move(what)};
}

// The length is the total counted from the first byte, not the number of bytes still missing.
ProxyHeader needMore(std::size_t length) {
  return ProxyHeader{ProxyHeaderStatus::kNeedMore, length, std::nullopt, {}};
}

ProxyHeader complete(std::size_t length, std::optional<ProxiedClient> client = std::nullopt) {
  return ProxyHeader{ProxyHeaderStatus::kComplete, length, std::move(client), {}};
}

std::uint16_t bigEndian16(std::span<const std::uint8_t> bytes, std::size_t at) {
  // The high byte comes first: 0x01 0x02 gives 258. The caller makes sure that at + 1 is within
  // the span.
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

ProxyHeader parseV2(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kV2FixedSize) return needMore(kV2FixedSize);
  const std::uint8_t version = bytes[12] >> 4;
  const std::uint8_t command = bytes[12] & 0x0F;
  if (version != 2) return invalid(12, "version " + std::to_string(version) + ", not 2");
  if (command != kCommandLocal && command != kCommandProxy) {
    return invalid(12, "unknown command " + std::to_string(command));
  }
  const std::uint8_t family = bytes[13] >> 4;
  const std::uint8_t transport = bytes[13] & 0x0F;
  if (family > kFamilyUnix) return invalid(13, "unknown address family " + std::to_string(family));
  if (transport != kTransportUnspecified && transport != kTransportStream &&
      transport != kTransportDatagram) {
    return invalid(13, "unknown transport " + std::to_string(transport));
  }
  const std::size_t addressLength = bigEndian16(bytes, 14);
  const std::size_t length = kV2FixedSize + addressLength;
  // The declared length is checked before more bytes are asked for, so an oversized header is
  // refused after its 16 fixed bytes instead of being waited for.
  if (length > kProxyHeaderMax) {
    return invalid(14, "a header of " + std::to_string(length) + " bytes, above " +
                           std::to_string(kProxyHeaderMax));
  }
  if (bytes.size() < length) return needMore(length);
  // A LOCAL connection is the proxy's own (a health check): whatever
  // addresses follow are not a client's.
  if (command == kCommandLocal) return complete(length);
  // Unspecified or Unix: no IP address to count the client by.
  if (family == kFamilyUnspecified || family == kFamilyUnix) return complete(length);
  const auto addresses = bytes.subspan(kV2FixedSize, addressLength);
  if (transport == kTransportDatagram) return invalid(13, "a datagram client on a stream");
  // This is the size of one address, so the block needs 2 * 4 + 4 = 12 bytes for IPv4 and 2 * 16 +
  // 4 = 36 for IPv6. A longer block is accepted: the rest is not read, but still counts in the
  // header's length.
  const std::size_t size = family == kFamilyInet6 ? 16 : 4;
  // Source and destination address, then source and destination port.
  if (addresses.size() < 2 * size + 4) {
    return invalid(14, "addresses need " + std::to_string(2 * size + 4) + " bytes, not " +
                           std::to_string(addresses.size()));
  }
  if (transport == kTransportUnspecified) return complete(length);
  ProxiedClient client;
  if (family == kFamilyInet) {
    ip::address_v4::bytes_type raw;
    std::copy_n(addresses.begin(), raw.size(), raw.begin());
    client.address = ip::address_v4(raw);
  } else {
    ip::address_v6::bytes_type raw;
    std::copy_n(addresses.begin(), raw.size(), raw.begin());
    client.address = ip::address_v6(raw);
  }
  // The source port follows both addresses, at offset 8 for IPv4 and 32 for IPv6.
  client.port = bigEndian16(addresses, 2 * size);
  return complete(length, client);
}

std::optional<std::uint16_t> portOf(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so the end must be compared as well:
  // "80x" is refused. Leading zeros pass within the five characters, as in "00080".
  if (text.empty() || text.size() > 5 || ec != std::errc() || end != text.data() + text.size() ||
      value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// "PROXY TCP4 SOURCE DESTINATION SOURCEPORT DESTINATIONPORT\r\n", TCP6
// likewise, or "PROXY UNKNOWN" and anything up to the line's end.
ProxyHeader parseV1(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()),
                              std::min(bytes.size(), kProxyHeaderV1Max));
  const std::size_t newline = text.find('\n');
  if (newline == std::string_view::npos) {
    if (text.size() >= kProxyHeaderV1Max) {
      return invalid(kProxyHeaderV1Max, "no line end within " + std::to_string(kProxyHeaderV1Max) +
                                            " bytes");
    }
    // A text header doesn't announce its length, so one byte more is asked for each time. The
    // check above keeps that total within kProxyHeaderV1Max.
    return needMore(bytes.size() + 1);
  }
  if (newline == 0 || text[newline - 1] != '\r') return invalid(newline, "a line end without CR");
  const std::size_t length = newline + 1;
  for (std::size_t i = 0; i + 1 < newline; ++i) {
    if (text[i] < 0x20 || text[i] > 0x7E) return invalid(i, "a byte that is not text");
  }
  // The count can't wrap below zero: the signature ends in a space, so the CR comes after it at
  // the earliest. "PROXY" with a space and then CR LF leaves an empty line here.
  const std::string_view line = text.substr(kV1Signature.size(), newline - 1 - kV1Signature.size());

  std::vector<std::string_view> fields;
  std::vector<std::size_t> offsets;
  // With <= rather than <, an empty line still yields one field, which fields[0] relies on, and a
  // trailing space yields an empty last field. Doubled spaces also make empty fields, so they fail
  // the checks below rather than being skipped.
  for (std::size_t start = 0; start <= line.size();) {
    const std::size_t space = std::min(line.find(' ', start), line.size());
    fields.push_back(line.substr(start, space - start));
    offsets.push_back(kV1Signature.size() + start);
    start = space + 1;
  }
  // This is tested before the field count, as any number of fields may follow UNKNOWN.
  if (fields[0] == "UNKNOWN") return complete(length);
  const bool v4 = fields[0] == "TCP4";
  if (!v4 && fields[0] != "TCP6") {
    return invalid(offsets[0], "unknown protocol \"" + std::string(fields[0]) + "\"");
  }
  if (fields.size() != 5) {
    return invalid(kV1Signature.size(), std::to_string(fields.size()) + " fields, not 5");
  }
  boost::system::error_code ec;
  const auto address = ip::make_address(std::string(fields[1]), ec);
  if (ec || address.is_v4() != v4) {
    return invalid(offsets[1], "\"" + std::string(fields[1]) + "\" is no " +
                                   std::string(fields[0]) + " address");
  }
  // The destination and its port are checked for form only; the result carries just the source.
  const auto destination = ip::make_address(std::string(fields[2]), ec);
  if (ec || destination.is_v4() != v4) {
    return invalid(offsets[2], "\"" + std::string(fields[2]) + "\" is no " +
                                   std::string(fields[0]) + " address");
  }
  const auto port = portOf(fields[3]);
  if (!port) return invalid(offsets[3], "\"" + std::string(fields[3]) + "\" is no port");
  if (!portOf(fields[4])) {
    return invalid(offsets[4], "\"" + std::string(fields[4]) + "\" is no port");
  }
  return complete(length, ProxiedClient{address, *port});
}

}  // namespace

ProxyHeader parseProxyHeader(std::span<const std::uint8_t> bytes) {
  // An empty span would match the version 2 signature and ask for 16 bytes. The two signatures
  // differ in their first byte, so one byte is enough to choose between them.
  if (bytes.empty()) return needMore(1);
  if (startsLike(bytes, kV2Signature)) {
    if (bytes.size() < kV2Signature.size()) return needMore(kV2FixedSize);
    return parseV2(bytes);
  }
  if (startsLike(bytes, kV1Signature)) {
    if (bytes.size() < kV1Signature.size()) return needMore(kV1Signature.size() + 1);
    return parseV1(bytes);
  }
  return ProxyHeader{};
}

}  // namespace relay
