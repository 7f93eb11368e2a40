// Decrypt of an 8 MiB photo against a bare EVP AES-256-GCM decryption of the
// same bytes. The baseline skips the key derivation (its key is derived once)
// but allocates its output each time, as any decryption must, in the cheapest
// way there is: uninitialised memory. The two alternate within one iteration
// so that load from elsewhere on the machine falls on both alike; the ratio is
// taken from the median times, baseline / Decrypt (1.0 means no overhead).
//
// BM_DecryptInPlaceVsBareEvp does the same for DecryptInPlace, as the app
// opens a photo: in the pooled buffer its frame was read into (refilled with
// the ciphertext before each call, untimed). Page faults per call are
// reported beside the times: a fresh output buffer costs one per 4 KiB.
// It runs for both sealings; under glimmerdock-photo-v2 the frame's header
// (a typical one of about 200 bytes) is the associated data, against the
// same bare decryption without any: the ratio shows what authenticating the
// header costs.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/buffer_pool.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/crypto/primitives.hpp"

namespace {

constexpr std::size_t kPhotoSize = 8 * 1024 * 1024;

struct Photo {
  base::Bytes secret = base::Bytes(32, 0x5a);
  base::Bytes nonce = base::Bytes(12, 0xa5);
  base::Bytes key;
  base::Bytes ciphertext;
  // The same photo sealed glimmerdock-photo-v2 under `header`.
  std::string header;
  base::Bytes ciphertextV2;
};

const Photo& photo() {
  static const Photo sealed = [] {
    Photo p;
    base::Bytes plain(kPhotoSize);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 31);
    p.ciphertext = *crypto::Encrypt(p.secret, p.nonce, plain);
    const std::string json =
        R"({"deviceName":"Anna's Pixel 8","filename":"PXL_20260301_100000123.jpg",)"
        R"("timestamp":"2026-03-01T10:00:00.123+01:00","nonce":"paWlpaWlpaWlpaWl",)"
        R"("originalSize":8388608,"compressed":false})";
    const auto n = static_cast<std::uint32_t>(json.size());
    p.header = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    p.header += json;
    p.ciphertextV2 =
        *crypto::Encrypt(p.secret, p.nonce, plain, {crypto::Sealing::kV2, base::asBytes(p.header)});
    p.key =
        *crypto::detail::hkdfSha256(p.secret, p.nonce, base::asBytes("glimmerdock-photo-v1"), 32);
    return p;
  }();
  return sealed;
}

// What OpenSSL itself costs: one context, one update over the whole body, the
// tag check, into freshly allocated uninitialised memory.
bool bareEvpDecrypt(const Photo& p) {
  const std::size_t bodySize = p.ciphertext.size() - 16;
  auto out = std::make_unique_for_overwrite<std::uint8_t[]>(bodySize);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int written = 0;
  bool ok =
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, p.key.data(), p.nonce.data()) == 1 &&
      EVP_DecryptUpdate(ctx, out.get(), &written, p.ciphertext.data(),
                        static_cast<int>(bodySize)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                          const_cast<std::uint8_t*>(p.ciphertext.data() + bodySize)) == 1 &&
      EVP_DecryptFinal_ex(ctx, out.get() + written, &written) == 1;
  EVP_CIPHER_CTX_free(ctx);
  benchmark::DoNotOptimize(out.get());
  return ok;
}

bool ourDecrypt(const Photo& p) {
  auto plain = crypto::Decrypt(p.secret, p.nonce, p.ciphertext);
  benchmark::DoNotOptimize(plain);
  return plain.has_value();
}

long threadFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

template <class F>
double secondsOf(F&& run, bool& ok, long* faults = nullptr) {
  const long faultsBefore = threadFaults();
  const auto start = std::chrono::steady_clock::now();
  ok = run() && ok;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (faults != nullptr) *faults += threadFaults() - faultsBefore;
  return seconds;
}

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

void BM_DecryptVsBareEvp(benchmark::State& state) {
  const Photo& p = photo();
  std::vector<double> baseline, decrypt;
  bool ok = true;
  bool baselineFirst = true;
  for (auto _ : state) {
    if (baselineFirst) {
      baseline.push_back(secondsOf([&] { return bareEvpDecrypt(p); }, ok));
      decrypt.push_back(secondsOf([&] { return ourDecrypt(p); }, ok));
    } else {
      decrypt.push_back(secondsOf([&] { return ourDecrypt(p); }, ok));
      baseline.push_back(secondsOf([&] { return bareEvpDecrypt(p); }, ok));
    }
    baselineFirst = !baselineFirst;
  }
  if (!ok) {
    state.SkipWithError("decryption failed");
    return;
  }
  const double baselineSeconds = median(baseline);
  const double decryptSeconds = median(decrypt);
  state.counters["baseline_ms"] = baselineSeconds * 1e3;
  state.counters["decrypt_ms"] = decryptSeconds * 1e3;
  state.counters["decrypt_MiB_per_s"] = kPhotoSize / decryptSeconds / (1024 * 1024);
  state.counters["ratio"] = baselineSeconds / decryptSeconds;
}
BENCHMARK(BM_DecryptVsBareEvp)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_DecryptInPlaceVsBareEvp(benchmark::State& state, crypto::Sealing sealing) {
  const Photo& p = photo();
  const bool v2 = sealing == crypto::Sealing::kV2;
  const base::Bytes& ciphertext = v2 ? p.ciphertextV2 : p.ciphertext;
  const crypto::SealedWith with{sealing, v2 ? base::asBytes(p.header) : base::ByteView{}};
  auto pool = base::BufferPool::make({.kept = 1});
  const auto refill = [&] {
    base::PooledBuffer buffer = pool->take();
    if (!buffer.resize(ciphertext.size())) return buffer;
    std::memcpy(buffer.data(), ciphertext.data(), ciphertext.size());
    return buffer;
  };
  const auto inPlace = [&](base::PooledBuffer& buffer) {
    auto size = crypto::DecryptInPlace(p.secret, p.nonce, buffer.bytes(), with);
    benchmark::DoNotOptimize(buffer.data());
    return size && *size == kPhotoSize;
  };
  std::vector<double> baseline, decrypt;
  long baselineFaults = 0, decryptFaults = 0;
  bool ok = true;
  bool baselineFirst = true;
  for (auto _ : state) {
    base::PooledBuffer buffer = refill();
    const auto runOurs = [&] {
      decrypt.push_back(secondsOf([&] { return inPlace(buffer); }, ok, &decryptFaults));
    };
    const auto runBare = [&] {
      baseline.push_back(secondsOf([&] { return bareEvpDecrypt(p); }, ok, &baselineFaults));
    };
    if (baselineFirst) {
      runBare();
      runOurs();
    } else {
      runOurs();
      runBare();
    }
    baselineFirst = !baselineFirst;
  }
  if (!ok) {
    state.SkipWithError("decryption failed");
    return;
  }
  const double baselineSeconds = median(baseline);
  const double decryptSeconds = median(decrypt);
  const auto calls = static_cast<double>(decrypt.size());
  state.counters["baseline_ms"] = baselineSeconds * 1e3;
  state.counters["decrypt_ms"] = decryptSeconds * 1e3;
  state.counters["decrypt_MiB_per_s"] = kPhotoSize / decryptSeconds / (1024 * 1024);
  state.counters["ratio"] = baselineSeconds / decryptSeconds;
  state.counters["baseline_faults_per_call"] = static_cast<double>(baselineFaults) / calls;
  state.counters["decrypt_faults_per_call"] = static_cast<double>(decryptFaults) / calls;
}
BENCHMARK_CAPTURE(BM_DecryptInPlaceVsBareEvp, v1, crypto::Sealing::kV1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_DecryptInPlaceVsBareEvp, v2_header, crypto::Sealing::kV2)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
