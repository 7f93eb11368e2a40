#pragma once

// The relay's own counts, read from its /metrics page, which it serves to
// clients on loopback.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace benchapp {

class RelayMetrics {
 public:
  // `relayURL` as the relay printed it: ws://127.0.0.1:PORT/ws.
  static base::Result<RelayMetrics> forRelay(std::string_view relayURL);

  // The value of `series` (its name with any labels, as the page writes it:
  // `glimmerdock_relay_connections{role="sender"}`).
  base::Result<std::int64_t> value(std::string_view series) const;

 private:
  explicit RelayMetrics(std::uint16_t port) : port_(port) {}
  base::Result<std::string> page() const;

  std::uint16_t port_;
};

}  // namespace benchapp
