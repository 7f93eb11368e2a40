/*
 * Times a plain decrypt, write and fsync loop on the calling thread. bareReceive allocates a
 * buffer for each photo, has bareOpen fill it and writeAndSync store it, and stops at the first
 * error. The elapsed time and the thread's counters are taken before the files are removed, so the
 * clean-up is not measured.
 */
#include "bench/app/bare_receive.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/process_stats.hpp"
#include "internal/crypto/primitives.hpp"

namespace benchapp {
namespace {

constexpr std::size_t kTagSize = 16;

base::Status bareOpen(const SealedPhoto& photo, std::uint8_t* out) {
  auto key = crypto::detail::hkdfSha256(photo.secret, photo.nonce,
                                        base::asBytes("glimmerdock-photo-v1"), 32);
  if (!key) return std::unexpected(key.error());
  const base::ByteView sealed = photo.ciphertext();
  // The tag trails the body, so 1,016 sealed bytes hold 1,000 to decrypt. The input must be at
  // least as long as the tag.
  const std::size_t bodySize = sealed.size() - kTagSize;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int written = 0;
  // The chain stops at the first step that fails. The tag has to be set before the final call,
  // since that is where GCM compares it; until then the bytes in `out` are not verified.
  const bool ok =
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key->data(), photo.nonce.data()) == 1 &&
      EVP_DecryptUpdate(ctx, out, &written, sealed.data(), static_cast<int>(bodySize)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize,
                          const_cast<std::uint8_t*>(sealed.data() + bodySize)) == 1 &&
      EVP_DecryptFinal_ex(ctx, out + written, &written) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return base::fail("bare EVP decryption failed");
  return {};
}

base::Status writeAndSync(const std::filesystem::path& path, const std::uint8_t* data,
                          std::size_t size) {
  // O_EXCL makes the open fail if the name is already there, so a run measures new files and not
  // the overwriting of old ones.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(base::systemError("open", path.string(), errno));
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may change errno.
      const int error = errno;
      ::close(fd);
      return std::unexpected(base::systemError("write", path.string(), error));
    }
    // write may take only part of the buffer, so the next round goes on from what is left.
    done += static_cast<std::size_t>(n);
  }
  const int synced = ::fsync(fd);
  // Read before close for the same reason, though it means something only if fsync failed.
  const int error = errno;
  ::close(fd);
  if (synced != 0) return std::unexpected(base::systemError("sync", path.string(), error));
  return {};
}

}  // namespace

base::Result<BareRun> bareReceive(const SealedPhoto& photo, const std::filesystem::path& folder,
                                  std::size_t count) {
  std::vector<std::filesystem::path> written;
  const double cpuBefore = benchsupport::threadCpuSeconds();
  const std::int64_t faultsBefore = benchsupport::threadPageFaults();
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    // Allocated anew in each round and not zeroed, so the cost of fresh memory falls inside the
    // timing and no time goes on clearing bytes that decryption overwrites.
    auto plain = std::make_unique_for_overwrite<std::uint8_t[]>(photo.plainSize);
    if (auto opened = bareOpen(photo, plain.get()); !opened) {
      return std::unexpected(opened.error());
    }
    written.push_back(folder / ("baseline-" + std::to_string(i) + ".jpg"));
    if (auto saved = writeAndSync(written.back(), plain.get(), photo.plainSize); !saved) {
      return std::unexpected(saved.error());
    }
  }
  BareRun run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.cpuSeconds = benchsupport::threadCpuSeconds() - cpuBefore;
  run.pageFaults = benchsupport::threadPageFaults() - faultsBefore;
  std::error_code ignored;
  for (const auto& path : written) std::filesystem::remove(path, ignored);
  // The removals' journal work would otherwise fall on whatever is timed next.
  ::sync();
  return run;
}

}  // namespace benchapp
