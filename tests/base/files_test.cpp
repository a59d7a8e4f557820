/*
 * Tests the path-taking file helpers (atomic, in-place and appending writes, capped and secure
 * reads, file locks and the JSON file layout), plus the time formatting and the Context cancel and
 * deadline signals. The fixture, also named TempDir, wraps the support TempDir and adds a mode
 * reader and an entry counter. With these, each test checks what a helper left on disk.
 */
#include "base/files.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/context.hpp"
#include "base/time.hpp"
#include "support/temp_dir.hpp"

namespace zarn::base {
namespace {

class TempDir : public ::testing::Test {
 protected:
  mode_t ModeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // Names starting with a dot count only when longer than two characters, which leaves out "." and
  // "..".
  int CountEntries() {
    int n = 0;
    DIR* d = ::opendir(dir_.c_str());
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.' || std::string(e->d_name).size() > 2;
    ::closedir(d);
    return n;
  }
  zarn::testing::TempDir tmp_;
  // Declared after tmp_, so the reference is bound once the temporary directory exists.
  const std::string& dir_ = tmp_.path();
};

TEST_F(TempDir, AtomicWriteReplacesAndSetsMode) {
  const std::string p = JoinPath(dir_, "state.json");
  ASSERT_TRUE(WriteAtomic(p, "one", 0644));
  // The file is made 0666 before the second write, which must still leave exactly 0600.
  ASSERT_TRUE(::chmod(p.c_str(), 0666) == 0);
  ASSERT_TRUE(WriteAtomic(p, "two", 0600));
  EXPECT_EQ(*ReadFile(p), "two");
  EXPECT_EQ(ModeOf(p), 0600u);
  // A count of one means the temporary file used for the replace is gone.
  EXPECT_EQ(CountEntries(), 1) << "no temporary file may stay behind";
}

TEST_F(TempDir, AtomicWriteNoReplaceKeepsExistingFile) {
  const std::string p = JoinPath(dir_, "ledger.key");
  ASSERT_TRUE(WriteAtomic(p, "first", 0600, {.noReplace = true}));
  auto second = WriteAtomic(p, "second", 0600, {.noReplace = true});
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrorCode::kExists));
  EXPECT_EQ(*ReadFile(p), "first");
  EXPECT_EQ(CountEntries(), 1);
}

TEST_F(TempDir, AtomicWriteIntoMissingDirectoryFailsCleanly) {
  // A missing parent is reported with the system's error text, not a generic failure.
  auto st = WriteAtomic(JoinPath(dir_, "missing/file"), "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text.find("no such file or directory"), std::string::npos)
      << st.error().text;
}

TEST_F(TempDir, InPlaceAndAppend) {
  const std::string p = JoinPath(dir_, "last-heartbeat");
  ASSERT_TRUE(WriteInPlace(p, "123456789\n", 0644));
  // The shorter second write truncates the 10-byte first one.
  ASSERT_TRUE(WriteInPlace(p, "1\n", 0644));
  EXPECT_EQ(*ReadFile(p), "1\n");
  EXPECT_EQ(ModeOf(p), 0644u);

  const std::string log = JoinPath(dir_, "receipts.jsonl");
  ASSERT_TRUE(AppendLine(log, "{\"a\":1}", 0600));
  ASSERT_TRUE(AppendLine(log, "{\"a\":2}", 0600));
  EXPECT_EQ(*ReadFile(log), "{\"a\":1}\n{\"a\":2}\n");
  EXPECT_EQ(ModeOf(log), 0600u);
  // A line whose writer died part way is ended first: the next is a line of its own.
  ASSERT_TRUE(WriteInPlace(log, "{\"a\":1}\n{\"a\"", 0600));
  ASSERT_TRUE(AppendLine(log, "{\"a\":3}", 0600));
  // The unfinished "{\"a\"" line gets a newline before the new record is added.
  EXPECT_EQ(*ReadFile(log), "{\"a\":1}\n{\"a\"\n{\"a\":3}\n");
}

TEST_F(TempDir, ReadLimitedStopsAfterLimitPlusOne) {
  const std::string p = JoinPath(dir_, "big");
  ASSERT_TRUE(WriteInPlace(p, std::string(10000, 'x'), 0600));
  // The capped reads stop one byte past the limit (4096 gives 4097, 100 gives 101), so a caller
  // can tell the file was larger.
  EXPECT_EQ(ReadFileLimited(p, 4096)->size(), 4097u);
  EXPECT_EQ(ReadFileSecure(p, 100)->size(), 101u);
  auto missing = ReadFile(JoinPath(dir_, "none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorCode::kNotFound));
}

// Secrets are read straight into their buffer, which grows from the file's size (regular
// files) or from a small first block (pipes, whose size is unknown).
TEST_F(TempDir, SecureReadsReturnExactlyTheBytes) {
  auto dir = Dir::Open(dir_);
  ASSERT_TRUE(dir);
  // Sizes include zero and values on both sides of 256 and 4096.
  for (const std::size_t n : {0, 1, 255, 256, 257, 4097, 70000}) {
    SCOPED_TRACE(n);
    std::string text(n, '\0');
    for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + i % 23);
    const std::string p = JoinPath(dir_, "secret");
    ASSERT_TRUE(WriteInPlace(p, text, 0600));
    EXPECT_EQ(ReadFileSecure(p, 100000)->view(), text);
    EXPECT_EQ(ReadFileSecure(p, 0)->view(), text);  // no limit
    EXPECT_EQ(dir->readSecure("secret", 70000)->view(), text);
    if (n > 0) {
      // Here the path form returns all n bytes, while the Dir form with the same limit fails: for
      // n = 257 and limit 256, one gets 257 bytes and the other kTooLarge.
      EXPECT_EQ(ReadFileSecure(p, n - 1)->view(), text);  // the limit and one byte more
      auto big = dir->readSecure("secret", n - 1);
      ASSERT_FALSE(big);
      EXPECT_TRUE(big.error().Is(ErrorCode::kTooLarge));
    }

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The writer runs on its own thread, so the read end drains the pipe while it fills and 70000
    // bytes never stall the write.
    std::thread writer([&] {
      std::size_t done = 0;
      while (done < text.size()) {
        const ssize_t w = ::write(fds[1], text.data() + done, text.size() - done);
        if (w <= 0) break;
        done += static_cast<std::size_t>(w);
      }
      ::close(fds[1]);
    });
    // Reading the pipe by its /proc name gives a file whose size is not known up front.
    auto piped = ReadFileSecure("/proc/self/fd/" + std::to_string(fds[0]), 100000);
    // Joined only after the read returns, so the writer always meets an open read end.
    writer.join();
    ::close(fds[0]);
    ASSERT_TRUE(piped);
    EXPECT_EQ(piped->view(), text);
  }
}

TEST_F(TempDir, JSONLayoutIsTwoSpaceIndentWithFinalNewline) {
  nlohmann::ordered_json j = {{"v", 1}, {"seq", 0}};
  // Keys keep their insertion order, indented by two spaces, with a final newline.
  EXPECT_EQ(DumpFileJSON(j), "{\n  \"v\": 1,\n  \"seq\": 0\n}\n");
  nlohmann::ordered_json bad = {{"label", std::string("a\xff")}};
  // A string that is not valid UTF-8 is still dumped, with the bad byte replaced by the bytes
  // shown.
  EXPECT_EQ(DumpFileJSON(bad), "{\n  \"label\": \"a\xEF\xBF\xBD\"\n}\n");
}

TEST_F(TempDir, ExclusiveLockIsExclusiveUntilReleased) {
  const std::string p = JoinPath(dir_, "run.lock");
  auto a = LockFile(p, 0600, false);
  ASSERT_TRUE(a);
  auto b = LockFile(p, 0600, false);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text, "locked");
  a->reset();
  EXPECT_TRUE(LockFile(p, 0600, false));
  EXPECT_EQ(ModeOf(p), 0600u);
}

// Each TZ change is followed by tzset, so the local formatter sees it; TZ is unset at the end for
// later tests.
TEST(Time, RFC3339Forms) {
  EXPECT_EQ(FormatRFC3339UTC(1735787045), "2025-01-02T03:04:05Z");
  EXPECT_EQ(UTCDayKey(1735787045), "2025-01-02");
  ::setenv("TZ", "Asia/Taipei", 1);
  ::tzset();
  EXPECT_EQ(FormatRFC3339Local(1735787045), "2025-01-02T11:04:05+08:00");
  ::setenv("TZ", "America/St_Johns", 1);  // a half-hour offset
  ::tzset();
  EXPECT_EQ(FormatRFC3339Local(1735787045), "2025-01-01T23:34:05-03:30");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Under UTC the local form ends in Z, not +00:00.
  EXPECT_EQ(FormatRFC3339Local(1735787045), "2025-01-02T03:04:05Z");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(Context, CancelWakesSleepersAndWakers) {
  Context ctx;
  bool woken = false;
  ctx.addWaker([&] { woken = true; });
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ctx.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  // sleepFor returns false when woken by cancel; the five-second check shows it woke long before
  // 30 seconds.
  EXPECT_FALSE(ctx.sleepFor(std::chrono::seconds(30)));
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(woken);
  EXPECT_TRUE(ctx.done());
  EXPECT_EQ(ctx.err()->text, "context canceled");
}

TEST(Context, ChildDeadlineAndParentCancel) {
  Context parent;
  Context child = parent.WithTimeout(std::chrono::milliseconds(10));
  EXPECT_FALSE(child.sleepFor(std::chrono::seconds(30)));
  EXPECT_EQ(child.err()->text, "context deadline exceeded");
  // A child's deadline ends only the child.
  EXPECT_FALSE(parent.done());

  Context other = parent.WithTimeout(std::chrono::hours(1));
  parent.cancel();
  // Cancelling the parent ends a child whose own deadline is an hour away.
  EXPECT_TRUE(other.done());
  EXPECT_TRUE(other.sleepFor(std::chrono::milliseconds(0)) == false);
}

}  // namespace
}  // namespace zarn::base
