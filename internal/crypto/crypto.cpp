/*
 * Seals and opens photos with AES-GCM under a key derived for each photo from the shared secret.
 * The sealing and opening calls check the nonce's length, derive the key, then pass key, nonce and
 * associated data to the detail functions for the cipher work. The Sealing value selects both the
 * derivation label and whether the header is authenticated.
 */
#include "internal/crypto/crypto.hpp"

#include <string_view>

#include "internal/crypto/primitives.hpp"

namespace crypto {
namespace {

// Every photo has a key of its own: its nonce salts the derivation. The
// sealing's name is the label, so that a key of one sealing never opens a
// photo sealed the other way.
base::Result<base::Bytes> deriveKey(base::ByteView secret, base::ByteView nonce, Sealing sealing) {
  return detail::hkdfSha256(secret, nonce, base::asBytes(sealingName(sealing)), detail::kKeySize);
}

// What the tag covers beside the photo.
base::ByteView associatedData(const SealedWith& with) {
  // Sealing and opening both take the associated data from here, so they agree on it; a difference
  // would fail the tag.
  return with.Sealing == Sealing::kV2 ? with.Header : base::ByteView{};
}

}  // namespace

std::string_view sealingName(Sealing sealing) {
  return sealing == Sealing::kV2 ? kSealingV2Name : kSealingV1Name;
}

Sealing sealingNamed(std::string_view name) {
  return name == kSealingV2Name ? Sealing::kV2 : Sealing::kV1;
}

base::Result<base::Bytes> GenerateSharedSecret() { return base::secureRandom(kSharedSecretSize); }

base::Result<base::Bytes> Decrypt(base::ByteView secret, base::ByteView nonce,
                                  base::ByteView ciphertext, const SealedWith& with) {
  // Tested before the derivation, because HKDF accepts a salt of any length and would not refuse a
  // wrong nonce.
  if (nonce.size() != kNonceSize) return detail::invalidNonceSize();
  auto key = deriveKey(secret, nonce, with.Sealing);
  if (!key) return key;
  return detail::aesGcmOpen(*key, nonce, ciphertext, associatedData(with));
}

base::Result<std::size_t> DecryptInPlace(base::ByteView secret, base::ByteView nonce,
                                         std::span<std::uint8_t> sealed, const SealedWith& with) {
  if (nonce.size() != kNonceSize) return detail::invalidNonceSize();
  auto key = deriveKey(secret, nonce, with.Sealing);
  // Rewrapped because the result here is a count; Decrypt gives Bytes and can return `key` as it
  // is.
  if (!key) return std::unexpected(key.error());
  return detail::aesGcmOpenInPlace(*key, nonce, sealed, associatedData(with));
}

base::Result<base::Bytes> NewNonce() { return base::secureRandom(kNonceSize); }

base::Status EncryptInPlace(base::ByteView secret, base::ByteView nonce,
                            std::span<std::uint8_t> buffer, const SealedWith& with) {
  if (nonce.size() != kNonceSize) return detail::invalidNonceSize();
  auto key = deriveKey(secret, nonce, with.Sealing);
  if (!key) return std::unexpected(key.error());
  return detail::aesGcmSealInPlace(*key, nonce, buffer, associatedData(with));
}

base::Result<Sealed> Encrypt(base::ByteView secret, base::ByteView plaintext) {
  auto nonce = NewNonce();
  if (!nonce) return std::unexpected(nonce.error());
  // This is the overload with a nonce, and its default SealedWith means kV1.
  auto ciphertext = Encrypt(secret, *nonce, plaintext);
  if (!ciphertext) return std::unexpected(ciphertext.error());
  // The nonce is moved only after the call above has read it. It goes out with the ciphertext
  // because the key cannot be derived again without it.
  return Sealed{std::move(*nonce), std::move(*ciphertext)};
}

base::Result<base::Bytes> Encrypt(base::ByteView secret, base::ByteView nonce,
                                  base::ByteView plaintext, const SealedWith& with) {
  if (nonce.size() != kNonceSize) return detail::invalidNonceSize();
  auto key = deriveKey(secret, nonce, with.Sealing);
  if (!key) return key;
  return detail::aesGcmSeal(*key, nonce, plaintext, associatedData(with));
}

}  // namespace crypto
