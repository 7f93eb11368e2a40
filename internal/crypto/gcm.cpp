#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "internal/crypto/crypto.hpp"
#include "internal/crypto/openssl_error.hpp"
#include "internal/crypto/primitives.hpp"

namespace crypto::detail {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

enum class Direction { kOpen = 0, kSeal = 1 };

// Largest input handed to one EVP_CipherUpdate call, whose length is an int.
constexpr std::size_t kChunkSize = std::size_t{1} << 30;

// AES-256 in GCM mode with the key set and a 12-byte IV expected; the IV of
// each message is set by its caller.
wire::Result<CipherCtx> newGCM(wire::ByteView key, Direction direction) {
  if (key.size() != kKeySize) return wire::fail("crypto: invalid key size");
  const int enc = static_cast<int>(direction);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(opensslError("EVP_CIPHER_CTX_new"));
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1) {
    return std::unexpected(opensslError("EVP_CipherInit_ex"));
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                          nullptr) != 1) {
    return std::unexpected(opensslError("EVP_CIPHER_CTX_ctrl"));
  }
  if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nullptr, enc) != 1) {
    return std::unexpected(opensslError("EVP_CipherInit_ex"));
  }
  return ctx;
}

// The cipher for one message under `iv`.
wire::Result<CipherCtx> startMessage(wire::ByteView key, wire::ByteView iv, Direction direction) {
  if (iv.size() != kNonceSize) return wire::fail(std::string(kInvalidNonceSize));
  auto ctx = newGCM(key, direction);
  if (!ctx) return ctx;
  if (EVP_CipherInit_ex(ctx->get(), nullptr, nullptr, nullptr, iv.data(), -1) != 1) {
    return std::unexpected(opensslError("EVP_CipherInit_ex"));
  }
  return ctx;
}

// Appends `input` run through the cipher to `out`. GCM is a stream mode, so
// each byte in gives one byte out. wire::Bytes does not zero what resize adds,
// so the output costs no pass over memory before the cipher writes it.
wire::Status update(EVP_CIPHER_CTX* ctx, wire::ByteView input, wire::Bytes& out) {
  const std::size_t start = out.size();
  out.resize(start + input.size());
  for (std::size_t done = 0; done < input.size();) {
    const std::size_t n = std::min(kChunkSize, input.size() - done);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out.data() + start + done, &written, input.data() + done,
                         static_cast<int>(n)) != 1) {
      out.resize(start);
      return std::unexpected(opensslError("EVP_CipherUpdate"));
    }
    if (static_cast<std::size_t>(written) != n) {
      out.resize(start);
      return wire::fail("crypto: EVP_CipherUpdate: wrote " + std::to_string(written) +
                        " bytes for " + std::to_string(n));
    }
    done += n;
  }
  return {};
}
}  // namespace

wire::Result<wire::Bytes> aesGcmSeal(wire::ByteView key, wire::ByteView iv,
                                     wire::ByteView plaintext) {
  auto ctx = startMessage(key, iv, Direction::kSeal);
  if (!ctx) return std::unexpected(ctx.error());
  wire::Bytes sealed;
  sealed.reserve(plaintext.size() + kTagSize);
  if (auto status = update(ctx->get(), plaintext, sealed); !status) {
    return std::unexpected(status.error());
  }
  std::uint8_t tail[kTagSize];  // GCM writes nothing at the end; OpenSSL wants room anyway
  int written = 0;
  if (EVP_CipherFinal_ex(ctx->get(), tail, &written) != 1) {
    return std::unexpected(opensslError("EVP_CipherFinal_ex"));
  }
  const std::size_t at = sealed.size();
  sealed.resize(at + kTagSize);
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          sealed.data() + at) != 1) {
    return std::unexpected(opensslError("EVP_CIPHER_CTX_ctrl"));
  }
  return sealed;
}

wire::Result<wire::Bytes> aesGcmOpen(wire::ByteView key, wire::ByteView iv, wire::ByteView sealed) {
  auto ctx = startMessage(key, iv, Direction::kOpen);
  if (!ctx) return std::unexpected(ctx.error());
  if (sealed.size() < kTagSize) return wire::fail(std::string(kAuthenticationFailed));
  const wire::ByteView body = sealed.first(sealed.size() - kTagSize);
  const wire::ByteView tag = sealed.last(kTagSize);

  wire::Bytes plaintext;
  if (auto status = update(ctx->get(), body, plaintext); !status) {
    return std::unexpected(status.error());
  }
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          const_cast<std::uint8_t*>(tag.data())) != 1) {
    return std::unexpected(opensslError("EVP_CIPHER_CTX_ctrl"));
  }
  std::uint8_t tail[kTagSize];
  int written = 0;
  if (EVP_CipherFinal_ex(ctx->get(), tail, &written) != 1) {
    // A tag that does not verify is the expected failure, not an OpenSSL
    // fault; drop whatever it queued so it cannot surface elsewhere.
    ERR_clear_error();
    return wire::fail(std::string(kAuthenticationFailed));
  }
  return plaintext;
}

}  // namespace crypto::detail
