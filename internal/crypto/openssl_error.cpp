/*
 * Turns the newest entry of OpenSSL's per-thread error queue into a base::Error.
 */
#include "internal/crypto/openssl_error.hpp"

#include <openssl/err.h>

#include <string>

namespace crypto::detail {

base::Error opensslError(std::string_view operation) {
  // Must precede the clear, which would leave code 0 and lose the reason.
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  std::string message = "crypto: " + std::string(operation) + ": ";
  if (code == 0) return {message + "failed", base::ErrorKind::kCrypto};
  char reason[256];
  ERR_error_string_n(code, reason, sizeof reason);
  return {message + reason, base::ErrorKind::kCrypto};
}

}  // namespace crypto::detail
