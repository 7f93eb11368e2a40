/*
 * Converts between bytes and Base64 text. Both directions pack a group into one integer, three
 * bytes on one side and four 6-bit values on the other, and cut it up again with shifts. The
 * decoding table is built from the encoding alphabet at compile time, so the two cannot disagree.
 * Decoding stops at the first bad character and reports its offset.
 */
#include "internal/wire/base64.hpp"

#include <array>
#include <cstdint>

namespace wire {
namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeBase64Table() {
  std::array<std::int8_t, 256> table{};
  // -1 marks characters outside the alphabet; zero could not, being the value of 'A'.
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
  return table;
}
constexpr auto kBase64Table = makeBase64Table();

std::unexpected<base::Error> illegalBase64(std::size_t at) {
  return base::failSyntax("illegal base64 data at input byte " + std::to_string(at), at);
}

}  // namespace

std::string base64Encode(base::ByteView bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left fills two characters, the second padded with four zero bits: 0x4D gives 19 and
  // 16, so "TQ==".
  if (rest == 1) {
    const std::uint32_t v = bytes[i] << 16;
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

base::Result<base::Bytes> base64Decode(std::string_view text) {
  base::Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::size_t i = 0;
  for (; i < text.size(); i += 4) {
    // A short last group is reported at its start.
    if (text.size() - i < 4) return illegalBase64(i);
    int values[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding counts only in the last two places of the final group; elsewhere '=' falls through
      // to the table and fails there.
      if (c == '=' && k >= 2 && i + 4 == text.size()) {
        values[k] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return illegalBase64(i + k);
      values[k] = kBase64Table[static_cast<unsigned char>(c)];
      if (values[k] < 0) return illegalBase64(i + k);
    }
    if (padding == 1 && text[i + 2] == '=') return illegalBase64(i + 2);
    const std::uint32_t v = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace wire
