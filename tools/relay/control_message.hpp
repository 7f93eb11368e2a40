#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/wire/bytes.hpp"
#include "internal/wire/error.hpp"

namespace relay {

// Control messages are small: texts above this are refused from everyone, so
// no client can make the relay build a huge JSON tree.
inline constexpr std::size_t kControlMessageMax = std::size_t{1} << 20;
// A photo frame's header is a few hundred bytes; a header above this is not
// read for its nonce (the frame is still passed on).
inline constexpr std::size_t kFrameHeaderReadMax = std::size_t{64} << 10;

// The members of an incoming text message that the relay acts on. Keys match
// in any letter case; unknown keys are ignored; missing keys leave a field
// empty. The type text is compared exactly by the caller.
struct ControlMessage {
  std::string type;
  std::string room;
  std::string receiverId;
  std::string nonce;
};

// Fails when the text is not one JSON value or a member has the wrong type.
wire::Result<ControlMessage> parseControlMessage(std::string_view text);

// {"type":"error","code":CODE} with "message":MESSAGE when it is not empty.
std::string errorMessage(std::string_view code, std::string_view message = {});
// {"type":TYPE}: "peer_joined", "peer_left".
std::string typeOnlyMessage(std::string_view type);

// The header's nonce of a photo frame (4-byte big-endian header length, JSON
// header, ciphertext), or nothing when the header cannot be read or is longer
// than kFrameHeaderReadMax.
std::optional<std::string> frameNonce(wire::ByteView frame);

}  // namespace relay
