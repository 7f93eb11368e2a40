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
base::Result<CipherCtx> newGCM(base::ByteView key, Direction direction) {
  if (key.size() != kKeySize)
    return base::fail(base::ErrorKind::kCrypto, "crypto: invalid key size");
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

// The cipher for one message under `iv`, with `aad` already fed to the tag
// (GCM takes associated data before any of the message).
base::Result<CipherCtx> startMessage(base::ByteView key, base::ByteView iv, Direction direction,
                                     base::ByteView aad = {}) {
  if (iv.size() != kNonceSize) return invalidNonceSize();
  auto ctx = newGCM(key, direction);
  if (!ctx) return ctx;
  if (EVP_CipherInit_ex(ctx->get(), nullptr, nullptr, nullptr, iv.data(), -1) != 1) {
    return std::unexpected(opensslError("EVP_CipherInit_ex"));
  }
  for (std::size_t done = 0; done < aad.size();) {
    const std::size_t n = std::min(kChunkSize, aad.size() - done);
    int taken = 0;
    if (EVP_CipherUpdate(ctx->get(), nullptr, &taken, aad.data() + done, static_cast<int>(n)) !=
        1) {
      return std::unexpected(opensslError("EVP_CipherUpdate"));
    }
    done += n;
  }
  return ctx;
}

// Runs `input` through the cipher into `out`, which may be `input` itself.
// GCM is a stream mode, so each byte in gives one byte out. `done` counts the
// bytes written, also when a later chunk fails.
base::Status cipherInto(EVP_CIPHER_CTX* ctx, base::ByteView input, std::uint8_t* out,
                        std::size_t& done) {
  for (done = 0; done < input.size();) {
    const std::size_t n = std::min(kChunkSize, input.size() - done);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out + done, &written, input.data() + done, static_cast<int>(n)) !=
        1) {
      return std::unexpected(opensslError("EVP_CipherUpdate"));
    }
    if (static_cast<std::size_t>(written) != n) {
      return base::fail(base::ErrorKind::kCrypto, "crypto: EVP_CipherUpdate: wrote " +
                                                      std::to_string(written) + " bytes for " +
                                                      std::to_string(n));
    }
    done += n;
  }
  return {};
}

// Appends `input` run through the cipher to `out`. base::Bytes does not zero
// what resize adds, so the output costs no pass over memory before the
// cipher writes it.
base::Status update(EVP_CIPHER_CTX* ctx, base::ByteView input, base::Bytes& out) {
  const std::size_t start = out.size();
  out.resize(start + input.size());
  std::size_t done = 0;
  auto status = cipherInto(ctx, input, out.data() + start, done);
  if (!status) out.resize(start);
  return status;
}

// The tag check that ends an opening. A tag that does not verify is the
// expected failure, not an OpenSSL fault; whatever it queued is dropped so it
// cannot surface elsewhere.
base::Status checkTag(EVP_CIPHER_CTX* ctx, base::ByteView tag) {
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          const_cast<std::uint8_t*>(tag.data())) != 1) {
    return std::unexpected(opensslError("EVP_CIPHER_CTX_ctrl"));
  }
  std::uint8_t tail[kTagSize];  // GCM writes nothing at the end; OpenSSL wants room anyway
  int written = 0;
  if (EVP_CipherFinal_ex(ctx, tail, &written) != 1) {
    ERR_clear_error();
    return authenticationFailed();
  }
  return {};
}

// The tag that ends a sealing, written to `tag`.
base::Status finishSeal(EVP_CIPHER_CTX* ctx, std::span<std::uint8_t> tag) {
  std::uint8_t tail[kTagSize];
  int written = 0;
  if (EVP_CipherFinal_ex(ctx, tail, &written) != 1) {
    return std::unexpected(opensslError("EVP_CipherFinal_ex"));
  }
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    return std::unexpected(opensslError("EVP_CIPHER_CTX_ctrl"));
  }
  return {};
}

}  // namespace

base::Result<base::Bytes> aesGcmSeal(base::ByteView key, base::ByteView iv,
                                     base::ByteView plaintext, base::ByteView aad) {
  auto ctx = startMessage(key, iv, Direction::kSeal, aad);
  if (!ctx) return std::unexpected(ctx.error());
  base::Bytes sealed;
  sealed.reserve(plaintext.size() + kTagSize);
  if (auto status = update(ctx->get(), plaintext, sealed); !status) {
    return std::unexpected(status.error());
  }
  const std::size_t at = sealed.size();
  sealed.resize(at + kTagSize);
  if (auto finished = finishSeal(ctx->get(), std::span(sealed).subspan(at)); !finished) {
    return std::unexpected(finished.error());
  }
  return sealed;
}

base::Result<base::Bytes> aesGcmOpen(base::ByteView key, base::ByteView iv, base::ByteView sealed,
                                     base::ByteView aad) {
  auto ctx = startMessage(key, iv, Direction::kOpen, aad);
  if (!ctx) return std::unexpected(ctx.error());
  if (sealed.size() < kTagSize) return authenticationFailed();
  base::Bytes plaintext;
  if (auto status = update(ctx->get(), sealed.first(sealed.size() - kTagSize), plaintext);
      !status) {
    return std::unexpected(status.error());
  }
  if (auto checked = checkTag(ctx->get(), sealed.last(kTagSize)); !checked) {
    return std::unexpected(checked.error());
  }
  return plaintext;
}

base::Status aesGcmSealInPlace(base::ByteView key, base::ByteView iv,
                               std::span<std::uint8_t> buffer, base::ByteView aad) {
  if (buffer.size() < kTagSize) return base::fail("crypto: no room for the tag");
  auto ctx = startMessage(key, iv, Direction::kSeal, aad);
  if (!ctx) return std::unexpected(ctx.error());
  const std::span<std::uint8_t> body = buffer.first(buffer.size() - kTagSize);
  std::size_t done = 0;
  if (auto status = cipherInto(ctx->get(), body, body.data(), done); !status) return status;
  return finishSeal(ctx->get(), buffer.last(kTagSize));
}

base::Result<std::size_t> aesGcmOpenInPlace(base::ByteView key, base::ByteView iv,
                                            std::span<std::uint8_t> sealed, base::ByteView aad) {
  auto ctx = startMessage(key, iv, Direction::kOpen, aad);
  if (!ctx) return std::unexpected(ctx.error());
  if (sealed.size() < kTagSize) return authenticationFailed();
  const std::span<std::uint8_t> body = sealed.first(sealed.size() - kTagSize);
  std::size_t done = 0;
  auto opened = cipherInto(ctx->get(), body, body.data(), done);
  if (opened) opened = checkTag(ctx->get(), sealed.last(kTagSize));
  if (opened) return body.size();
  // GCM's cipher is a key stream laid over the bytes, so running the same key
  // stream over them again, as sealing does, puts the ciphertext back. The
  // associated data only feeds the tag, so the undoing needs none.
  auto undo = startMessage(key, iv, Direction::kSeal);
  std::size_t undone = 0;
  if (!undo || !cipherInto(undo->get(), body.first(done), body.data(), undone)) {
    return base::fail(base::ErrorKind::kCrypto,
                      "crypto: cannot restore the ciphertext after a failed opening");
  }
  return std::unexpected(opened.error());
}

}  // namespace crypto::detail
