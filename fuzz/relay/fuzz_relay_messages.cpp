// Feeds arbitrary bytes to the relay's two readers of client input: the
// control message of a text message and the nonce of a photo frame's header
// (read with the relay's 64 KiB header limit). Neither may crash; an error
// message naming a nonce must read back as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/photoframe/photoframe.hpp"
#include "internal/wire/relay_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)wire::readRelayMessage(text);

  const auto header = photoframe::DecodeHeader(base::ByteView(data, size), std::size_t{64} << 10);
  if (header) {
    auto read = wire::readRelayMessage(
        wire::encodeRelayError(wire::RelayErrorCode::kReceiverOffline, header->Nonce));
    if (!read || read->Kind != wire::RelayMessageKind::kError || read->Message != header->Nonce) {
      std::abort();
    }
  }
  return 0;
}
