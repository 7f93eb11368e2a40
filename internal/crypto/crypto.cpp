#include "internal/crypto/crypto.hpp"

#include <string_view>

#include "internal/crypto/primitives.hpp"

namespace crypto {
namespace {

constexpr std::string_view kPhotoKeyLabel = "glimmerdock-photo-v1";

// Every photo has a key of its own: its nonce salts the derivation.
wire::Result<wire::Bytes> deriveKey(wire::ByteView secret, wire::ByteView nonce) {
  return detail::hkdfSha256(secret, nonce, wire::asBytes(kPhotoKeyLabel), detail::kKeySize);
}

}  // namespace

wire::Result<wire::Bytes> GenerateSharedSecret() { return wire::secureRandom(kSharedSecretSize); }

wire::Result<wire::Bytes> Decrypt(wire::ByteView secret, wire::ByteView nonce,
                                  wire::ByteView ciphertext) {
  if (nonce.size() != kNonceSize) return detail::invalidNonceSize();
  auto key = deriveKey(secret, nonce);
  if (!key) return key;
  return detail::aesGcmOpen(*key, nonce, ciphertext);
}

wire::Result<std::size_t> DecryptInPlace(wire::ByteView secret, wire::ByteView nonce,
                                         std::span<std::uint8_t> sealed) {
  if (nonce.size() != kNonceSize) return detail::invalidNonceSize();
  auto key = deriveKey(secret, nonce);
  if (!key) return std::unexpected(key.error());
  return detail::aesGcmOpenInPlace(*key, nonce, sealed);
}

wire::Result<wire::Bytes> NewNonce() { return wire::secureRandom(kNonceSize); }

wire::Status EncryptInPlace(wire::ByteView secret, wire::ByteView nonce,
                            std::span<std::uint8_t> buffer) {
  if (nonce.size() != kNonceSize) return detail::invalidNonceSize();
  auto key = deriveKey(secret, nonce);
  if (!key) return std::unexpected(key.error());
  return detail::aesGcmSealInPlace(*key, nonce, buffer);
}

wire::Result<Sealed> Encrypt(wire::ByteView secret, wire::ByteView plaintext) {
  auto nonce = NewNonce();
  if (!nonce) return std::unexpected(nonce.error());
  auto ciphertext = Encrypt(secret, *nonce, plaintext);
  if (!ciphertext) return std::unexpected(ciphertext.error());
  return Sealed{std::move(*nonce), std::move(*ciphertext)};
}

wire::Result<wire::Bytes> Encrypt(wire::ByteView secret, wire::ByteView nonce,
                                  wire::ByteView plaintext) {
  if (nonce.size() != kNonceSize) return detail::invalidNonceSize();
  auto key = deriveKey(secret, nonce);
  if (!key) return key;
  return detail::aesGcmSeal(*key, nonce, plaintext);
}

}  // namespace crypto
