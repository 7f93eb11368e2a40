// Any bytes at all, as a phone might send them for a photo: makePreview gives
// a preview or an error, never a crash, a read outside the bytes or a hang.
// A preview fits the size asked and is a JPEG or PNG with pixels in it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/preview/preview.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Small previews keep each run short; the decoding before the shrinking is
  // the same at any size.
  constexpr int kSize = 48;
  auto made = preview::makePreview(base::ByteView(data, size), kSize);
  if (!made) return 0;
  if (made->Width < 1 || made->Height < 1 || made->Width > kSize || made->Height > kSize) {
    std::abort();
  }
  const std::string_view bytes = base::asText(made->Bytes);
  const bool jpeg = made->MimeType == "image/jpeg" && bytes.starts_with("\xff\xd8\xff");
  const bool png = made->MimeType == "image/png" && bytes.starts_with("\x89PNG");
  if (!jpeg && !png) std::abort();
  return 0;
}
