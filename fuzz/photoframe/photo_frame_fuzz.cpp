// Any bytes at all, as the relay might deliver them: Decode gives a header or
// an error, never a crash or a read outside the message. A decoded frame's
// ciphertext is exactly the message's tail after the header, its names are
// no longer than base::kMaxNameBytes, and encoding the header again gives a
// frame that decodes to the same header.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "internal/base/text.hpp"
#include "internal/photoframe/photoframe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::ByteView message(data, size);
  auto decoded = photoframe::Decode(message);
  if (!decoded) return 0;

  const base::ByteView ciphertext = decoded->Ciphertext;
  const std::uint8_t* end = data + size;
  if (ciphertext.data() < data + 4 || ciphertext.data() > end ||
      ciphertext.size() != static_cast<std::size_t>(end - ciphertext.data())) {
    std::abort();
  }
  if (decoded->Header.DeviceName.size() > base::kMaxNameBytes ||
      decoded->Header.Filename.size() > base::kMaxNameBytes) {
    std::abort();
  }

  const base::Bytes again = photoframe::Encode(decoded->Header, ciphertext);
  // Encoding may escape what the message held plainly ("<" as \u003c), so
  // the header can come back longer than the limit it was read under.
  auto redecoded = photoframe::Decode(again, std::numeric_limits<std::size_t>::max());
  if (!redecoded || !(redecoded->Header == decoded->Header) ||
      redecoded->Ciphertext.size() != ciphertext.size()) {
    std::abort();
  }
  return 0;
}
