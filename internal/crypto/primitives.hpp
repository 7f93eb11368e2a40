#pragma once

// The two primitives under the photo encryption, open to the known-answer
// tests; the rest of the project goes through crypto.hpp.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "internal/wire/bytes.hpp"
#include "internal/wire/error.hpp"

namespace crypto::detail {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::string_view kInvalidNonceSize = "crypto: invalid nonce size";
inline constexpr std::string_view kAuthenticationFailed = "cipher: message authentication failed";

// The two ways a photo's own bytes are refused. A nonce of the wrong length
// is input that does not read; a tag that does not verify (or no room for
// one) means a wrong key or altered bytes. Neither is a fault of the crypto
// library, whose failures are of kind kCrypto.
inline std::unexpected<wire::Error> invalidNonceSize() {
  return wire::fail(wire::ErrorKind::kSyntax, std::string(kInvalidNonceSize));
}
inline std::unexpected<wire::Error> authenticationFailed() {
  return wire::fail(wire::ErrorKind::kAuthentication, std::string(kAuthenticationFailed));
}

// HKDF with SHA-256 (RFC 5869): extract with `salt`, expand with `info` to
// `length` bytes. Empty input keying material, salt and info are allowed.
wire::Result<wire::Bytes> hkdfSha256(wire::ByteView ikm, wire::ByteView salt, wire::ByteView info,
                                     std::size_t length);

// HMAC with SHA-256 (RFC 2104): 32 bytes. An empty key is the same as 32
// zero bytes, as HMAC defines it.
wire::Result<wire::Bytes> hmacSha256(wire::ByteView key, wire::ByteView data);

// AES-256-GCM with a 12-byte IV and a 16-byte tag appended to the
// ciphertext. `aad`, the additional authenticated data, is covered by the tag
// but neither encrypted nor carried in the output; empty means none.
wire::Result<wire::Bytes> aesGcmSeal(wire::ByteView key, wire::ByteView iv,
                                     wire::ByteView plaintext, wire::ByteView aad = {});
wire::Result<wire::Bytes> aesGcmOpen(wire::ByteView key, wire::ByteView iv, wire::ByteView sealed,
                                     wire::ByteView aad = {});

// The same where the bytes lie. Seal: `buffer` is the plaintext and kTagSize
// bytes of room for the tag. Open: `sealed` ends in the tag; on success its
// front holds the plaintext, whose length is returned, and on failure it
// holds the ciphertext again.
wire::Status aesGcmSealInPlace(wire::ByteView key, wire::ByteView iv,
                               std::span<std::uint8_t> buffer, wire::ByteView aad = {});
wire::Result<std::size_t> aesGcmOpenInPlace(wire::ByteView key, wire::ByteView iv,
                                            std::span<std::uint8_t> sealed,
                                            wire::ByteView aad = {});

}  // namespace crypto::detail
