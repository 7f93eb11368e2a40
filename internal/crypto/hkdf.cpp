#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <memory>

#include "internal/crypto/openssl_error.hpp"
#include "internal/crypto/primitives.hpp"

namespace crypto::detail {
namespace {

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

constexpr std::size_t kHashSize = 32;

// HMAC-SHA256, fetched and set up once. Every photo derives its own key, and
// OpenSSL's HKDF looks the algorithms up anew on each call, which cost more
// than the hashing itself; copies of this context skip that. It is never
// freed: threads may still derive keys while the process exits.
const EVP_MAC_CTX* hmacSha256() {
  static EVP_MAC_CTX* const ctx = []() -> EVP_MAC_CTX* {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    if (mac == nullptr) return nullptr;
    MacCtx made(EVP_MAC_CTX_new(mac));
    EVP_MAC_free(mac);  // the context keeps its own reference
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    if (!made || EVP_MAC_CTX_set_params(made.get(), params) != 1) return nullptr;
    return made.release();
  }();
  return ctx;
}

// HMAC-SHA256 of the concatenated `parts` under `key`. HMAC pads a key shorter
// than a block with zeros, so an empty key is the same as 32 zero bytes,
// which OpenSSL, unlike an empty key, accepts.
base::Status hmac(base::ByteView key, std::initializer_list<base::ByteView> parts,
                  std::array<std::uint8_t, kHashSize>& out) {
  static const std::array<std::uint8_t, kHashSize> zeros{};
  if (key.empty()) key = zeros;
  const EVP_MAC_CTX* setUp = hmacSha256();
  if (setUp == nullptr) return std::unexpected(opensslError("EVP_MAC_fetch"));
  MacCtx ctx(EVP_MAC_CTX_dup(setUp));
  if (!ctx) return std::unexpected(opensslError("EVP_MAC_CTX_dup"));
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), nullptr) != 1) {
    return std::unexpected(opensslError("EVP_MAC_init"));
  }
  for (base::ByteView part : parts) {
    if (!part.empty() && EVP_MAC_update(ctx.get(), part.data(), part.size()) != 1) {
      return std::unexpected(opensslError("EVP_MAC_update"));
    }
  }
  std::size_t written = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) != 1 || written != kHashSize) {
    return std::unexpected(opensslError("EVP_MAC_final"));
  }
  return {};
}

}  // namespace

base::Result<base::Bytes> hmacSha256(base::ByteView key, base::ByteView data) {
  std::array<std::uint8_t, kHashSize> mac{};
  if (auto made = hmac(key, {data}, mac); !made) return std::unexpected(made.error());
  return base::Bytes(mac.begin(), mac.end());
}

// RFC 5869: extract a pseudorandom key from the input under the salt, then
// expand it block by block with the info and a counter.
base::Result<base::Bytes> hkdfSha256(base::ByteView ikm, base::ByteView salt, base::ByteView info,
                                     std::size_t length) {
  if (length > 255 * kHashSize) return base::fail("hkdf: output too long");
  std::array<std::uint8_t, kHashSize> prk{};
  if (auto extracted = hmac(salt, {ikm}, prk); !extracted) {
    return std::unexpected(extracted.error());
  }
  base::Bytes out;
  out.reserve(length);
  std::array<std::uint8_t, kHashSize> block{};
  base::ByteView previous;
  for (std::uint8_t counter = 1; out.size() < length; ++counter) {
    const std::uint8_t counterByte[] = {counter};
    if (auto expanded = hmac(prk, {previous, info, counterByte}, block); !expanded) {
      return std::unexpected(expanded.error());
    }
    const std::size_t take = std::min(kHashSize, length - out.size());
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take));
    previous = block;
  }
  return out;
}

}  // namespace crypto::detail
