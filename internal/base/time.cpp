/*
 * Converts between calendar text and Unix seconds with a zone offset, doing the calendar
 * arithmetic in integers. The formatters add the offset and split the local seconds with
 * civilFromSeconds; parseRfc3339 goes the other way through daysFromCivil and subtracts the
 * offset. Both conversions count years from 1 March, in eras of 400 years. Only Time::now asks the
 * system for its zone.
 */
#include "internal/base/time.hpp"

#include <cstdio>
#include <ctime>

namespace base {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February belong to the year before, so a leap day comes last in its year and
  // shifts no later month.
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is lowered first: year -1 gives era -1 and
  // year 399 within it.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days before the month, counted from March: 0 for March, 31 for April, 61 for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days. For 1970-01-01, era 4 and day 135080 add up to 719468, so the result
  // is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil civilFromSeconds(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // The remainder takes the dividend's sign: second -1 becomes day -1 with 86399 left, 23:59:59 of
  // the day before.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  // Taking out the leap days first keeps a leap year's last day in its year: day 1460 becomes
  // 1459, and 1459 / 365 is year 3, not 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Undoes the month formula in daysFromCivil: day 31 gives 157 / 153 = 1, which is April.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  return {y,
          m,
          d,
          static_cast<unsigned>(rest / 3600),
          static_cast<unsigned>(rest / 60 % 60),
          static_cast<unsigned>(rest % 60)};
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Needs `m` from 1 to 12, as it indexes the table; parseRfc3339 tests the month first.
unsigned daysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `width` decimal digits at `pos`.
bool readDigits(std::string_view text, std::size_t pos, std::size_t width, unsigned& out) {
  if (pos + width > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

std::unexpected<Error> badTime(std::string_view text) {
  return fail("parsing time \"" + std::string(text) + "\": not an RFC 3339 time");
}

}  // namespace

Time Time::now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::tm local{};
  const std::time_t seconds = ts.tv_sec;
  ::localtime_r(&seconds, &local);
  return Time{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int32_t>(ts.tv_nsec),
              static_cast<std::int32_t>(local.tm_gmtoff)};
}

std::string formatRfc3339(const Time& time) {
  const Civil c = civilFromSeconds(time.unixSeconds + time.offsetSeconds);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02u:%02u:%02u",
                static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
  std::string out = buffer;
  // A nonzero value has a nonzero digit where the trimming stops: 500000000 becomes ".500000000",
  // then ".5".
  if (time.nanos != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09d", time.nanos);
    std::string digits = fraction;
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  if (time.offsetSeconds == 0) {
    out += 'Z';
  } else {
    const int offset = time.offsetSeconds < 0 ? -time.offsetSeconds : time.offsetSeconds;
    std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", time.offsetSeconds < 0 ? '-' : '+',
                  offset / 3600, offset / 60 % 60);
    out += buffer;
  }
  return out;
}

Result<Time> parseRfc3339(std::string_view text) {
  unsigned year, month, day, hour, minute, second;
  // The size test comes before the fixed indexes and also keeps text[19], read further down,
  // within the text.
  if (!readDigits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' ||
      !readDigits(text, 5, 2, month) || text[7] != '-' || !readDigits(text, 8, 2, day) ||
      text[10] != 'T' || !readDigits(text, 11, 2, hour) || text[13] != ':' ||
      !readDigits(text, 14, 2, minute) || text[16] != ':' || !readDigits(text, 17, 2, second)) {
    return badTime(text);
  }
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return badTime(text);
  }
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // A tenth digit is refused rather than rounded, which also keeps nanos within 32 bits.
      if (++digits > 9) return badTime(text);
      nanos = nanos * 10 + (text[pos] - '0');
      ++pos;
    }
    if (digits == 0) return badTime(text);
    // Scales to nanoseconds: ".25" reads as 25 with two digits, and seven more tens make
    // 250000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  std::int32_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    unsigned offsetHours, offsetMinutes;
    if (!readDigits(text, pos + 1, 2, offsetHours) || pos + 3 >= text.size() ||
        text[pos + 3] != ':' || !readDigits(text, pos + 4, 2, offsetMinutes) || offsetHours > 23 ||
        offsetMinutes > 59) {
      return badTime(text);
    }
    offset = static_cast<std::int32_t>(offsetHours * 3600 + offsetMinutes * 60);
    if (text[pos] == '-') offset = -offset;
    // Sign, two digits, colon, two digits.
    pos += 6;
  } else {
    return badTime(text);
  }
  if (pos != text.size()) return badTime(text);
  const std::int64_t local =
      daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  // 12:00 at +02:00 is 10:00 UTC, so an offset east of UTC is subtracted.
  return Time{local - offset, nanos, offset};
}

std::string formatLogStamp(const Time& time) {
  const Civil c = civilFromSeconds(time.unixSeconds + time.offsetSeconds);
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04lld/%02u/%02u %02u:%02u:%02u",
                static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
  return buffer;
}

}  // namespace base
