#include "base/time.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace zarn::base {
namespace {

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

}  // namespace

std::int64_t NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string FormatRFC3339Local(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return FormatTm(tm, tm.tm_gmtoff);
}

std::string FormatRFC3339UTC(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return FormatTm(tm, 0);
}

std::string UTCDayKey(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday);
  return {buf, static_cast<std::size_t>(n)};
}

}  // namespace zarn::base
