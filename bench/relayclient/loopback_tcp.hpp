#pragma once

#include <cstddef>

#include "internal/base/bytes.hpp"
#include "internal/base/error.hpp"

namespace benchrelay {

// The baseline for moving messages between processes: `count` copies of
// `message`, each after its 4-byte big-endian length, over one loopback TCP
// connection with bare POSIX calls, from this thread to a reader thread that
// reads each message into a fresh buffer of its length and drops it. Gives
// the seconds from the first write until the reader holds the last message
// whole; setting up the connection is not timed.
base::Result<double> loopbackTcpSeconds(base::ByteView message, std::size_t count);

}  // namespace benchrelay
