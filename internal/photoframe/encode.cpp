#include <cstdint>
#include <cstring>

#include "internal/photoframe/photoframe.hpp"
#include "internal/wire/json_writer.hpp"

namespace photoframe {

wire::Bytes Encode(const Header& header, wire::ByteView ciphertext) {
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

  // Sized once and filled with memcpy: a photo is megabytes long.
  wire::Bytes frame(4 + text.size() + ciphertext.size());
  frame[0] = static_cast<std::uint8_t>(length >> 24);
  frame[1] = static_cast<std::uint8_t>(length >> 16);
  frame[2] = static_cast<std::uint8_t>(length >> 8);
  frame[3] = static_cast<std::uint8_t>(length);
  std::memcpy(frame.data() + 4, text.data(), text.size());
  if (!ciphertext.empty()) {
    std::memcpy(frame.data() + 4 + text.size(), ciphertext.data(), ciphertext.size());
  }
  return frame;
}

}  // namespace photoframe
