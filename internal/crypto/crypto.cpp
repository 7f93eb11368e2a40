#include "internal/crypto/crypto.hpp"

#include <string_view>

#include "internal/crypto/primitives.hpp"

namespace crypto {
namespace {

// Every photo has a key of its own: its nonce salts the derivation. The
// sealing's name is the label, so that a key of one sealing never opens a
// photo sealed the other way.
wire::Result<wire::Bytes> deriveKey(wire::ByteView secret, wire::ByteView nonce, Sealing sealing) {
  return detail::hkdfSha256(secret, nonce, wire::asBytes(sealingName(sealing)), detail::kKeySize);
}

// What the tag covers beside the photo.
wire::ByteView associatedData(const SealedWith& with) {
  return with.Sealing == Sealing::kV2 ? with.Header : wire::ByteView{};
}

}  // namespace

std::string_view sealingName(Sealing sealing) {
  return sealing == Sealing::kV2 ? kSealingV2Name : kSealingV1Name;
}

Sealing sealingNamed(std::string_view name) {
  return name == kSealingV2Name ? Sealing::kV2 : Sealing::kV1;
}

wire::Result<wire::Bytes> GenerateSharedSecret() { return wire::secureRandom(kSharedSecretSize); }

wire::Result<wire::Bytes> Decrypt(wire::ByteView secret, wire::ByteView nonce,
                                  wire::ByteView ciphertext, const SealedWith& with) {
  if (nonce.size() != kNonceSize) return detail::invalidNonceSize();
  auto key = deriveKey(secret, nonce, with.Sealing);
  if (!key) return key;
  return detail::aesGcmOpen(*key, nonce, ciphertext, associatedData(with));
}

wire::Result<std::size_t> DecryptInPlace(wire::ByteView secret, wire::ByteView nonce,
                                         std::span<std::uint8_t> sealed, const SealedWith& with) {
  if (nonce.size() != kNonceSize) return detail::invalidNonceSize();
  auto key = deriveKey(secret, nonce, with.Sealing);
  if (!key) return std::unexpected(key.error());
  return detail::aesGcmOpenInPlace(*key, nonce, sealed, associatedData(with));
}

wire::Result<wire::Bytes> NewNonce() { return wire::secureRandom(kNonceSize); }

wire::Status EncryptInPlace(wire::ByteView secret, wire::ByteView nonce,
                            std::span<std::uint8_t> buffer, const SealedWith& with) {
  if (nonce.size() != kNonceSize) return detail::invalidNonceSize();
  auto key = deriveKey(secret, nonce, with.Sealing);
  if (!key) return std::unexpected(key.error());
  return detail::aesGcmSealInPlace(*key, nonce, buffer, associatedData(with));
}

wire::Result<Sealed> Encrypt(wire::ByteView secret, wire::ByteView plaintext) {
  auto nonce = NewNonce();
  if (!nonce) return std::unexpected(nonce.error());
  auto ciphertext = Encrypt(secret, *nonce, plaintext);
  if (!ciphertext) return std::unexpected(ciphertext.error());
  return Sealed{std::move(*nonce), std::move(*ciphertext)};
}

wire::Result<wire::Bytes> Encrypt(wire::ByteView secret, wire::ByteView nonce,
                                  wire::ByteView plaintext, const SealedWith& with) {
  if (nonce.size() != kNonceSize) return detail::invalidNonceSize();
  auto key = deriveKey(secret, nonce, with.Sealing);
  if (!key) return key;
  return detail::aesGcmSeal(*key, nonce, plaintext, associatedData(with));
}

}  // namespace crypto
