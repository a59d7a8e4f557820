/*
 * Renders upgrade-now progress on a terminal stream as a single line rewritten in place.
 * downloadStarted sets the version, size and start time that downloaded and downloadEnded read,
 * and health reports each instance's restart and heartbeat wait. Every change goes through draw,
 * which cuts the text to the width, pads over any longer line it replaces, and either leaves the
 * line to be overwritten or ends it with a line feed. clear wipes a line still pending. With on_
 * false every method returns at once.
 */
#include "cli/progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "base/redact.hpp"

namespace zarn::cli {
namespace {

using std::chrono::milliseconds;

constexpr std::size_t kDefaultColumns = 80;
// The download line changes with every piece received; the eye needs no more than this.
constexpr milliseconds kRedrawEvery{100};

std::string Printf(const char* format, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

std::string Bytes(double n) {
  if (n < 1024) return std::to_string(static_cast<long long>(n)) + " B";
  if (n < 1024.0 * 1024) return Printf("%.1f KiB", n / 1024);
  return Printf("%.1f MiB", n / (1024.0 * 1024));
}

std::string Seconds(milliseconds d) {
  return Printf("%.1f s", static_cast<double>(d.count()) / 1000);
}

std::string Of(const update::HealthStep& s) {
  return " (" + std::to_string(s.index) + " of " + std::to_string(s.count) + ")";
}

}  // namespace

UpgradeProgress::UpgradeProgress(std::ostream& to, bool terminal, std::size_t width, Clock clock)
    : to_(&to),
      on_(terminal),
      width_(width == 0 ? kDefaultColumns : width),
      clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point UpgradeProgress::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void UpgradeProgress::downloadStarted(const std::string& version, std::int64_t size) {
  if (!on_) return;
  version_ = base::LogSafe(version);
  size_ = size;
  bytes_ = 0;
  started_ = now();
  draw("downloading " + version_ + ": 0 B of " + Bytes(static_cast<double>(size_)), false);
}

void UpgradeProgress::downloaded(std::size_t bytes) {
  if (!on_) return;
  bytes_ = bytes;
  const auto at = now();
  // Redraws at most once per kRedrawEvery, except for a call whose bytes reach size_, which always
  // draws so that the last count shows.
  if (at - drawn_ < kRedrawEvery && static_cast<std::int64_t>(bytes) < size_) return;
  std::string line = "downloading " + version_ + ": " + Bytes(static_cast<double>(bytes)) + " of " +
                     Bytes(static_cast<double>(size_));
  if (size_ > 0) {
    // Capped at 100 in case more arrives than was announced; 512 of 2048 gives 25%.
    const auto percent =
        std::min<std::int64_t>(100, static_cast<std::int64_t>(bytes) * 100 / size_);
    line += " (" + std::to_string(percent) + "%)";
  }
  const auto took = std::chrono::duration_cast<milliseconds>(at - started_);
  // The rate is bytes per second over the milliseconds since downloadStarted, and it is left out
  // while none have passed: 1048576 bytes after 500 ms shows "2.0 MiB/s".
  if (took.count() > 0) {
    line +=
        ", " + Bytes(static_cast<double>(bytes) * 1000 / static_cast<double>(took.count())) + "/s";
  }
  draw(line, false);
}

void UpgradeProgress::downloadEnded(bool ok) {
  if (!on_) return;
  // A failed download leaves neither a progress line nor a summary line on the screen.
  if (!ok) {
    clear();
    return;
  }
  const auto took = std::chrono::duration_cast<milliseconds>(now() - started_);
  std::string line =
      "downloaded " + version_ + ": " + Bytes(static_cast<double>(bytes_)) + " in " + Seconds(took);
  if (took.count() > 0) {
    line +=
        ", " + Bytes(static_cast<double>(bytes_) * 1000 / static_cast<double>(took.count())) + "/s";
  }
  draw(line, true);
}

void UpgradeProgress::health(const update::HealthStep& s) {
  if (!on_) return;
  using Stage = update::HealthStep::Stage;
  const std::string name = base::LogSafe(s.name);
  switch (s.stage) {
    case Stage::kRestarting:
      draw("restarting " + name + Of(s), false);
      break;
    case Stage::kWaiting: {
      // Whole seconds: the line changes once a second, not with every probe.
      const auto waited = std::chrono::duration_cast<std::chrono::seconds>(s.waited).count();
      const auto limit = std::chrono::duration_cast<std::chrono::seconds>(s.timeout).count();
      draw("waiting for " + name + " to heartbeat" + Of(s) + ": " + std::to_string(waited) +
               " s of " + std::to_string(limit) + " s",
           false);
      break;
    }
    case Stage::kHealthy:
      draw(name + " came back after " + Seconds(s.waited) + Of(s), true);
      break;
    case Stage::kFailed:
      draw(name + " did not come back after " + Seconds(s.waited) + Of(s) + ": " +
               base::LogSafe(s.error),
           true);
      break;
  }
}

void UpgradeProgress::clear() {
  if (!on_ || shown_.empty()) return;
  *to_ << '\r' << std::string(shown_.size(), ' ') << '\r' << std::flush;
  shown_.clear();
}

void UpgradeProgress::draw(const std::string& text, bool keep) {
  // One column short of the width: a line that filled it would wrap, and the next carriage
  // return would reach only its second half.
  const std::string line = text.substr(0, width_ - 1);
  // An unchanged changing line is not written again, so the waiting line, counted in whole
  // seconds, costs one write a second.
  if (!keep && line == shown_) return;
  std::string out = "\r" + line;
  // Spaces cover the rest of a longer line drawn before; 30 characters after 40 adds 10.
  if (line.size() < shown_.size()) out.append(shown_.size() - line.size(), ' ');
  if (keep) out += '\n';
  *to_ << out << std::flush;
  // A kept line already ends with a line feed, so nothing on screen is left to overwrite and the
  // next draw pads nothing.
  shown_ = keep ? std::string() : line;
  drawn_ = now();
}

std::size_t StderrColumns() {
  winsize ws{};
  // A failed ioctl gives 0, for example when standard error is not a terminal, and so does a
  // terminal that reports no width; UpgradeProgress then uses 80 columns.
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

}  // namespace zarn::cli
