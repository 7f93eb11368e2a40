/*
 * Builds a text message by copying the caller's characters into a new shared block, one byte long
 * at the least.
 */
#include "tools/relay/message.hpp"

#include <algorithm>
#include <cstring>

namespace relay {

Message Message::text(Budget& budget, std::string_view text) {
  auto bytes = std::make_shared<Held>(budget, std::max<std::size_t>(text.size(), 1), false);
  if (!text.empty()) std::memcpy(bytes->data(), text.data(), text.size());
  bytes->grew(text.size());
  return Message{false, std::move(bytes)};
}

}  // namespace relay
