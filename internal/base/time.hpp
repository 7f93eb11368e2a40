#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace base {

// A point in time together with the zone offset it was made or read in, so a
// time read from the state file is written back exactly as it came.
// The default value is the zero time, 0001-01-01T00:00:00Z.
struct Time {
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

  std::int64_t unixSeconds = kZeroUnixSeconds;  // seconds since 1970-01-01T00:00:00Z
  std::int32_t nanos = 0;                       // 0 to 999'999'999
  std::int32_t offsetSeconds = 0;               // east of UTC

  // The current time in the system's local time zone.
  static Time now();

  bool isZero() const { return unixSeconds == kZeroUnixSeconds && nanos == 0; }
  friend bool operator==(const Time&, const Time&) = default;
};

// RFC 3339 with up to nine fraction digits, trailing zeros dropped, no fraction
// at a whole second, and the time's own offset ("Z" when it is zero).
std::string formatRfc3339(const Time& time);
Result<Time> parseRfc3339(std::string_view text);

// "2026/12/16 12:10:29": the local date and time that begins every log line.
std::string formatLogStamp(const Time& time);

}  // namespace base
