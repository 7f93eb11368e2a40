/*
 * Turns control texts into structs, builds the relay's own JSON replies, and reads a photo frame
 * just far enough to find its nonce. Parsing happens in two steps, text to JSON value and then
 * value to named fields, and a failure in either ends the call. No function keeps state between
 * calls.
 */
#include "tools/relay/control_message.hpp"

#include <cstdint>

#include "internal/wire/json_reader.hpp"
#include "internal/wire/json_writer.hpp"

namespace relay {

wire::Result<ControlMessage> parseControlMessage(std::string_view text) {
  auto value = wire::parseJson(text);
  if (!value) return std::unexpected(value.error());
  ControlMessage message;
  auto status = wire::readObject(
      *value, "",
      {wire::jsonField("type", message.type), wire::jsonField("room", message.room),
       wire::jsonField("receiverId", message.receiverId), wire::jsonField("nonce", message.nonce)});
  if (!status) return std::unexpected(status.error());
  return message;
}

std::string errorMessage(std::string_view code, std::string_view message) {
  wire::JsonWriter json;
  json.beginObject().key("type").string("error").key("code").string(code);
  if (!message.empty()) json.key("message").string(message);
  return json.endObject().take();
}

std::string typeOnlyMessage(std::string_view type) {
  return wire::JsonWriter().beginObject().key("type").string(type).endObject().take();
}

std::optional<std::string> frameNonce(wire::ByteView frame) {
  if (frame.size() < 4) return std::nullopt;
  // Each byte is widened before its shift, so a high first byte cannot overflow an int. Bytes 00
  // 00 01 2C give 300.
  const std::uint64_t headerLength = (std::uint64_t{frame[0]} << 24) |
                                     (std::uint64_t{frame[1]} << 16) |
                                     (std::uint64_t{frame[2]} << 8) | std::uint64_t{frame[3]};
  // The size check above keeps this subtraction from wrapping; a header length of 300 needs a
  // frame of at least 304 bytes.
  if (frame.size() - 4 < headerLength || headerLength > kFrameHeaderReadMax) return std::nullopt;
  auto header = wire::parseJson(wire::asText(frame.subspan(4, headerLength)));
  if (!header || !header->is_object()) return std::nullopt;
  std::string nonce;
  if (!wire::readObject(*header, "", {wire::jsonField("nonce", nonce)})) return std::nullopt;
  return nonce;
}

}  // namespace relay
