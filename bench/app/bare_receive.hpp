#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "bench/app/sealed_photo.hpp"
#include "internal/base/error.hpp"

namespace benchapp {

// The least any receiver of sealed photos must do, as the baseline of the
// pipeline: for each photo derive its key (HKDF-SHA256 of the secret and
// nonce, as the app does), open the ciphertext with bare EVP AES-256-GCM calls
// into uninitialised memory, check the tag, then write the bytes to a new file
// in `folder` and fsync it. No frame parsing, no rename, no history, no
// notification, no network. Gives what `count` photos took; the files are
// removed afterwards, outside the timing, and the removal synced.
struct BareRun {
  double seconds = 0;     // wall-clock time
  double cpuSeconds = 0;  // this thread's CPU time
  std::int64_t pageFaults = 0;
};
base::Result<BareRun> bareReceive(const SealedPhoto& photo, const std::filesystem::path& folder,
                                  std::size_t count);

}  // namespace benchapp
