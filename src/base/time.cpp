/*
 * Parses and formats RFC 3339 timestamps and reads the system clock. ParseRFC3339 checks the fixed
 * 19-character date and time with Digits and DaysInMonth, then reads an optional fraction and a
 * zone. DaysFromCivil turns the fields into seconds since the epoch, and the result is built into
 * a time_point. The formatters fill a std::tm with localtime_r or gmtime_r and pass it to
 * FormatTm, which adds "Z" or a signed offset.
 */
#include "base/time.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace zarn::base {
namespace {

// Offsets are written as hours and minutes, and leftover seconds are dropped: -19800 gives 5 hours
// and 330 % 60 = 30 minutes, so "-05:30".
std::string FormatTm(const std::tm& tm, long offsetSeconds) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  if (offsetSeconds == 0) {
    out.push_back('Z');
    return out;
  }
  const char sign = offsetSeconds < 0 ? '-' : '+';
  const long abs = std::labs(offsetSeconds);
  n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, abs / 3600, (abs / 60) % 60);
  out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Reads exactly n ASCII digits at s[pos].
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // The bound is checked before any byte is read, so a text that is too short fails instead of
  // being read past its end.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(int y, int m, int d) {
  // Years are counted from March so that the leap day falls at the end of the year, and eras are
  // 400-year cycles of 146097 days. For 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080,
  // and 4*146097+135080-719468 = 0.
  y -= m <= 2 ? 1 : 0;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 1900 is not a leap year, 2000 is.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // Digits(s, 0, 4, ...) checks its own bounds, and the size test that follows guards the direct
  // reads of s[4], s[7] and so on. It must stay ahead of them.
  if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  // The day is checked against the month's real length, so 2023-02-29 fails. A seconds value of 60
  // also fails.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    // The first fractional digit is worth 100000000 ns, so ".5" gives 500000000. After nine digits
    // the scale reaches 0, so later digits are read but add nothing.
    std::int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;  // digits past nanoseconds add nothing
      scale /= 10;
      ++pos;
    }
    // A dot with no digits after it is rejected.
    if (pos == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // Digits guards the hour digits. The pos + 3 test guards the read of s[pos + 3]. Digits then
    // guards the minute digits.
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // "+08:00" gives 28800, which is subtracted below so that local wall time becomes UTC.
    offset = (s[pos] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Any character after the zone rejects the whole text.
  if (pos != s.size()) return std::nullopt;
  const std::int64_t secs =
      DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  using namespace std::chrono;
  // The clock counts nanoseconds in 64 bits: about the years 1678 to 2262.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
  // The range is symmetric. The margin of one second leaves room for adding the fraction, which is
  // below one second, without overflow.
  if (secs > kLimit || secs < -kLimit) return std::nullopt;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(secs)) +
                                  duration_cast<system_clock::duration>(nanoseconds(nanos)));
}

std::int64_t NowMillis() {
  using namespace std::chrono;
  // duration_cast truncates toward zero.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string FormatRFC3339Local(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_gmtoff is the zone's offset in seconds east of UTC, so a zero-offset zone prints "Z".
  return FormatTm(tm, tm.tm_gmtoff);
}

std::string FormatRFC3339UTC(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return FormatTm(tm, 0);
}

// The day is taken in UTC, so the key does not depend on the machine's zone.
std::string UTCDayKey(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday);
  return {buf, static_cast<std::size_t>(n)};
}

}  // namespace zarn::base
