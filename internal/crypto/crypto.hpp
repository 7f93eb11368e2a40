#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "internal/base/bytes.hpp"
#include "internal/base/error.hpp"

namespace crypto {

inline constexpr std::size_t kSharedSecretSize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// How a phone seals its photos, as it and this computer agreed at pairing.
enum class Sealing {
  // "glimmerdock-photo-v1": the photo alone. The frame's header is not
  // authenticated, so whoever handles a frame on its way (the relay, or
  // anyone between it and a phone or this computer) can change its device
  // name, file name and time unnoticed. Phones that name no sealing at
  // pairing seal this way.
  kV1,
  // "glimmerdock-photo-v2": the frame's header, its 4-byte length and its
  // JSON exactly as they stand in the frame, is the GCM associated data, and
  // the key is derived under a label of its own. A changed header fails
  // authentication like a changed photo.
  kV2,
};

// The sealings' names, which are also their key-derivation labels: the phone
// names its sealing in "pairing_confirm", this computer echoes the one it
// agreed to in "pairing_ack", and the state file keeps it with the device.
inline constexpr std::string_view kSealingV1Name = "glimmerdock-photo-v1";
inline constexpr std::string_view kSealingV2Name = "glimmerdock-photo-v2";
std::string_view sealingName(Sealing sealing);
// kV2 for exactly kSealingV2Name; kV1 for anything else: no name at all, or
// one this computer does not know.
Sealing sealingNamed(std::string_view name);

// What a photo is sealed under besides the secret and its nonce.
struct SealedWith {
  crypto::Sealing Sealing = crypto::Sealing::kV1;
  // kV2: the frame's header, length prefix included, as it stands in the
  // frame. Ignored under kV1.
  base::ByteView Header{};
};

// 32 fresh bytes from the secure random source: the secret that a phone and
// this computer share from pairing on.
base::Result<base::Bytes> GenerateSharedSecret();

// Opens one photo. The photo key is derived afresh from the secret (any
// length, even empty), the 12-byte nonce and the sealing's label; the
// ciphertext ends in the 16-byte GCM tag, which under kV2 also covers the
// header, and under kV1 covers nothing else. A nonce of another length
// fails with "crypto: invalid nonce size" (kind kSyntax) before anything else
// is done; a wrong secret or nonce, any altered byte, or a ciphertext shorter
// than the tag fails with "cipher: message authentication failed" (kind
// kAuthentication). A failure of OpenSSL itself is of kind kCrypto: no other
// secret would fare better. Keeps no state, so any thread may call it at any
// time.
base::Result<base::Bytes> Decrypt(base::ByteView secret, base::ByteView nonce,
                                  base::ByteView ciphertext, const SealedWith& with = {});

// Opens one photo where it lies, with the same keys and errors as Decrypt:
// `sealed` is the ciphertext with its tag at the end, and on success its
// first size() - kTagSize bytes hold the photo; gives their count. A failure
// leaves `sealed` holding exactly the ciphertext it held, so that another
// secret can be tried on the same bytes (a wrong secret costs a second pass
// over them to put the ciphertext back).
base::Result<std::size_t> DecryptInPlace(base::ByteView secret, base::ByteView nonce,
                                         std::span<std::uint8_t> sealed,
                                         const SealedWith& with = {});

// What a phone sends for one photo: the nonce it chose and the ciphertext
// with the tag at its end.
struct Sealed {
  base::Bytes Nonce;
  base::Bytes Ciphertext;
};

// Encrypts a photo the way a phone that seals kV1 does: a fresh 12-byte nonce
// from the secure random source and the same key derivation as Decrypt.
base::Result<Sealed> Encrypt(base::ByteView secret, base::ByteView plaintext);

// The same with the caller's nonce, for reproducible tests. The key depends
// only on secret and nonce, so a nonce used twice with one secret repeats the
// GCM key stream: never do that outside a test.
base::Result<base::Bytes> Encrypt(base::ByteView secret, base::ByteView nonce,
                                  base::ByteView plaintext, const SealedWith& with = {});

// A fresh 12-byte nonce from the secure random source, for EncryptInPlace.
base::Result<base::Bytes> NewNonce();

// Seals a photo where it lies, as Encrypt does: `buffer` holds the photo
// followed by kTagSize bytes of room, and afterwards the ciphertext with the
// tag at its end. `nonce` must come from NewNonce: a nonce used twice with
// one secret repeats the GCM key stream. Under kV2 the header, which names
// the nonce, is made first and may lie right before `buffer`.
base::Status EncryptInPlace(base::ByteView secret, base::ByteView nonce,
                            std::span<std::uint8_t> buffer, const SealedWith& with = {});

}  // namespace crypto

// ---- Key agreement for pairing by link ----
//
// A phone that pairs by a link never receives the secret: it and this
// computer each make an ECDH P-256 key pair, swap the public halves through
// the pairing room and derive the secret from the shared point.

struct evp_pkey_st;

namespace crypto {

// A public key as the web platform exports it ("raw"): the uncompressed
// point, 0x04 followed by its x and y coordinates, 32 bytes each.
inline constexpr std::size_t kPublicKeySize = 65;
inline constexpr std::size_t kMacSize = 32;

// One ECDH P-256 key pair, made fresh for one pairing. The private half
// stays inside OpenSSL and is freed with the last copy.
class KeyAgreement {
 public:
  static base::Result<KeyAgreement> Generate();

  const base::Bytes& PublicKey() const { return publicKey_; }

  // The x coordinate of the point this key and `peerPublicKey` share: 32
  // bytes, the same that WebCrypto's deriveBits gives the other side. A peer
  // key that is not an uncompressed point on the curve fails with "crypto:
  // not a P-256 public key" (kind kSyntax).
  base::Result<base::Bytes> SharedPoint(base::ByteView peerPublicKey) const;

 private:
  std::shared_ptr<evp_pkey_st> key_;
  base::Bytes publicKey_;
};

// HMAC-SHA256 of `data` under `key`: kMacSize bytes.
base::Result<base::Bytes> HmacSha256(base::ByteView key, base::ByteView data);

// HKDF-SHA256 (RFC 5869) to `length` bytes.
base::Result<base::Bytes> HkdfSha256(base::ByteView ikm, base::ByteView salt, base::ByteView info,
                                     std::size_t length);

// Compares two MACs in time that does not depend on where they differ.
bool SameMac(base::ByteView a, base::ByteView b);

}  // namespace crypto
