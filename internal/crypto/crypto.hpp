#pragma once

#include <cstddef>
#include <span>

#include "internal/wire/bytes.hpp"
#include "internal/wire/error.hpp"

namespace crypto {

inline constexpr std::size_t kSharedSecretSize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// 32 fresh bytes from the secure random source: the secret that a phone and
// this computer share from pairing on.
wire::Result<wire::Bytes> GenerateSharedSecret();

// Opens one photo. The photo key is derived afresh from the secret (any
// length, even empty) and the 12-byte nonce; the ciphertext ends in the
// 16-byte GCM tag and nothing else is authenticated. A nonce of another length
// fails with "crypto: invalid nonce size" (kind kSyntax) before anything else
// is done; a wrong secret or nonce, any altered byte, or a ciphertext shorter
// than the tag fails with "cipher: message authentication failed" (kind
// kAuthentication). A failure of OpenSSL itself is of kind kCrypto: no other
// secret would fare better. Keeps no state, so any thread may call it at any
// time.
wire::Result<wire::Bytes> Decrypt(wire::ByteView secret, wire::ByteView nonce,
                                  wire::ByteView ciphertext);

// Opens one photo where it lies, with the same keys and errors as Decrypt:
// `sealed` is the ciphertext with its tag at the end, and on success its
// first size() - kTagSize bytes hold the photo; gives their count. A failure
// leaves `sealed` holding exactly the ciphertext it held, so that another
// secret can be tried on the same bytes (a wrong secret costs a second pass
// over them to put the ciphertext back).
wire::Result<std::size_t> DecryptInPlace(wire::ByteView secret, wire::ByteView nonce,
                                         std::span<std::uint8_t> sealed);

// What a phone sends for one photo: the nonce it chose and the ciphertext
// with the tag at its end.
struct Sealed {
  wire::Bytes Nonce;
  wire::Bytes Ciphertext;
};

// Encrypts a photo the way a phone does: a fresh 12-byte nonce from the secure
// random source and the same key derivation as Decrypt.
wire::Result<Sealed> Encrypt(wire::ByteView secret, wire::ByteView plaintext);

// The same with the caller's nonce, for reproducible tests. The key depends
// only on secret and nonce, so a nonce used twice with one secret repeats the
// GCM key stream: never do that outside a test.
wire::Result<wire::Bytes> Encrypt(wire::ByteView secret, wire::ByteView nonce,
                                  wire::ByteView plaintext);

// A fresh 12-byte nonce from the secure random source, for EncryptInPlace.
wire::Result<wire::Bytes> NewNonce();

// Seals a photo where it lies, as Encrypt does: `buffer` holds the photo
// followed by kTagSize bytes of room, and afterwards the ciphertext with the
// tag at its end. `nonce` must come from NewNonce: a nonce used twice with
// one secret repeats the GCM key stream.
wire::Status EncryptInPlace(wire::ByteView secret, wire::ByteView nonce,
                            std::span<std::uint8_t> buffer);

}  // namespace crypto
