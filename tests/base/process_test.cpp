#include "base/process.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace zarn::base {
namespace {

using namespace std::chrono_literals;

TEST(RunProgramContext, CapturesOutputAndStatusLikeAPlainRun) {
  Context ctx;
  RunOptions opts;
  opts.capture = true;
  opts.ctx = &ctx;
  auto run = RunProgram("/bin/sh", {"-c", "printf out; printf err >&2; exit 3"}, opts);
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->exitCode, 3);
  EXPECT_EQ(run->output, "outerr");
  // Without capture the output goes nowhere, and the wait still ends with the child.
  opts.capture = false;
  run = RunProgram("/bin/sh", {"-c", "echo hi; exit 0"}, opts);
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_TRUE(run->ok());
  EXPECT_TRUE(run->output.empty());
}

TEST(RunProgramContext, ADeadlineKillsTheChildAndWhatItStarted) {
  // The child's own child keeps the output open after the child is gone.
  for (const char* script : {"sleep 30", "sleep 30 & exit 0", "printf early; exec sleep 30"}) {
    for (bool capture : {true, false}) {
      // Without a captured output nothing holds the run open once the child is gone.
      if (!capture && std::string(script) == "sleep 30 & exit 0") continue;
      const Context ctx = Context().WithTimeout(200ms);
      RunOptions opts;
      opts.capture = capture;
      opts.ctx = &ctx;
      const auto start = std::chrono::steady_clock::now();
      auto run = RunProgram("/bin/sh", {"-c", script}, opts);
      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_FALSE(run) << script << capture;
      EXPECT_TRUE(run.error().Is(ErrorCode::kCancelled));
      EXPECT_EQ(run.error().text, "context deadline exceeded");
      EXPECT_LT(took, 10s) << script;
    }
  }
}

TEST(RunProgramContext, ACancelledContextStartsNothing) {
  zarn::testing::TempDir dir;
  Context ctx;
  ctx.cancel();
  RunOptions opts;
  opts.ctx = &ctx;
  auto run = RunProgram("/bin/sh", {"-c", "touch " + (dir / "ran")}, opts);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().text, "context canceled");
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

// Only an absolute path is run: a name, or a path relative to the working directory, is never
// looked up, even when PATH or the working directory holds a program of that name.
TEST(RunProgram, RunsOnlyAnAbsolutePath) {
  zarn::testing::TempDir dir;
  const std::string ran = dir / "ran";
  zarn::testing::Put(dir / "tool", "#!/bin/sh\ntouch " + ran + "\n");
  ASSERT_EQ(::chmod((dir / "tool").c_str(), 0755), 0);
  const char* old = ::getenv("PATH");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("PATH", dir.path().c_str(), 1);
  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  for (const std::string name : {"tool", "./tool", ""}) {
    auto run = RunProgram(name, {});
    ASSERT_FALSE(run) << name;
    EXPECT_TRUE(run.error().Is(ErrorCode::kNotFound)) << name << ": " << run.error().text;
    EXPECT_FALSE(std::filesystem::exists(ran)) << name;
  }
  std::filesystem::current_path(cwd);
  ::setenv("PATH", saved.c_str(), 1);
  auto run = RunProgram(dir / "tool", {});
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_TRUE(run->ok());
  EXPECT_TRUE(std::filesystem::exists(ran));
}

TEST(FindProgram, SearchesOnlyAbsoluteDirectoriesInOrder) {
  zarn::testing::TempDir a, b;
  zarn::testing::Put(a / "tool", "#!/bin/sh\n");  // not executable
  zarn::testing::Put(b / "tool", "#!/bin/sh\n");
  ::chmod((b / "tool").c_str(), 0755);
  EXPECT_EQ(FindProgram("tool", {a.path(), b.path() + "/"}), b / "tool");
  EXPECT_EQ(FindProgram("tool", {a.path()}), std::nullopt);
  EXPECT_EQ(FindProgram("tool", {"", "."}), std::nullopt);
  EXPECT_EQ(FindProgram(b / "tool", {"/"}), std::nullopt);
  EXPECT_EQ(FindProgram("", {b.path()}), std::nullopt);

  const char* old = ::getenv("PATH");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("PATH", (":" + b.path() + "::/usr/bin").c_str(), 1);
  EXPECT_EQ(SearchPath(), (std::vector<std::string>{"", b.path(), "", "/usr/bin"}));
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace zarn::base
