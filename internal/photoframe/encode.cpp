#include <cstdint>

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

  wire::Bytes frame;
  frame.reserve(4 + text.size() + ciphertext.size());
  frame.push_back(static_cast<std::uint8_t>(length >> 24));
  frame.push_back(static_cast<std::uint8_t>(length >> 16));
  frame.push_back(static_cast<std::uint8_t>(length >> 8));
  frame.push_back(static_cast<std::uint8_t>(length));
  const wire::ByteView headerBytes = wire::asBytes(text);
  frame.insert(frame.end(), headerBytes.begin(), headerBytes.end());
  frame.insert(frame.end(), ciphertext.begin(), ciphertext.end());
  return frame;
}

}  // namespace photoframe
