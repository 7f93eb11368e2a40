#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "internal/base/bytes.hpp"
#include "tools/relay/budget.hpp"

namespace relay {

// One whole WebSocket message. Its bytes are shared, so one message can wait
// in several connections' queues without being copied.
struct Message {
  bool binary = false;
  std::shared_ptr<const Held> bytes;

  // A message the relay writes itself.
  static Message text(Budget& budget, std::string_view text);
  std::size_t size() const { return bytes ? bytes->size() : 0; }
  base::ByteView data() const { return {bytes->data(), bytes->size()}; }
  std::string_view asText() const { return base::asText(data()); }
};

}  // namespace relay
