#pragma once

// The two primitives under the photo encryption, open to the known-answer
// tests; the rest of the project goes through crypto.hpp.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/bytes.hpp"
#include "internal/base/error.hpp"

namespace crypto::detail {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::string_view kInvalidNonceSize = "crypto: invalid nonce size";
inline constexpr std::string_view kAuthenticationFailed = "cipher: message authentication failed";

// The two ways a photo's own bytes are refused. A nonce of the wrong length
// is input that does not read; a tag that does not verify (or no room for
// one) means a wrong key or altered bytes. Neither is a fault of the crypto
// library, whose failures are of kind kCrypto.
inline std::unexpected<base::Error> invalidNonceSize() {
  return base::fail(base::ErrorKind::kSyntax, std::string(kInvalidNonceSize));
}
inline std::unexpected<base::Error> authenticationFailed() {
  return base::fail(base::ErrorKind::kAuthentication, std::string(kAuthenticationFailed));
}

// HKDF with SHA-256 (RFC 5869): extract with `salt`, expand with `info` to
// `length` bytes. Empty input keying material, salt and info are allowed.
base::Result<base::Bytes> hkdfSha256(base::ByteView ikm, base::ByteView salt, base::ByteView info,
                                     std::size_t length);

// HMAC with SHA-256 (RFC 2104): 32 bytes. An empty key is the same as 32
// zero bytes, as HMAC defines it.
base::Result<base::Bytes> hmacSha256(base::ByteView key, base::ByteView data);

// AES-256-GCM with a 12-byte IV and a 16-byte tag appended to the
// ciphertext. `aad`, the additional authenticated data, is covered by the tag
// but neither encrypted nor carried in the output; empty means none.
base::Result<base::Bytes> aesGcmSeal(base::ByteView key, base::ByteView iv,
                                     base::ByteView plaintext, base::ByteView aad = {});
base::Result<base::Bytes> aesGcmOpen(base::ByteView key, base::ByteView iv, base::ByteView sealed,
                                     base::ByteView aad = {});

// The same where the bytes lie. Seal: `buffer` is the plaintext and kTagSize
// bytes of room for the tag. Open: `sealed` ends in the tag; on success its
// front holds the plaintext, whose length is returned, and on failure it
// holds the ciphertext again.
base::Status aesGcmSealInPlace(base::ByteView key, base::ByteView iv,
                               std::span<std::uint8_t> buffer, base::ByteView aad = {});
base::Result<std::size_t> aesGcmOpenInPlace(base::ByteView key, base::ByteView iv,
                                            std::span<std::uint8_t> sealed,
                                            base::ByteView aad = {});

}  // namespace crypto::detail
