/*
 * Keeps the frames of photos that wait for review as files in one private folder, so that they
 * survive a restart. A file's name holds its order, ID and device, so open rebuilds the list from
 * names and frame headers without an index. add reserves room in the counters under `mu`, writes
 * the file with the lock released, and gives the room back if the write fails. read and remove
 * find the file again through pathOf, from the same three fields.
 */
#include "app/held_spool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include "internal/base/file_writes.hpp"
#include "internal/base/folders.hpp"
#include "internal/base/log.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/store/files.hpp"

namespace app {
namespace {

constexpr std::string_view kFrameSuffix = ".frame";
constexpr std::string_view kTemporarySuffix = ".tmp";
// Sixteen hex digits hold any 64-bit order, and the fixed width makes names sort in that order.
constexpr std::size_t kOrderDigits = 16;

std::unexpected<base::Error> failed(std::string_view operation, std::string_view path, int errnum) {
  return std::unexpected(base::systemError(operation, path, errnum));
}

// Takes lower-case digits only, as fileName writes them; an empty text is not hex.
bool isHex(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// Turns pairs of digits back into bytes: "6162" gives "ab". An odd length, another character or an
// empty text gives nothing, so a file name without a device is refused.
std::optional<std::string> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0 || !isHex(hex)) return std::nullopt;
  std::string text;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    text.push_back(static_cast<char>(value));
  }
  return text;
}

std::string orderText(std::uint64_t order) {
  char text[kOrderDigits + 1];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(order));
  return text;
}

// Order 26, ID "9f" and device "ab" give "000000000000001a-9f-6162.frame". Hex keeps slashes and
// dashes in a device ID out of the name; the ID goes in as it is and must be hex itself for
// parseName to accept it.
std::string fileName(std::uint64_t order, std::string_view id, std::string_view deviceId) {
  return orderText(order) + "-" + std::string(id) + "-" + base::hexLower(base::asBytes(deviceId)) +
         std::string(kFrameSuffix);
}

// A fresh pending ID; the order keeps IDs apart should the random source
// fail.
std::string newId(std::uint64_t order) {
  auto random = base::randomHex(8);
  return random ? *random : orderText(order);
}

// The order, ID and device of a held frame's file name; none for any other
// name.
std::optional<HeldFrame> parseName(std::string_view name) {
  if (!name.ends_with(kFrameSuffix)) return std::nullopt;
  name.remove_suffix(kFrameSuffix.size());
  const std::size_t first = name.find('-');
  // Without the test, a name that has no dash would make first + 1 wrap to 0 and start the search
  // over.
  const std::size_t second = first == name.npos ? name.npos : name.find('-', first + 1);
  if (second == name.npos) return std::nullopt;
  const std::string_view order = name.substr(0, first);
  const std::string_view id = name.substr(first + 1, second - first - 1);
  auto device = fromHex(name.substr(second + 1));
  // Since both numbers are known to be hex here, from_chars below reads the whole order. A further
  // dash in the name ends up in the device part and fails there.
  if (order.size() != kOrderDigits || !isHex(order) || !isHex(id) || !device) return std::nullopt;
  HeldFrame frame;
  std::from_chars(order.data(), order.data() + order.size(), frame.Order, 16);
  frame.ID = std::string(id);
  frame.DeviceID = std::move(*device);
  return frame;
}

// Fills in the header and sizes of `frame` from its file, `name` in the
// folder `dirFd`; an error says why the file is no held frame.
base::Status readHead(int dirFd, const std::string& path, const char* name, HeldFrame& frame) {
  // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps the open from hanging on a named pipe, which
  // the file type test below then turns away.
  const int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failed("open", path, errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Saved first, because close may change errno.
    const int err = errno;
    ::close(fd);
    return failed("stat", path, err);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return base::fail(path + " is not a regular file");
  }
  // Room for the length field and the largest header, so the photo itself need not be read. A
  // smaller file just gives fewer bytes.
  base::Bytes head(photoframe::kHeaderLengthSize + photoframe::kMaxHeaderBytes);
  ssize_t n = 0;
  do {
    n = ::pread(fd, head.data(), head.size(), 0);
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  if (n < 0) return failed("read", path, err);
  head.resize(static_cast<std::size_t>(n));
  auto header = photoframe::DecodeHeader(head, photoframe::kMaxHeaderBytes);
  if (!header) return std::unexpected(header.error());
  const std::uint64_t sealedAt = photoframe::kHeaderLengthSize + *photoframe::HeaderLength(head);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // Also keeps the subtraction below from wrapping. If the header ended at byte 100 and the tag
  // took 16, a file of 116 bytes would be refused and one of 117 would hold a photo of 1 byte.
  if (size <= sealedAt + crypto::kTagSize) return base::fail(path + ": no photo after the header");
  frame.Header = std::move(*header);
  frame.FileSize = size;
  frame.PhotoSize = static_cast<std::int64_t>(size - sealedAt - crypto::kTagSize);
  return {};
}

}  // namespace

base::Result<std::unique_ptr<HeldSpool>> HeldSpool::open(const std::string& folder) {
  if (auto made = base::makeFolders(folder, 0700); !made) return std::unexpected(made.error());
  // A folder left by someone else, or made under a lax umask, is closed to
  // everyone but its owner before a frame goes into it.
  if (::chmod(folder.c_str(), 0700) != 0) return failed("chmod", folder, errno);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return failed("open", folder, errno);
  std::unique_ptr<HeldSpool> spool(new HeldSpool(folder));
  bool removed = false;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    std::optional<HeldFrame> frame = parseName(name);
    // The name is judged first; a file is opened only if its name parses.
    base::Status usable = frame ? readHead(::dirfd(dir), path, entry->d_name, *frame)
                                : base::fail(path + " is no held frame");
    if (usable) {
      spool->found_.push_back(std::move(*frame));
      continue;
    }
    // What no write of ours leaves is left alone: a folder, a link.
    struct stat info {};
    if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode)) {
      continue;
    }
    // Temporary files are removed without a log line; any other regular file that is not usable is
    // named with its reason.
    if (!name.ends_with(kTemporarySuffix)) {
      base::logLine("glimmerdock: held photos: removing " + name + ": " + usable.error().message);
    }
    if (::unlinkat(::dirfd(dir), entry->d_name, 0) != 0 && errno != ENOENT) {
      base::logLine("glimmerdock: held photos: " +
                    base::systemError("remove", path, errno).message);
    }
    removed = true;
  }
  ::closedir(dir);
  // One flush covers all the removals above.
  if (removed) {
    if (auto synced = base::syncFolder(folder); !synced) return std::unexpected(synced.error());
  }
  // readdir gives names in no set order; sorting puts the frames back in the order they were
  // added.
  std::sort(spool->found_.begin(), spool->found_.end(),
            [](const HeldFrame& a, const HeldFrame& b) { return a.Order < b.Order; });
  {
    // Nobody else has the spool yet; the lock is for the analysis' sake.
    base::MutexLock lock(spool->mu);
    for (const HeldFrame& frame : spool->found_) {
      // New frames continue after the highest order found: with 3 and 7 on disk, the next is at
      // least 8. No limit is applied to what was found, so the counters may start above the limits
      // that add is given.
      spool->nextOrder = std::max(spool->nextOrder, frame.Order + 1);
      ++spool->photos;
      spool->bytes += frame.FileSize;
    }
  }
  return spool;
}

base::Result<HeldFrame> HeldSpool::add(const std::string& deviceId,
                                       const photoframe::Header& header, std::int64_t photoSize,
                                       base::ByteView frame, const HeldLimits& limits) {
  const std::uint64_t size = frame.size();
  struct statvfs disk {};
  if (::statvfs(folder_.c_str(), &disk) != 0) return failed("statvfs", folder_, errno);
  const std::uint64_t free = std::uint64_t{disk.f_bavail} * disk.f_frsize;
  // The first test keeps free - size from wrapping. With 1000 bytes free, a frame of 300 and a
  // minimum of 800, 700 would remain and the frame is refused.
  if (free < size || free - size < limits.minFreeBytes) {
    return base::fail("the disk would keep less than " + std::to_string(limits.minFreeBytes) +
                      " bytes free");
  }
  HeldFrame held{.DeviceID = deviceId, .Header = header, .FileSize = size, .PhotoSize = photoSize};
  {
    base::MutexLock lock(mu);
    if (photos >= limits.maxPhotos) {
      return base::fail(std::to_string(photos) + " photos wait for review already");
    }
    // Compares with the room left, so no sum can overflow; the min makes that room 0 when `bytes`
    // is already above the limit. With a limit of 100 and 70 in use, 30 more fit and 31 do not.
    if (size > limits.maxBytes - std::min(bytes, limits.maxBytes)) {
      return base::fail("the photos waiting for review would take more than " +
                        std::to_string(limits.maxBytes) + " bytes");
    }
    // Taken under the same lock as the checks, so two callers cannot both get the last place.
    held.Order = nextOrder++;
    ++photos;
    bytes += size;
  }
  held.ID = newId(held.Order);
  const std::string path = pathOf(held);
  if (auto written = store::files::replaceDurably(path, base::asText(frame), 0600); !written) {
    // Gives back the room but not the order number; a gap in the orders does no harm.
    base::MutexLock lock(mu);
    --photos;
    bytes -= size;
    return std::unexpected(written.error());
  }
  return held;
}

base::Result<base::PooledBuffer> HeldSpool::read(const HeldFrame& frame) const {
  const std::string path = pathOf(frame);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failed("open", path, errno);
  base::PooledBuffer buffer;
  struct stat info {};
  base::Status result;
  if (::fstat(fd, &info) != 0) {
    result = failed("stat", path, errno);
  } else {
    result = buffer.resize(static_cast<std::size_t>(info.st_size));
  }
  std::size_t done = 0;
  // read may return less than asked, so it goes on until the size from fstat is reached. Failures
  // are kept in `result` rather than returned, so that every path reaches the close below.
  while (result && done < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = failed("read", path, errno);
    } else if (n == 0) {
      // No bytes before the buffer is full means that the file shrank after its size was taken.
      result = base::fail("read " + path + ": the file ended early");
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  if (!result) return std::unexpected(result.error());
  return buffer;
}

base::Status HeldSpool::remove(const HeldFrame& frame) {
  const std::string path = pathOf(frame);
  const bool removed = ::unlink(path.c_str()) == 0;
  // A file that is already gone counts as removed. Any other failure returns with the counters
  // unchanged, as the frame still takes up room.
  if (!removed && errno != ENOENT) return failed("remove", path, errno);
  {
    base::MutexLock lock(mu);
    // Each call that gets here takes one photo off, even if the file was gone, so a frame is to be
    // removed once. The min keeps the unsigned counters from wrapping below zero.
    photos -= std::min<std::size_t>(photos, 1);
    bytes -= std::min(bytes, frame.FileSize);
  }
  // Until the folder is flushed, a power cut may bring the frame back, and
  // with it a photo already decided; start-up then drops it for its final
  // status.
  return removed ? base::syncFolder(folder_) : base::Status{};
}

// Order, ID and DeviceID must stay as add or open set them, or the path no longer leads to the
// file.
std::string HeldSpool::pathOf(const HeldFrame& frame) const {
  return folder_ + "/" + fileName(frame.Order, frame.ID, frame.DeviceID);
}

}  // namespace app
