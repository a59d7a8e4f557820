// The progress upgrade-now shows on a terminal, drawn on a stream with a clock of the test's
// own: exact bytes, redraws in place, lines that stay, and nothing at all off a terminal.
#include "cli/progress.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace zarn::cli {
namespace {

using namespace std::chrono_literals;
using Stage = update::HealthStep::Stage;

// A line drawn over the one before it: a carriage return, the line, and blanks over whatever
// of the earlier line would show behind it.
std::string Over(const std::string& line, const std::string& before = "") {
  std::string out = "\r" + line;
  if (before.size() > line.size()) out.append(before.size() - line.size(), ' ');
  return out;
}

class ProgressTest : public ::testing::Test {
 protected:
  static update::HealthStep Step(Stage stage, const char* name, std::size_t index,
                                 std::chrono::milliseconds waited, std::string error = {}) {
    return {stage, name, index, 2, waited, 180s, std::move(error)};
  }
  // A run: a download of 3 MiB in pieces of 512 KiB every 50 ms, ended two seconds after it
  // began; then two instances, the first back after 2.4 s, the second never.
  void feed(UpgradeProgress& p) {
    p.downloadStarted("0.6.0", 3 << 20);
    for (std::size_t i = 1; i <= 6; ++i) {
      now_ += 50ms;
      p.downloaded(i << 19);
    }
    now_ += 1700ms;
    p.downloadEnded(true);
    p.health(Step(Stage::kRestarting, "gpu0", 1, 0ms));
    for (int ms : {0, 200, 400, 1000, 1200, 2400}) {
      p.health(Step(Stage::kWaiting, "gpu0", 1, std::chrono::milliseconds(ms)));
    }
    p.health(Step(Stage::kHealthy, "gpu0", 1, 2400ms));
    p.health(Step(Stage::kRestarting, "gpu1", 2, 0ms));
    p.health(Step(Stage::kWaiting, "gpu1", 2, 0ms));
    p.health(Step(Stage::kFailed, "gpu1", 2, 180000ms, "gpu1 did not heartbeat"));
  }
  UpgradeProgress::Clock clock() {
    return [this] { return now_; };
  }

  std::ostringstream out_;
  std::chrono::steady_clock::time_point now_{std::chrono::seconds(1000)};
};

TEST_F(ProgressTest, NothingOffATerminal) {
  {
    UpgradeProgress p(out_, false, 0, clock());
    feed(p);
    p.downloadStarted("0.7.0", 10);
    p.downloaded(5);
    p.clear();
    p.downloadEnded(false);
  }
  EXPECT_EQ(out_.str(), "");
}

TEST_F(ProgressTest, RedrawsInPlaceAndKeepsTheEndOfEachStep) {
  {
    UpgradeProgress p(out_, true, 0, clock());
    feed(p);
  }
  // Pieces that come within 100 ms of the last drawing are not drawn, but the last one is.
  const std::string d0 = "downloading 0.6.0: 0 B of 3.0 MiB";
  const std::string d1 = "downloading 0.6.0: 1.0 MiB of 3.0 MiB (33%), 10.0 MiB/s";
  const std::string d2 = "downloading 0.6.0: 2.0 MiB of 3.0 MiB (66%), 10.0 MiB/s";
  const std::string d3 = "downloading 0.6.0: 3.0 MiB of 3.0 MiB (100%), 10.0 MiB/s";
  const std::string done = "downloaded 0.6.0: 3.0 MiB in 2.0 s, 1.5 MiB/s";
  const std::string r0 = "restarting gpu0 (1 of 2)";
  // Redrawn when the whole seconds change, not at every probe.
  const std::string w0 = "waiting for gpu0 to heartbeat (1 of 2): 0 s of 180 s";
  const std::string w1 = "waiting for gpu0 to heartbeat (1 of 2): 1 s of 180 s";
  const std::string w2 = "waiting for gpu0 to heartbeat (1 of 2): 2 s of 180 s";
  const std::string back = "gpu0 came back after 2.4 s (1 of 2)";
  const std::string r1 = "restarting gpu1 (2 of 2)";
  const std::string v0 = "waiting for gpu1 to heartbeat (2 of 2): 0 s of 180 s";
  const std::string failed =
      "gpu1 did not come back after 180.0 s (2 of 2): gpu1 did not heartbeat";
  EXPECT_EQ(out_.str(), Over(d0) + Over(d1, d0) + Over(d2, d1) + Over(d3, d2) + Over(done, d3) +
                            "\n" + Over(r0) + Over(w0, r0) + Over(w1, w0) + Over(w2, w1) +
                            Over(back, w2) + "\n" + Over(r1) + Over(v0, r1) + Over(failed, v0) +
                            "\n");
}

TEST_F(ProgressTest, ClearingTakesTheChangingLineAway) {
  UpgradeProgress p(out_, true, 0, clock());
  p.clear();
  EXPECT_EQ(out_.str(), "") << "nothing on screen, nothing to clear";
  p.health(Step(Stage::kRestarting, "gpu0", 1, 0ms));
  p.clear();
  p.clear();
  EXPECT_EQ(out_.str(), "\rrestarting gpu0 (1 of 2)\r                        \r");
  // A failed download leaves no line behind.
  out_.str("");
  p.downloadStarted("0.6.0", 100);
  p.downloadEnded(false);
  EXPECT_EQ(out_.str(), "\rdownloading 0.6.0: 0 B of 100 B\r                               \r");
  // And the end of the command clears what is left.
  out_.str("");
  {
    UpgradeProgress q(out_, true, 0, clock());
    q.health(Step(Stage::kRestarting, "gpu1", 2, 0ms));
  }
  EXPECT_EQ(out_.str(), "\rrestarting gpu1 (2 of 2)\r                        \r");
}

TEST_F(ProgressTest, LinesFitTheTerminalAndShowNoControlCharacters) {
  UpgradeProgress p(out_, true, 20, clock());
  p.health(Step(Stage::kRestarting, "gpu0", 1, 0ms));
  p.health(Step(Stage::kFailed, "gpu0", 1, 1000ms, "bad\x1b[2Jthing"));
  EXPECT_EQ(out_.str(),
            "\rrestarting gpu0 (1 \r"
            "gpu0 did not come b\n");
  out_.str("");
  UpgradeProgress wide(out_, true, 200, clock());
  wide.health(Step(Stage::kFailed, "gpu0", 1, 1000ms, "bad\x1b[2Jthing"));
  EXPECT_EQ(out_.str(), "\rgpu0 did not come back after 1.0 s (1 of 2): bad\\x1b[2Jthing\n");
}

}  // namespace
}  // namespace zarn::cli
