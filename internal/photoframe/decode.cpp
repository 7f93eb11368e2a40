#include <cstdint>
#include <string>

#include "internal/base/text.hpp"
#include "internal/photoframe/photoframe.hpp"
#include "internal/wire/json_reader.hpp"

namespace photoframe {
namespace {

constexpr const char* kBeyondMessage = "photoframe: header length exceeds message size";

// In 64 bits, so that a length near 2^32 cannot wrap the sum around.
bool fitsIn(base::ByteView message, std::uint32_t headerLength) {
  return std::uint64_t{message.size()} >= kHeaderLengthSize + std::uint64_t{headerLength};
}

base::Result<Header> readHeader(std::string_view json) {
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
  // Whatever else a phone sends, what is kept of its names stays small: they
  // go into the history, the review queue, file names and notifications.
  base::shortenAtCharBoundary(header.DeviceName, base::kMaxNameBytes);
  base::shortenAtCharBoundary(header.Filename, base::kMaxNameBytes);
  return header;
}

}  // namespace

std::optional<std::uint32_t> HeaderLength(base::ByteView start) {
  if (start.size() < kHeaderLengthSize) return std::nullopt;
  return (std::uint32_t{start[0]} << 24) | (std::uint32_t{start[1]} << 16) |
         (std::uint32_t{start[2]} << 8) | std::uint32_t{start[3]};
}

base::Result<Header> DecodeHeader(base::ByteView start, std::size_t headerMax) {
  const std::optional<std::uint32_t> length = HeaderLength(start);
  if (!length) {
    return base::failSyntax("photoframe: message too short to contain a header length",
                            start.size());
  }
  if (*length > headerMax) {
    return base::failSyntax(
        "photoframe: header longer than " + std::to_string(headerMax) + " bytes",
        kHeaderLengthSize);
  }
  if (!fitsIn(start, *length)) return base::failSyntax(kBeyondMessage, start.size());
  auto header = readHeader(base::asText(start.subspan(kHeaderLengthSize, *length)));
  if (!header) {
    // Where the header's JSON stopped reading, counted from the frame's start.
    base::Error error = std::move(header.error());
    if (error.offset) *error.offset += kHeaderLengthSize;
    return std::unexpected(std::move(error));
  }
  return header;
}

base::Result<Decoded> Decode(base::ByteView message, std::size_t headerMax) {
  // The whole message is here: a length beyond it is told as that first,
  // whatever the limit.
  if (auto length = HeaderLength(message); length && !fitsIn(message, *length)) {
    return base::failSyntax(kBeyondMessage, message.size());
  }
  auto header = DecodeHeader(message, headerMax);
  if (!header) return std::unexpected(header.error());
  return Decoded{std::move(*header), message.subspan(kHeaderLengthSize + *HeaderLength(message))};
}

}  // namespace photoframe
