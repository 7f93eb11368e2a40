#pragma once

#include <string_view>

#include "internal/base/bytes.hpp"

namespace testsupport {

// Test vectors are written in hexadecimal; white space between digits is
// allowed so long vectors can be split.
inline base::Bytes fromHex(std::string_view hex) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  base::Bytes out;
  int high = -1;
  for (char c : hex) {
    const int value = digit(c);
    if (value < 0) continue;
    if (high < 0) {
      high = value;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | value));
      high = -1;
    }
  }
  return out;
}

// What Decrypt says when a secret does not fit.
inline constexpr const char* kAuthFailed = "cipher: message authentication failed";

// `n` bytes that differ from their neighbours and repeat only after 256.
inline base::Bytes counting(std::size_t n) {
  base::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return out;
}

}  // namespace testsupport
