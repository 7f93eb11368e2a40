// Feeds arbitrary bytes to the relay's two readers of client input: the
// control message of a text message and the nonce of a photo frame's header.
// Neither may crash; an error message naming a nonce must read back as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/wire/json_reader.hpp"
#include "tools/relay/control_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)relay::parseControlMessage(text);

  const auto nonce = relay::frameNonce(wire::ByteView(data, size));
  if (nonce) {
    auto read = relay::parseControlMessage(relay::errorMessage("receiver_offline", *nonce));
    if (!read || read->type != "error") std::abort();
  }
  return 0;
}
