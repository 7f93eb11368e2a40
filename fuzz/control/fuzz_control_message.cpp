// Reads arbitrary text as a relay control message, as the pairing task does
// with every text message from the relay. Whatever reads must encode and read
// back to the same envelope.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/relayclient/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto envelope = relayclient::readControlEnvelope(text);
  auto confirm = relayclient::readPairingConfirm(text);
  if (envelope) {
    auto again = relayclient::readControlEnvelope(relayclient::encodeControlEnvelope(*envelope));
    if (!again || *again != *envelope) std::abort();
  }
  if (confirm) {
    relayclient::photoAck ack;
    ack.Nonce = confirm->PhoneName;
    auto read = relayclient::readControlEnvelope(relayclient::encodePhotoAck(ack));
    if (!read || read->Type != "photo_ack") std::abort();
  }
  return 0;
}
