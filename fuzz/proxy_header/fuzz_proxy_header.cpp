// Feeds arbitrary bytes to the relay's reader of PROXY headers, as a trusted
// proxy's first bytes. It may not crash, and what it says must hold: a whole
// header fits in the bytes and the size limit, a start of one asks for more
// than there is, and the bytes cut to a whole header's length read the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tools/relay/proxy_header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const relay::ProxyHeader header = relay::parseProxyHeader(bytes);
  switch (header.status) {
    case relay::ProxyHeaderStatus::kComplete: {
      if (header.length == 0 || header.length > size || header.length > relay::kProxyHeaderMax) {
        std::abort();
      }
      const relay::ProxyHeader alone = relay::parseProxyHeader(bytes.first(header.length));
      if (alone.status != header.status || alone.length != header.length ||
          alone.client.has_value() != header.client.has_value()) {
        std::abort();
      }
      if (header.client && (alone.client->address != header.client->address ||
                            alone.client->port != header.client->port)) {
        std::abort();
      }
      break;
    }
    case relay::ProxyHeaderStatus::kNeedMore:
      if (header.length <= size || header.length > relay::kProxyHeaderMax) std::abort();
      break;
    case relay::ProxyHeaderStatus::kInvalid:
      if (header.problem.empty()) std::abort();
      break;
    case relay::ProxyHeaderStatus::kAbsent:
      break;
  }
  return 0;
}
