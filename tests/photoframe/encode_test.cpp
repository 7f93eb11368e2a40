/*
 * Checks the writing side of a frame. One test compares the bytes from Encode with a frame put
 * together by hand; the other sends headers and ciphertexts through Encode and Decode and expects
 * them back unchanged.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "internal/photoframe/photoframe.hpp"

namespace {

TEST(Encode, WritesBigEndianLengthCompactHeaderAndCiphertext) {
  const photoframe::Header header{"Pixel <8> & co",   "IMG_1.jpg", "2026-12-16T12:00:00Z",
                                  "AAECAwQFBgcICQoL", 1234,        false};
  const std::string json =
      R"({"deviceName":"Pixel \u003c8\u003e \u0026 co","filename":"IMG_1.jpg",)"
      R"("timestamp":"2026-12-16T12:00:00Z","nonce":"AAECAwQFBgcICQoL",)"
      R"("originalSize":1234,"compressed":false})";
  // Below 256 the length fits in the last of the four bytes, so the expected frame can start with
  // three zeros.
  ASSERT_LT(json.size(), 256u);

  const base::Bytes frame = photoframe::Encode(header, base::asBytes("sealed"));
  const std::string expected =
      std::string{0, 0, 0, static_cast<char>(json.size())} + json + "sealed";
  EXPECT_EQ(base::asText(frame), expected);
}

TEST(Encode, DecodeGivesBackWhatWasEncoded) {
  struct Case {
    const char* name;
    photoframe::Header header;
    std::string ciphertext;
  };
  // The names stay below the 255 bytes at which Decode cuts them, or they would not come back
  // whole.
  const Case cases[] = {
      {"empty header, no ciphertext", {}, ""},
      {"every field", {"Pixel 8", "IMG_0001.jpg", "now", "AAECAwQFBgcICQoL", 99, true}, "ct"},
      {"non-ASCII and control characters",
       {"Élodie’s \u2028phone", "照片\n.jpg", "", "", 0, false},
       std::string(300, '\xff')},
      {"largest size", {.OriginalSize = std::numeric_limits<std::int64_t>::max()}, "x"},
      {"smallest size", {.OriginalSize = std::numeric_limits<std::int64_t>::min()}, "x"},
      // Beyond what Decode reads by default, and with names kept whole: the
      // names are cut as they are read, the timestamp is not.
      {"long header", {.Timestamp = std::string(70000, 'a')}, "x"},
  };
  for (const auto& c : cases) {
    const base::Bytes frame = photoframe::Encode(c.header, base::asBytes(c.ciphertext));
    // The header with the 70000-byte timestamp needs the limit lifted.
    auto decoded = photoframe::Decode(frame, std::numeric_limits<std::size_t>::max());
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().message;
    EXPECT_EQ(decoded->Header, c.header) << c.name;
    EXPECT_EQ(base::asText(decoded->Ciphertext), c.ciphertext) << c.name;
  }
}

}  // namespace
