#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

#include "internal/crypto/openssl_error.hpp"
#include "internal/crypto/primitives.hpp"

namespace crypto::detail {
namespace {

struct KdfFree {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};
using Kdf = std::unique_ptr<EVP_KDF, KdfFree>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;

// OpenSSL treats an octet-string parameter without data as missing and then
// refuses to derive ("missing key"), while an empty one is a valid HKDF input
// (an empty shared secret must derive what WebCrypto derives from an empty
// raw key). So empty input points at a real byte with length zero.
OSSL_PARAM octets(const char* name, wire::ByteView bytes) {
  static std::uint8_t none = 0;
  void* data = bytes.empty() ? &none : const_cast<std::uint8_t*>(bytes.data());
  return OSSL_PARAM_construct_octet_string(name, data, bytes.size());
}

}  // namespace

wire::Result<wire::Bytes> hkdfSha256(wire::ByteView ikm, wire::ByteView salt, wire::ByteView info,
                                     std::size_t length) {
  Kdf kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) return std::unexpected(opensslError("EVP_KDF_fetch"));
  KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return std::unexpected(opensslError("EVP_KDF_CTX_new"));

  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      octets(OSSL_KDF_PARAM_KEY, ikm),
      octets(OSSL_KDF_PARAM_SALT, salt),
      octets(OSSL_KDF_PARAM_INFO, info),
      OSSL_PARAM_construct_end(),
  };
  wire::Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return std::unexpected(opensslError("EVP_KDF_derive"));
  }
  return out;
}

}  // namespace crypto::detail
