// What upgrade-now shows an operator at a terminal while it works: the download (bytes received,
// rate) and each instance's restart and health wait. The line that changes is redrawn in place
// with a carriage return; each step ends with one line that stays. On a stream that is not a
// terminal nothing at all is written, so logs and pipes see the command's own lines only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "update/install.hpp"

namespace zarn::cli {

class UpgradeProgress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // terminal false: every call does nothing. width: the terminal's columns (0: 80); longer
  // lines are cut so that a carriage return always reaches their start. clock: the steady
  // clock when empty.
  UpgradeProgress(std::ostream& to, bool terminal, std::size_t width = 0, Clock clock = {});
  ~UpgradeProgress() { clear(); }
  UpgradeProgress(const UpgradeProgress&) = delete;
  UpgradeProgress& operator=(const UpgradeProgress&) = delete;

  void downloadStarted(const std::string& version, std::int64_t size);
  void downloaded(std::size_t bytes);
  void downloadEnded(bool ok);
  void health(const update::HealthStep& step);
  // Takes the changing line off the screen; whatever is printed next starts on a clean line.
  void clear();

 private:
  // Shows line in place of the changing one; `keep` ends it with a line feed so that it stays.
  void draw(const std::string& line, bool keep);
  std::chrono::steady_clock::time_point now() const;

  std::ostream* to_;
  bool on_;
  std::size_t width_;
  Clock clock_;
  std::string shown_;  // the changing line on screen, empty for none
  std::chrono::steady_clock::time_point started_{}, drawn_{};
  std::string version_;
  std::int64_t size_ = 0;
  std::size_t bytes_ = 0;
};

// The columns of the terminal on standard error; 0 when it does not say.
std::size_t StderrColumns();

}  // namespace zarn::cli
