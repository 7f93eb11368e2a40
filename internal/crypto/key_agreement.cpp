/*
 * Makes P-256 key pairs and computes the ECDH secret between one pair and a peer's encoded public
 * key. Generate fills the private key and its encoded public half together; SharedPoint first
 * turns the peer's bytes into a key through peerKey, then derives. Refused peer input comes back
 * as kSyntax, while other OpenSSL failures go through opensslError as kCrypto.
 */
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <iterator>
#include <memory>

#include "internal/crypto/crypto.hpp"
#include "internal/crypto/openssl_error.hpp"
#include "internal/crypto/primitives.hpp"

namespace crypto {
namespace {

struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>;
// Takes over the caller's reference: the last shared_ptr copy to go calls EVP_PKEY_free, so the
// raw pointer must not be freed elsewhere.
std::shared_ptr<EVP_PKEY> owned(EVP_PKEY* key) { return {key, EVP_PKEY_free}; }

constexpr char kGroup[] = "prime256v1";

std::unexpected<base::Error> notAPublicKey() {
  return base::fail(base::ErrorKind::kSyntax, "crypto: not a P-256 public key");
}

// The peer's point as a key. OpenSSL decodes the point and refuses one that
// is not on the curve; the point at infinity and compressed points are
// refused here, since no browser sends them.
base::Result<std::shared_ptr<EVP_PKEY>> peerKey(base::ByteView encoded) {
  // The size test comes first so that encoded[0] is not read from empty input. 0x04 marks an
  // uncompressed point; compressed ones begin with 0x02 or 0x03.
  if (encoded.size() != kPublicKeySize || encoded[0] != 0x04) return notAPublicKey();
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) {
    return std::unexpected(detail::opensslError("EVP_PKEY_fromdata_init"));
  }
  // OSSL_PARAM wants a writable char pointer, hence the copy. It includes the closing NUL, which
  // the length 0 below relies on.
  char group[sizeof kGroup];
  std::copy(std::begin(kGroup), std::end(kGroup), group);
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<std::uint8_t*>(encoded.data()), encoded.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) != 1) {
    (void)detail::opensslError("EVP_PKEY_fromdata");  // empties the error queue
    // A refusal here is put down to the peer's bytes, so it is kSyntax, not kCrypto.
    return notAPublicKey();
  }
  return owned(key);
}

}  // namespace

base::Result<KeyAgreement> KeyAgreement::Generate() {
  EVP_PKEY* made = EVP_EC_gen(kGroup);
  if (made == nullptr) return std::unexpected(detail::opensslError("EVP_EC_gen"));
  KeyAgreement pair;
  pair.key_ = owned(made);
  pair.publicKey_.resize(kPublicKeySize);
  std::size_t written = 0;
  if (EVP_PKEY_get_octet_string_param(made, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                      pair.publicKey_.data(), pair.publicKey_.size(),
                                      &written) != 1 ||
      written != kPublicKeySize) {
    return std::unexpected(detail::opensslError("EVP_PKEY_get_octet_string_param"));
  }
  return pair;
}

base::Result<base::Bytes> KeyAgreement::SharedPoint(base::ByteView peerPublicKey) const {
  auto peer = peerKey(peerPublicKey);
  if (!peer) return std::unexpected(peer.error());
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) {
    return std::unexpected(detail::opensslError("EVP_PKEY_derive_init"));
  }
  // Checks the peer's key once more against this key's group.
  if (EVP_PKEY_derive_set_peer_ex(ctx.get(), peer->get(), 1) != 1) {
    (void)detail::opensslError("EVP_PKEY_derive_set_peer_ex");
    return notAPublicKey();
  }
  std::size_t length = 0;
  // With no buffer, this call only reports the room needed. The second call writes the secret and
  // sets length to its true size, to which shared is then cut.
  if (EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1) {
    return std::unexpected(detail::opensslError("EVP_PKEY_derive"));
  }
  base::Bytes shared(length);
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &length) != 1) {
    return std::unexpected(detail::opensslError("EVP_PKEY_derive"));
  }
  shared.resize(length);
  return shared;
}

base::Result<base::Bytes> HmacSha256(base::ByteView key, base::ByteView data) {
  return detail::hmacSha256(key, data);
}

base::Result<base::Bytes> HkdfSha256(base::ByteView ikm, base::ByteView salt, base::ByteView info,
                                     std::size_t length) {
  return detail::hkdfSha256(ikm, salt, info, length);
}

// Sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides. Its running
// time does not depend on where the bytes differ, unlike memcmp.
bool SameMac(base::ByteView a, base::ByteView b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace crypto
