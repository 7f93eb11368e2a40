#include <cstdint>

#include "internal/photoframe/photoframe.hpp"
#include "internal/wire/json_reader.hpp"

namespace photoframe {
namespace {

constexpr std::uint64_t kLengthSize = 4;

std::uint64_t readBigEndian32(wire::ByteView bytes) {
  return (std::uint64_t{bytes[0]} << 24) | (std::uint64_t{bytes[1]} << 16) |
         (std::uint64_t{bytes[2]} << 8) | std::uint64_t{bytes[3]};
}

wire::Result<Header> readHeader(std::string_view json) {
  auto value = wire::parseJson(json);
  if (!value) return std::unexpected(value.error());
  Header header;
  auto status = wire::readObject(*value, "header",
                                 {
                                     wire::jsonField("deviceName", header.DeviceName),
                                     wire::jsonField("filename", header.Filename),
                                     wire::jsonField("timestamp", header.Timestamp),
                                     wire::jsonField("nonce", header.Nonce),
                                     wire::jsonField("originalSize", header.OriginalSize),
                                     wire::jsonField("compressed", header.Compressed),
                                 });
  if (!status) return std::unexpected(status.error());
  return header;
}

}  // namespace

wire::Result<Decoded> Decode(wire::ByteView message) {
  if (message.size() < kLengthSize) {
    return wire::failSyntax("photoframe: message too short to contain a header length",
                            message.size());
  }
  // In 64 bits, so that a length near 2^32 cannot wrap the sum around.
  const std::uint64_t headerEnd = kLengthSize + readBigEndian32(message);
  if (std::uint64_t{message.size()} < headerEnd) {
    return wire::failSyntax("photoframe: header length exceeds message size", message.size());
  }
  auto header = readHeader(wire::asText(message.subspan(kLengthSize, headerEnd - kLengthSize)));
  if (!header) {
    // Where the header's JSON stopped reading, counted in the whole message.
    wire::Error error = std::move(header.error());
    if (error.offset) *error.offset += kLengthSize;
    return std::unexpected(std::move(error));
  }
  return Decoded{std::move(*header), message.subspan(headerEnd)};
}

}  // namespace photoframe
