#pragma once

#include <string_view>

#include "internal/base/error.hpp"

namespace crypto::detail {

// The failure of an OpenSSL call as "crypto: EVP_KDF_derive: error:...",
// with the reason OpenSSL queued for it, of kind kCrypto. Empties this thread's error queue so
// that the next call starts clean.
base::Error opensslError(std::string_view operation);

}  // namespace crypto::detail
