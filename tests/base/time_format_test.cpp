/*
 * These tests pin RFC 3339 formatting and parsing against each other, then the offset taken from
 * the system zone. Fixed times are written and read back, and accepted spellings are reduced to
 * one form.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "internal/base/time.hpp"

namespace {

TEST(Rfc3339, FormatsFractionAndOffset) {
  const struct {
    // The fields are seconds since 1970 in UTC, nanoseconds and the offset in seconds. The offset
    // moves only the written clock: 1700000000 is 22:13:20 UTC, and with 7200 it reads 00:13:20 on
    // the next day.
    base::Time time;
    std::string text;
  } cases[] = {
      {base::Time{}, "0001-01-01T00:00:00Z"},
      {base::Time{0, 0, 0}, "1970-01-01T00:00:00Z"},
      {base::Time{1700000000, 120'000'000, 0}, "2023-11-14T22:13:20.12Z"},
      {base::Time{1700000000, 1, 7200}, "2023-11-15T00:13:20.000000001+02:00"},
      {base::Time{1700000000, 999'999'999, -(5 * 3600 + 30 * 60)},
       "2023-11-14T16:43:20.999999999-05:30"},
      {base::Time{951782400, 0, 0}, "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::formatRfc3339(c.time), c.text);
    auto parsed = base::parseRfc3339(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.time) << c.text;
  }
}

TEST(Rfc3339, KeepsTheTimesOwnOffsetAndDropsTrailingZeros) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"2024-06-01T10:00:00.500+09:00", "2024-06-01T10:00:00.5+09:00"},
      {"2024-06-01T10:00:00.000Z", "2024-06-01T10:00:00Z"},
      {"2024-06-01T10:00:00+00:00", "2024-06-01T10:00:00Z"},
  };
  for (const auto& c : cases) {
    auto parsed = base::parseRfc3339(c.in);
    ASSERT_TRUE(parsed) << c.in;
    EXPECT_EQ(base::formatRfc3339(*parsed), c.out);
  }
}

TEST(Rfc3339, RejectsWhatIsNotRfc3339) {
  for (const char* text :
       {"", "2024-06-01", "2024-06-01 10:00:00Z", "2024-06-01T10:00:00", "2024-13-01T10:00:00Z",
        "2023-02-29T10:00:00Z", "2024-06-01T24:00:00Z", "2024-06-01T10:00:00.Z",
        "2024-06-01T10:00:00.1234567891Z", "2024-06-01T10:00:00+0200", "2024-06-01T10:00:00Zx",
        "x024-06-01T10:00:00Z"}) {
    EXPECT_FALSE(base::parseRfc3339(text)) << text;
  }
}

TEST(LocalTime, NowCarriesTheSystemZoneOffset) {
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  // The zone must be set and tzset called before this, or the offset would be that of the machine.
  const base::Time now = base::Time::now();
  EXPECT_EQ(now.offsetSeconds, 5 * 3600 + 30 * 60);
  EXPECT_TRUE(base::formatRfc3339(now).ends_with("+05:30"));
  // 22:13:20 UTC plus 19800 seconds is 03:43:20 on the next day; the nanoseconds are not written.
  EXPECT_EQ(base::formatLogStamp(base::Time{1700000000, 5, 19800}), "2023/11/15 03:43:20");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
