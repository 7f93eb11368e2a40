#pragma once

#include <string>

#include "internal/base/bytes.hpp"
#include "internal/base/error.hpp"

// The steps every durable file write takes: the state file's and the
// pictures'. Errors name the operation and the path.
namespace base {

// Writes all of `data` to `fd`, going on after short writes and interrupts.
Status writeAll(int fd, ByteView data, const std::string& path);

// Flushes `fd` (a file, or a folder after a rename in it) to the disk:
// "sync PATH: ..." on failure. fsync alone leaves the data in the drive's
// cache on macOS, so there F_FULLFSYNC comes first.
Status flushToDisk(int fd, const std::string& path);

// Flushes a folder's entries, so that a file created, renamed or removed in
// it survives a power cut.
Status syncFolder(const std::string& folder);

}  // namespace base
