// Clock readings and the time formats used in files and logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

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

// Reads "YYYY-MM-DDTHH:MM:SS", an optional fraction of a second, then "Z" or "+HH:MM"/"-HH:MM"
// (upper-case T and Z, every field in range). Anything else gives nothing, and so does a time
// the system clock cannot hold (before 1678 or after 2262).
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

}  // namespace zarn::base
