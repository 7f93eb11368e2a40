/*
 * Builds the bytes of a photo frame in the layout that Decode takes apart. Encode lets
 * EncodeHeader produce the length and the JSON, then grows that same buffer and appends the
 * ciphertext to it.
 */
#include <cstdint>
#include <cstring>

#include "internal/photoframe/photoframe.hpp"
#include "internal/wire/json_writer.hpp"

namespace photoframe {

base::Bytes EncodeHeader(const Header& header) {
  wire::JsonWriter json;
  json.beginObject();
  json.key("deviceName").string(header.DeviceName);
  json.key("filename").string(header.Filename);
  json.key("timestamp").string(header.Timestamp);
  json.key("nonce").string(header.Nonce);
  json.key("originalSize").integer(header.OriginalSize);
  json.key("compressed").boolean(header.Compressed);
  json.endObject();
  const std::string& text = json.text();
  const auto length = static_cast<std::uint32_t>(text.size());

  base::Bytes head(kHeaderLengthSize + text.size());
  // The length goes out most significant byte first, as HeaderLength reads it back: 300 bytes of
  // JSON give 0, 0, 1, 44.
  head[0] = static_cast<std::uint8_t>(length >> 24);
  head[1] = static_cast<std::uint8_t>(length >> 16);
  head[2] = static_cast<std::uint8_t>(length >> 8);
  head[3] = static_cast<std::uint8_t>(length);
  std::memcpy(head.data() + kHeaderLengthSize, text.data(), text.size());
  return head;
}

base::Bytes Encode(const Header& header, base::ByteView ciphertext) {
  base::Bytes frame = EncodeHeader(header);
  // Sized once and filled with memcpy: a photo is megabytes long.
  const std::size_t at = frame.size();
  frame.resize(at + ciphertext.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!ciphertext.empty()) std::memcpy(frame.data() + at, ciphertext.data(), ciphertext.size());
  return frame;
}

}  // namespace photoframe
