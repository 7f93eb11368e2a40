#pragma once

#include <chrono>
#include <cstddef>

namespace relay {

// What the command line sets for every WebSocket connection.
struct Limits {
  std::size_t maxMessageBytes = 0;  // for senders
  std::size_t maxBacklogBytes = 0;  // outgoing bytes waiting on one connection
  std::chrono::milliseconds registerTimeout{10'000};
  std::chrono::milliseconds keepAliveIdle{30'000};
  std::chrono::milliseconds keepAliveTimeout{15'000};
  // What one sender may hold of frames on their way: a larger frame takes
  // its turn at the receiver once this much of it is here.
  std::size_t senderShare = std::size_t{4} << 20;
};

// A frame that has its turn at the receiver may keep it waiting for its
// sender this long; then the receiver's message is ended and the sender
// closed.
constexpr auto kStallLimit = std::chrono::seconds(10);

}  // namespace relay
