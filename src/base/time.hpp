// Clock readings and the time formats used in files and logs.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace zarn::base {

// Milliseconds since the Unix epoch from the system clock.
std::int64_t NowMillis();

// RFC 3339 with seconds in the local zone: "2025-01-02T03:04:05+08:00", or "...Z" when the
// zone offset is zero.
std::string FormatRFC3339Local(std::time_t t);
// RFC 3339 with seconds in UTC: "2025-01-02T03:04:05Z".
std::string FormatRFC3339UTC(std::time_t t);
// UTC day key "YYYY-MM-DD".
std::string UTCDayKey(std::time_t t);

}  // namespace zarn::base
