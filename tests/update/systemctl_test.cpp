#include "update/systemctl.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "support/temp_dir.hpp"
#include "update_support.hpp"

namespace zarn::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadAll;
using testing::WriteAll;

// A stand-in systemctl, given to Systemctl by its path (never found through PATH, so no test
// can reach the real one). It records each call's arguments (one per line, then
// "--") and answers from files next to it: stdout, stderr, and the exit status in exit-<verb>
// or exit.
constexpr std::string_view kStandIn = R"(#!/bin/sh
dir=$(dirname "$0")
{ for a in "$@"; do printf '%s\n' "$a"; done; printf -- '--\n'; } >> "$dir/calls"
[ -f "$dir/stdout" ] && cat "$dir/stdout"
[ -f "$dir/stderr" ] && cat "$dir/stderr" >&2
code=0
[ -f "$dir/exit" ] && code=$(cat "$dir/exit")
[ -f "$dir/exit-$1" ] && code=$(cat "$dir/exit-$1")
[ "$code" = kill ] && kill -9 $$
exit "$code"
)";

class SystemctlTest : public ::testing::Test {
 protected:
  SystemctlTest() {
    WriteAll(program_, kStandIn);
    ::chmod(program_.c_str(), 0755);
    sys_.Program = program_;
  }

  // Overwrites, so a later answer replaces an earlier one for the rest of the test.
  void answer(const std::string& file, std::string_view content) { WriteAll(bin_ / file, content); }
  // The argument lists of every call so far.
  std::vector<std::vector<std::string>> calls() const {
    // out starts with one open list; each -- line closes it and opens the next, and the last,
    // always empty, is popped. For "a\nb\n--\nc\n--\n" this builds {a,b},{c},{} and returns
    // {{a,b},{c}}. With no calls file ReadAll gives "", so the result is empty.
    std::vector<std::vector<std::string>> out(1);
    const std::string text = ReadAll(bin_ / "calls");
    std::size_t at = 0;
    while (at < text.size()) {
      const auto nl = text.find('\n', at);
      const std::string line = text.substr(at, nl - at);
      at = nl + 1;
      if (line == "--") {
        out.emplace_back();
      } else {
        out.back().push_back(line);
      }
    }
    out.pop_back();
    return out;
  }
  // A name inside an empty temporary directory, so the program does not exist.
  void withoutSystemctl() { sys_.Program = empty_ / "systemctl"; }

  zarn::testing::TempDir bin_, empty_, data_;
  const std::string program_ = bin_ / "systemctl";
  Systemctl sys_{};
};

using Args = std::vector<std::string>;

TEST_F(SystemctlTest, ListUnitsParsesTheListingAndPassesThePatternUnexpanded) {
  // A file the pattern would match if a shell were involved.
  zarn::testing::TempDir cwd;
  WriteAll(cwd / "zarn-agent@evil.service", "");
  const fs::path before = fs::current_path();
  fs::current_path(cwd.path());

  // Accepted lines are a plain one, an indented one and a last line without a newline. Skipped are
  // a line whose first field is a non-ASCII prefix, the template with no instance, a blank line
  // and another unit.
  answer("stdout",
         "zarn-agent@gpu0.service loaded active running ZARN agent gpu0\n"
         "  zarn-agent@x-bob.service   loaded failed failed ZARN agent x-bob\n"
         "\xe2\x97\x8f zarn-agent@bad.service not-found inactive dead zarn-agent@bad.service\n"
         "zarn-agent@.service loaded inactive dead template\n"
         "\n"
         "other.service loaded active running Other\n"
         "zarn-agent@gpu1.service");
  auto names = sys_.ListUnits();
  // Restored before any ASSERT can return early and leave the process in the temporary directory.
  fs::current_path(before);
  ASSERT_TRUE(names) << names.error().text;
  EXPECT_EQ(*names, (Args{"gpu0", "x-bob", "gpu1"}));
  EXPECT_EQ(calls(), (std::vector<Args>{{"list-units", "--type=service", "--all", "--no-legend",
                                         "zarn-agent@*"}}));
}

TEST_F(SystemctlTest, ListUnitsFailsOnlyWhenTheFailedRunSaidNothing) {
  // No stdout or stderr file exists yet, so the run is silent and its exit status becomes the
  // error text.
  answer("exit", "1");
  auto silent = sys_.ListUnits();
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().text, "exit status 1");

  // Output on either stream counts, and the exit status is then ignored.
  answer("stderr", "zarn-agent@gpu0.service loaded active running x\n");
  auto names = sys_.ListUnits();
  ASSERT_TRUE(names) << names.error().text;
  EXPECT_EQ(*names, Args{"gpu0"});

  // Output that is not a listing still counts, giving success with no names.
  answer("stderr", "Failed to connect to bus\n");
  names = sys_.ListUnits();
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
}

TEST_F(SystemctlTest, CommandsAndTheirArguments) {
  EXPECT_TRUE(sys_.Restart("gpu0"));
  EXPECT_TRUE(sys_.Active("gpu0"));
  EXPECT_TRUE(sys_.EnableNow("x-alice"));
  // The free functions take the program path instead of a Systemctl.
  EXPECT_TRUE(EnableNow("x-carol", program_));
  EXPECT_TRUE(sys_.Stop("gpu1"));
  EXPECT_TRUE(StopDisable("gpu2", program_));
  // Stop and StopDisable both issue disable before stop.
  EXPECT_EQ(calls(), (std::vector<Args>{
                         {"restart", "zarn-agent@gpu0.service"},
                         {"is-active", "--quiet", "zarn-agent@gpu0.service"},
                         {"enable", "--now", "zarn-agent@x-alice.service"},
                         {"enable", "--now", "zarn-agent@x-carol.service"},
                         {"disable", "zarn-agent@gpu1.service"},
                         {"stop", "zarn-agent@gpu1.service"},
                         {"disable", "zarn-agent@gpu2.service"},
                         {"stop", "zarn-agent@gpu2.service"},
                     }));
}

TEST_F(SystemctlTest, ExitStatusesDecide) {
  answer("exit-restart", "5");
  answer("exit-is-active", "3");  // inactive, activating, failed, not loaded
  answer("exit-enable", "1");
  auto restart = sys_.Restart("gpu0");
  ASSERT_FALSE(restart);
  EXPECT_EQ(restart.error().text, "exit status 5");
  EXPECT_FALSE(sys_.Active("gpu0"));
  EXPECT_FALSE(sys_.EnableNow("gpu0"));

  // Stop: a failed disable (never enabled) is fine; the stop decides.
  answer("exit-disable", "1");
  EXPECT_TRUE(sys_.Stop("gpu0"));
  answer("exit-stop", "5");
  auto stop = sys_.Stop("gpu0");
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().text, "exit status 5");

  // kill makes the script send itself SIGKILL, so there is no exit status, only the signal.
  answer("exit-restart", "kill");
  restart = sys_.Restart("gpu0");
  ASSERT_FALSE(restart);
  EXPECT_EQ(restart.error().text, "signal: killed");
}

TEST_F(SystemctlTest, MissingSystemctl) {
  withoutSystemctl();
  // True only for a failed Status whose error code is kNotFound.
  const auto notFound = [](const Status& st) { return !st && st.error().Is(ErrorCode::kNotFound); };
  auto names = sys_.ListUnits();
  ASSERT_FALSE(names);
  EXPECT_TRUE(names.error().Is(ErrorCode::kNotFound)) << names.error().text;
  EXPECT_TRUE(notFound(sys_.Restart("gpu0")));
  EXPECT_TRUE(notFound(sys_.EnableNow("gpu0")));
  EXPECT_TRUE(notFound(sys_.Stop("gpu0")));
  // Active returns a plain bool, so a missing program reads as not active.
  EXPECT_FALSE(sys_.Active("gpu0"));
}

// systemctl runs as root: a program name is found in the system directories only, never in
// a directory of the caller's PATH.
TEST_F(SystemctlTest, ANameIsNeverLookedUpOnPath) {
  constexpr char kDecoy[] = "zarn-test-decoy-systemctl";
  WriteAll(bin_ / kDecoy, kStandIn);
  ::chmod((bin_ / kDecoy).c_str(), 0755);
  // PATH is saved and restored before any ASSERT, for the same reason as the working directory
  // above.
  const char* old = ::getenv("PATH");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("PATH", bin_.path().c_str(), 1);
  sys_.Program = kDecoy;
  auto names = sys_.ListUnits();
  auto restart = sys_.Restart("gpu0");
  const bool active = sys_.Active("gpu0");
  auto enabled = EnableNow("gpu0", kDecoy);
  auto stopped = StopDisable("gpu0", kDecoy);
  // With only a bare name, every call fails because the decoy could be found only through PATH.
  const auto started = sys_.Started("gpu0");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(names);
  EXPECT_TRUE(names.error().Is(ErrorCode::kNotFound)) << names.error().text;
  EXPECT_EQ(names.error().text, std::string("exec ") + kDecoy + ": no such file or directory");
  ASSERT_FALSE(restart);
  EXPECT_TRUE(restart.error().Is(ErrorCode::kNotFound));
  EXPECT_FALSE(active);
  EXPECT_FALSE(enabled);
  EXPECT_FALSE(stopped);
  EXPECT_FALSE(started);
  // The decoy sits in bin_, so any run of it would have logged to the same calls file.
  EXPECT_TRUE(calls().empty()) << "the decoy on PATH ran";
}

TEST_F(SystemctlTest, StartedIsWhenSystemdStartedTheMainProcess) {
  // Two seconds ago on the monotonic clock, in microseconds as systemd shows it.
  timespec mono{};
  ASSERT_EQ(::clock_gettime(CLOCK_MONOTONIC, &mono), 0);
  const auto before = std::chrono::system_clock::now();
  // The monotonic now in microseconds, less 2,000,000; at 100 s and 500,000,000 ns this gives
  // 98,500,000.
  const std::int64_t micros =
      static_cast<std::int64_t>(mono.tv_sec) * 1000000 + mono.tv_nsec / 1000 - 2000000;
  answer("stdout", std::to_string(micros) + "\n");
  const auto started = sys_.Started("gpu0");
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(started);
  EXPECT_EQ(calls(), (std::vector<Args>{{"show", "--property=ExecMainStartTimestampMonotonic",
                                         "--value", "zarn-agent@gpu0.service"}}));
  using std::chrono::milliseconds;
  // Started maps the monotonic start onto the wall clock, so it must land two seconds before the
  // window around the call, widened for rounding to whole milliseconds.
  EXPECT_GE(*started, std::chrono::floor<milliseconds>(before) - 2000ms);
  EXPECT_LE(*started, std::chrono::ceil<milliseconds>(after) - 2000ms + 1ms);

  // Never started, no number, a failed run: no start.
  for (const char* out : {"0\n", "\n", "abc\n", "-1\n", "[not set]\n"}) {
    answer("stdout", out);
    EXPECT_FALSE(sys_.Started("gpu0")) << out;
  }
  answer("stdout", std::to_string(micros) + "\n");
  // A valid number with a failing exit still gives no start.
  answer("exit-show", "1");
  EXPECT_FALSE(sys_.Started("gpu0"));
}

TEST_F(SystemctlTest, RunProgramKeepsArgumentsVerbatimAndMergesStreams) {
  base::RunOptions capture;
  capture.capture = true;
  answer("stdout", "out\n");
  answer("stderr", "err\n");
  // A shell would split, unquote, expand or glob these arguments, or drop the empty one; all must
  // arrive unchanged.
  auto run = base::RunProgram(program_, {"a b", "'q'", "$HOME", "*", ""}, capture);
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_TRUE(run->ok());
  // The script writes stdout before stderr, so the merged order is fixed.
  EXPECT_EQ(run->output, "out\nerr\n");
  EXPECT_EQ(calls(), (std::vector<Args>{{"a b", "'q'", "$HOME", "*", ""}}));

  // maxOutput cuts the merged output to its first 2 bytes.
  capture.maxOutput = 2;
  run = base::RunProgram(program_, {}, capture);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->output, "ou");
  // Not capturing: nothing comes back.
  run = base::RunProgram(program_, {});
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->output.empty());
}

// upgrade-now blocks SIGINT and SIGTERM while it runs; systemctl must not inherit that.
TEST(RunProgram, ChildStartsWithNoSignalBlocked) {
  // Blocks both signals in this thread; the old mask is restored before any ASSERT can return.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  base::RunOptions capture;
  capture.capture = true;
  // /proc/self here is grep's own status, so its SigBlk line shows the mask the child started
  // with.
  auto run = base::RunProgram("/usr/bin/grep", {"^SigBlk:", "/proc/self/status"}, capture);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(run) << run.error().text;
  // An all-zero mask means nothing is blocked in the child.
  EXPECT_EQ(run->output, "SigBlk:\t0000000000000000\n");
}

TEST_F(SystemctlTest, Heartbeat) {
  sys_.DataRoot = data_.path();
  auto beat = [&](const char* content) -> std::optional<Time> {
    fs::create_directories(data_ / "gpu0");
    WriteAll(data_ / "gpu0/last-heartbeat", content);
    return sys_.Heartbeat("gpu0");
  };
  using std::chrono::milliseconds;
  // The file holds milliseconds since the epoch; the cases below show surrounding whitespace and a
  // leading sign are accepted.
  EXPECT_EQ(beat("1735787045678\n"), Time(milliseconds(1735787045678)));
  // Seconds are read as milliseconds: a moment in January 1970.
  EXPECT_EQ(beat("1735787045\n"), Time(milliseconds(1735787045)));
  EXPECT_EQ(beat(" 42 \n"), Time(milliseconds(42)));
  EXPECT_EQ(beat("-5"), Time(milliseconds(-5)));
  EXPECT_EQ(beat("+7"), Time(milliseconds(7)));
  // Rejected: empty, blank, non-numeric, fractional, two numbers, a doubled sign, and 20 digits,
  // beyond the signed 64-bit range.
  for (const char* bad : {"", "\n", "abc", "1.5", "12 34", "+-1", "99999999999999999999"}) {
    EXPECT_FALSE(beat(bad)) << bad;
  }
  // A 100-digit value also overflows and is rejected.
  EXPECT_FALSE(beat(std::string(100, '1').c_str()));
  // An agent with no directory gives no heartbeat.
  EXPECT_FALSE(sys_.Heartbeat("missing"));
}

TEST(ParseUnitList, Edges) {
  EXPECT_TRUE(ParseUnitList("").empty());
  // Skipped: the template with no instance and a name with text after .service. Accepted: a
  // leading tab, a CRLF ending and a last line without a newline.
  EXPECT_TRUE(ParseUnitList("zarn-agent@.service\n").empty());
  EXPECT_TRUE(ParseUnitList("zarn-agent@gpu0.service.bak loaded\n").empty());
  EXPECT_EQ(ParseUnitList("\tzarn-agent@a.service\r\nzarn-agent@b.service x"),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(UnitName("gpu0"), "zarn-agent@gpu0.service");
}

}  // namespace
}  // namespace zarn::update
