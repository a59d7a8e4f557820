// Reading RFC 3339 times.
#include "base/time.hpp"

#include <gtest/gtest.h>

namespace zarn::base {
namespace {

// Returns 0 on a failed parse so the caller's EXPECT_EQ still runs. The EXPECT_TRUE above has
// already recorded the failure and names the text.
std::int64_t Nanos(std::string_view text) {
  const auto t = ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t ? std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count()
           : 0;
}

TEST(ParseRFC3339, ReadsZonesAndFractions) {
  EXPECT_EQ(Nanos("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(Nanos("2025-01-02T03:04:05Z"), 1735787045LL * 1000000000);
  // +08:00 means local time runs 8 hours ahead of UTC, so 11:04:05 minus 8 h is 03:04:05 UTC, the
  // same instant as the line above.
  EXPECT_EQ(Nanos("2025-01-02T11:04:05+08:00"), 1735787045LL * 1000000000);
  // -04:30 runs behind UTC: 22:34:05 on Jan 1 plus 4:30 is 03:04:05 on Jan 2.
  EXPECT_EQ(Nanos("2025-01-01T22:34:05-04:30"), 1735787045LL * 1000000000);
  EXPECT_EQ(Nanos("2025-01-02T03:04:05.25Z"), 1735787045LL * 1000000000 + 250000000);
  // Digits past the ninth are dropped, not rounded: .1234567891 gives 123456789 ns.
  EXPECT_EQ(Nanos("2025-01-02T03:04:05.1234567891Z"), 1735787045LL * 1000000000 + 123456789);
  EXPECT_EQ(Nanos("2024-02-29T00:00:00Z"), 1709164800LL * 1000000000);
  // Instants before the epoch give negative counts.
  EXPECT_EQ(Nanos("1969-12-31T23:59:59Z"), -1000000000LL);
  // The formatter's output reads back.
  EXPECT_EQ(Nanos(FormatRFC3339UTC(1735787045)), 1735787045LL * 1000000000);
}

TEST(ParseRFC3339, RefusesAnythingElse) {
  // T and Z must be upper case, the offset needs its colon and an hour below 24, and nothing may
  // follow the zone. Fields must be two digits, Feb 29 is refused in 2025, and the years 9999 and
  // 1600 are refused.
  for (const char* bad : {"",
                          "2025-01-02",
                          "2025-01-02 03:04:05Z",
                          "2025-01-02t03:04:05Z",
                          "2025-01-02T03:04:05z",
                          "2025-01-02T03:04:05",
                          "2025-13-02T03:04:05Z",
                          "2025-02-29T03:04:05Z",
                          "2025-01-32T03:04:05Z",
                          "2025-01-02T24:00:00Z",
                          "2025-01-02T03:60:05Z",
                          "2025-01-02T03:04:60Z",
                          "2025-01-02T03:04:05.Z",
                          "2025-01-02T03:04:05+0800",
                          "2025-01-02T03:04:05+24:00",
                          "2025-01-02T03:04:05Zx",
                          "+2025-01-02T03:04:05Z",
                          "9999-01-01T00:00:00Z",
                          "1600-01-01T00:00:00Z",
                          "2025-1-02T03:04:05Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace zarn::base
