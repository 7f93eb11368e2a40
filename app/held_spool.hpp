#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/buffer_pool.hpp"
#include "internal/base/bytes.hpp"
#include "internal/base/error.hpp"
#include "internal/base/mutex.hpp"
#include "internal/photoframe/photoframe.hpp"

namespace app {

// The folder of photos waiting for review, inside the data folder.
inline constexpr std::string_view kHeldFolderName = "waiting-photos";

// The bounds of the photos waiting for review, counted in their files.
inline constexpr std::size_t kMaxHeldPhotos = 1000;
inline constexpr std::uint64_t kMaxHeldBytes = std::uint64_t{8} << 30;
// A photo is held only if the disk keeps this much free beside it.
inline constexpr std::uint64_t kMinFreeDiskBytes = std::uint64_t{1} << 30;

struct HeldLimits {
  std::size_t maxPhotos = kMaxHeldPhotos;
  std::uint64_t maxBytes = kMaxHeldBytes;
  std::uint64_t minFreeBytes = kMinFreeDiskBytes;
};

// A photo frame kept on disk while its photo waits for the user: its arrival
// order, its pending ID and the paired device whose secret opened it, all in
// its file's name ("<order>-<id>-<device ID in hex>.frame"), and its header,
// read from the frame's first bytes. The photo itself stays sealed in the
// file.
struct HeldFrame {
  std::uint64_t Order = 0;
  std::string ID{};
  std::string DeviceID{};
  photoframe::Header Header{};
  std::uint64_t FileSize = 0;
  std::int64_t PhotoSize = 0;  // the decrypted photo's length
};

// The frames of the photos that wait for review, each exactly as it arrived,
// one file (0600) per frame in a folder (0700) of their own, so that the
// queue outlives the process without a decrypted byte reaching the disk.
// A frame counts as held only once its file and the folder are flushed.
// Owns the count and size of the files, under its own lock, which is never
// held across file I/O.
class HeldSpool {
 public:
  // Opens the folder, making it when missing and leaving only its owner
  // access, and reads the names and headers of the frames in it. Files that
  // do not read as held frames, and the temporary files of writes a crash
  // cut short, are removed.
  static base::Result<std::unique_ptr<HeldSpool>> open(const std::string& folder);
  HeldSpool(const HeldSpool&) = delete;
  HeldSpool& operator=(const HeldSpool&) = delete;

  const std::string& folder() const { return folder_; }
  // What open found, in arrival order.
  const std::vector<HeldFrame>& found() const { return found_; }

  // Writes `frame`, whose header is `header` and whose photo is
  // `photoSize` bytes once decrypted, as the next held frame under a fresh
  // pending ID, and flushes it and the folder. Fails without writing when the
  // frame would go beyond `limits`, and when the write or a flush fails.
  base::Result<HeldFrame> add(const std::string& deviceId, const photoframe::Header& header,
                              std::int64_t photoSize, base::ByteView frame,
                              const HeldLimits& limits);
  // The frame's bytes, read back in full.
  base::Result<base::PooledBuffer> read(const HeldFrame& frame) const;
  // Removes the frame's file and flushes the folder; a file already gone is
  // no error.
  base::Status remove(const HeldFrame& frame);

 private:
  explicit HeldSpool(std::string folder) : folder_(std::move(folder)) {}
  std::string pathOf(const HeldFrame& frame) const;

  const std::string folder_;
  std::vector<HeldFrame> found_;

  base::Mutex mu;
  std::uint64_t nextOrder GUARDED_BY(mu) = 0;
  std::size_t photos GUARDED_BY(mu) = 0;  // files held, and those being written
  std::uint64_t bytes GUARDED_BY(mu) = 0;
};

}  // namespace app
