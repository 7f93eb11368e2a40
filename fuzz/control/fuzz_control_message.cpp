// Reads arbitrary text as a relay control message, as the pairing task, the
// relay and the phone do with every text message. Whatever reads must encode
// to a text that reads back as the same message, and encode again to the
// same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/wire/relay_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto message = wire::readRelayMessage(text);
  if (!message) return 0;
  const std::string encoded = wire::encodeRelayMessage(*message);
  auto again = wire::readRelayMessage(encoded);
  if (!again || again->Kind != message->Kind) std::abort();
  if (wire::encodeRelayMessage(*again) != encoded) std::abort();

  wire::RelayMessage ack{.Kind = wire::RelayMessageKind::kPhotoAck,
                         .Nonce = message->PhoneName,
                         .Status = message->Status};
  auto read = wire::readRelayMessage(wire::encodeRelayMessage(ack));
  if (!read || *read != ack) std::abort();
  return 0;
}
