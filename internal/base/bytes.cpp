/*
 * Turns bytes into hexadecimal text and draws random bytes from OpenSSL, reporting failure as an
 * error value. randomHex builds on the other two functions, so a forced failure reaches it as
 * well.
 */
#include "internal/base/bytes.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <atomic>
#include <climits>

namespace base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// A count rather than a flag, so that with overlapping guards failures last until the last one
// goes.
std::atomic<int> randomFailures{0};

}  // namespace

std::string hexLower(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0x0f];
  }
  return out;
}

Result<Bytes> secureRandom(std::size_t n) {
  if (randomFailures.load() > 0)
    return fail(ErrorKind::kRandom, "crypto/rand: random source unavailable");
  Bytes out(n);
  // RAND_bytes takes an int, so larger sizes are refused before the cast could change them.
  if (n > INT_MAX || RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return fail(ErrorKind::kRandom, std::string("crypto/rand: ") + text);
  }
  return out;
}

Result<std::string> randomHex(std::size_t n) {
  auto bytes = secureRandom(n);
  if (!bytes) return std::unexpected(bytes.error());
  return hexLower(*bytes);
}

RandomFailureForTesting::RandomFailureForTesting() { ++randomFailures; }
RandomFailureForTesting::~RandomFailureForTesting() { --randomFailures; }

}  // namespace base
