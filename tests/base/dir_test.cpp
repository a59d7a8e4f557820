/*
 * Tests Dir, a handle on an opened directory through which each file operation takes a path
 * relative to that directory. The fixture makes root inside a fresh temporary directory and opens
 * it as root_. Each test drives root_ against planted links, FIFOs and directories, paths that
 * leave the tree, size limits and locks. It then checks by plain path what ended up on disk. A
 * Victim holds files outside root that the tests try to reach, and its ExpectIntact is called
 * after each attempt. The last test runs the path-taking free functions through the same traps.
 */
#include "base/dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "base/files.hpp"
#include "support/fs_plant.hpp"
#include "support/temp_dir.hpp"

namespace zarn::base {
namespace {

using zarn::testing::AllPlants;
using zarn::testing::ModeOf;
using zarn::testing::Plant;
using zarn::testing::Put;
using zarn::testing::Slurp;
using zarn::testing::TempDir;
using zarn::testing::Victim;

// Fixture giving each test an empty, already opened root directory plus the temporary tree around
// it.
class DirTest : public ::testing::Test {
 protected:
  // An ASSERT failing here stops the test before its body runs, so no test ever sees a half-made
  // root_.
  void SetUp() override {
    ASSERT_EQ(::mkdir((tmp_ / "root").c_str(), 0755), 0);
    auto d = Dir::Open(tmp_ / "root");
    ASSERT_TRUE(d) << d.error().text;
    root_ = std::move(*d);
  }
  // Builds the plain absolute path of rel under root, so checks can look at the disk without going
  // through Dir.
  std::string in(const std::string& rel) const { return tmp_ / ("root/" + rel); }

  TempDir tmp_;
  // Declared after tmp_, so root_ is destroyed before the temporary tree it points into.
  Dir root_;
};

// Every way into a file, each expected to refuse (or, for the atomic writer, to replace the
// planted name) without touching what the plant points to.
TEST_F(DirTest, PlantedNamesNeverRedirectAnyOperation) {
  // Its files lie outside root; the plants point at them.
  Victim victim(tmp_);
  struct Op {
    const char* name;
    std::function<bool()> run;  // true: the operation reported success
    bool replaces;              // success is fine when the plant is replaced by our file
  };
  const std::vector<Op> ops = {
      {"read", [&] { return root_.read("f", 1024).has_value(); }, false},
      {"readSecure", [&] { return root_.readSecure("f", 1024).has_value(); }, false},
      {"writeInPlace", [&] { return root_.writeInPlace("f", "attack\n", 0644).has_value(); },
       false},
      {"appendLine", [&] { return root_.appendLine("f", "attack", 0644).has_value(); }, false},
      {"lock", [&] { return root_.lock("f", 0600, false).has_value(); }, false},
      {"openFile rw", [&] { return root_.openFile("f", O_RDWR | O_CREAT).has_value(); }, false},
      {"sub", [&] { return root_.sub("f").has_value(); }, false},
      {"makeSub", [&] { return root_.makeSub("f/x", 0700).has_value(); }, false},
      {"writeAtomic", [&] { return root_.writeAtomic("f", "ours\n", 0644).has_value(); }, true},
  };
  // Every pairing of plant kind and operation is tried, and f is planted again each time because
  // the previous operation (writeAtomic) may have replaced it.
  for (const auto& plant : AllPlants()) {
    for (const Op& op : ops) {
      const std::string what = std::string(op.name) + " over a " + plant.name;
      // PlantAt reports failure as false, which stops the whole test so later pairings don't run
      // over a missing plant.
      ASSERT_TRUE(PlantAt(plant.kind, in("f"), victim)) << what;
      // A FIFO would block a reader forever: run each operation with a bound.
      auto done = std::async(std::launch::async, op.run);
      // The future returned by std::async waits for its thread when destroyed, so a blocked open
      // must be released before FAIL returns.
      if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ::close(::open(in("f").c_str(), O_RDWR | O_NONBLOCK));  // free the blocked open
        FAIL() << what << ": blocked";
      }
      // For example, "read over a hard link" is exempt from the refusal check: rfind("read", 0) ==
      // 0 holds for both "read" and "readSecure". The directory exemption matches "ub" in "sub"
      // and "makeSub".
      const bool ok = done.get();
      // Reading a hard link reads our own directory's file: not a redirect by a link.
      const bool readThroughHardLink =
          plant.kind == Plant::kHardLink && (std::string(op.name).rfind("read", 0) == 0);
      // A real directory is a directory of ours: opening it, or making one inside, is fine.
      const bool realDirectory =
          plant.kind == Plant::kDirectory && std::string(op.name).find("ub") != std::string::npos;
      // Only writeAtomic may succeed, and only where a rename can put the new file in place of the
      // plant.
      if (op.replaces) {
        if (plant.kind == Plant::kDirectory || plant.kind == Plant::kDirLink) {
          // rename never puts a file over a directory; over a link to one it replaces the link.
          if (plant.kind == Plant::kDirLink) {
            // Over a plain directory either outcome is accepted; only the link case must succeed.
            EXPECT_TRUE(ok) << what;
          }
        } else {
          EXPECT_TRUE(ok) << what;
          // Checked by plain path: the name now holds our bytes, not whatever the plant pointed
          // to.
          EXPECT_EQ(Slurp(in("f")), "ours\n") << what;
        }
      } else if (!readThroughHardLink && !realDirectory) {
        // Every other pairing must report failure.
        EXPECT_FALSE(ok) << what;
      }
      // Runs whatever the outcome, so even an accepted success must leave the files outside root
      // untouched.
      victim.ExpectIntact(what);
    }
  }
}

// A link as a middle component of the path must stop every operation, not only one at the last
// component.
TEST_F(DirTest, LinksOnTheWayAreRefused) {
  Victim victim(tmp_);
  ASSERT_EQ(::symlink(victim.dir().c_str(), in("agent").c_str()), 0);
  Put(victim.dir() + "/meta.json", "{}");

  auto read = root_.read("agent/meta.json", 1024);
  ASSERT_FALSE(read);
  // The error names the link's full path, not the file behind it.
  EXPECT_EQ(read.error().text, in("agent") + ": is a symbolic link");
  EXPECT_FALSE(root_.writeAtomic("agent/state.json", "{}", 0600));
  EXPECT_FALSE(root_.makeSub("agent/keys", 0700));
  EXPECT_FALSE(root_.sub("agent"));
  EXPECT_FALSE(root_.lstat("agent/meta.json"));
  // lstat does not follow the final component, so the link itself is reachable while paths through
  // it are not.
  EXPECT_TRUE(root_.lstat("agent")) << "the link itself can be looked at";
  EXPECT_EQ(Slurp(victim.dir() + "/meta.json"), "{}");
  // Nothing may have been created inside the linked-to directory either.
  EXPECT_FALSE(std::filesystem::exists(victim.dir() + "/state.json"));
  EXPECT_FALSE(std::filesystem::exists(victim.dir() + "/keys"));
}

TEST_F(DirTest, PathsThatLeaveTheDirectoryAreRefused) {
  Put(tmp_ / "outside", "x");
  // Covers the empty path, an absolute path, parent steps that escape, and forms that would stay
  // inside ("." "a//b" "a/"); all are refused by all three operations.
  for (const char* rel : {"", "/etc/passwd", "../outside", "a/../../outside", ".", "a//b", "a/"}) {
    EXPECT_FALSE(root_.read(rel, 1024)) << rel;
    EXPECT_FALSE(root_.writeAtomic(rel, "y", 0600)) << rel;
    EXPECT_FALSE(root_.sub(rel)) << rel;
  }
  // The file one level up keeps its content after every attempt.
  EXPECT_EQ(Slurp(tmp_ / "outside"), "x");
}

TEST_F(DirTest, MakeSubSetsItsModeAndCanInsistOnANewDirectory) {
  // With umask 077 a plain mkdir of 0755 would give 0700, so the 0755 expected below shows makeSub
  // sets the mode itself.
  const mode_t oldMask = ::umask(077);
  auto made = root_.makeSub("agent", 0755);
  ::umask(oldMask);
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(ModeOf(in("agent")), 0755u) << "the umask must not narrow it";

  EXPECT_TRUE(root_.makeSub("agent", 0755)) << "an existing directory is opened";
  // With mustBeNew set, an existing directory is kExists and its mode is not changed to 0700.
  auto again = root_.makeSub("agent", 0700, /*mustBeNew=*/true);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrorCode::kExists));
  EXPECT_EQ(ModeOf(in("agent")), 0755u) << "a refused directory keeps its mode";

  // The Dir returned by makeSub is a working handle in its own right; its path() joins the
  // parent's path and the name.
  auto nested = made->makeSub("keys", 0700);
  ASSERT_TRUE(nested);
  ASSERT_TRUE(nested->writeAtomic("ledger.key", "k", 0600));
  EXPECT_EQ(*root_.read("agent/keys/ledger.key", 16), "k");
  EXPECT_EQ(nested->path(), in("agent/keys"));
}

TEST_F(DirTest, AtomicWriteFailingPartWayKeepsTheOldContent) {
  ASSERT_TRUE(root_.writeAtomic("wallet.json", "old\n", 0600));
  {
    // The limit applies only inside this block; the 65536-byte write runs past 4096 and fails in
    // its write step.
    zarn::testing::FileSizeLimit limit(4096);
    auto st = root_.writeAtomic("wallet.json", std::string(1 << 16, 'x'), 0600);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text.find("write "), std::string::npos) << st.error().text;
  }
  EXPECT_EQ(*root_.read("wallet.json", 1 << 20), "old\n");
  auto entries = root_.list();
  ASSERT_TRUE(entries);
  // Only wallet.json is left: the failed write's temporary file is gone.
  ASSERT_EQ(entries->size(), 1u) << "the temporary file is removed";
}

TEST_F(DirTest, AtomicWriteGivesModeAndOwnerBeforeTheRename) {
  // The owner given is the process's own effective ids, so the step succeeds without privilege.
  ASSERT_TRUE(root_.writeAtomic("update-result.json", "{}\n", 0644,
                                {.owner = Owner{::geteuid(), ::getegid()}}));
  EXPECT_EQ(ModeOf(in("update-result.json")), 0644u);
  ASSERT_TRUE(root_.writeAtomic("k", "a", 0600, {.noReplace = true}));
  // noReplace turns an existing name into kExists, and "a" stays.
  auto second = root_.writeAtomic("k", "b", 0600, {.noReplace = true});
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrorCode::kExists));
  EXPECT_EQ(Slurp(in("k")), "a");
}

TEST_F(DirTest, InPlaceWriteKeepsTheInodeAndReadsAreCapped) {
  ASSERT_TRUE(root_.writeInPlace("last-heartbeat", "123456789\n", 0644));
  struct stat before {};
  ASSERT_EQ(::stat(in("last-heartbeat").c_str(), &before), 0);
  ASSERT_TRUE(root_.writeInPlace("last-heartbeat", "1\n", 0644));
  struct stat after {};
  ASSERT_EQ(::stat(in("last-heartbeat").c_str(), &after), 0);
  // The same inode shows the rewrite changed the file in place instead of renaming a new one over
  // it.
  EXPECT_EQ(before.st_ino, after.st_ino);
  // "1\n" is 2 bytes, so a limit of 2 passes; with a limit of 1 the same file is "file too large".
  EXPECT_EQ(*root_.read("last-heartbeat", 2), "1\n");
  auto big = root_.read("last-heartbeat", 1);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text, in("last-heartbeat") + ": file too large");
  auto missing = root_.read("none", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorCode::kNotFound));
}

TEST_F(DirTest, ReplaceContentShrinksAndGrowsThroughOneDescriptor) {
  auto f = root_.openFile("spend-log.json", O_RDWR | O_CREAT);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->replaceContent("a long first version\n"));
  // Going from 21 bytes to 6 must drop the tail, or readAll would show leftovers of the first
  // version.
  ASSERT_TRUE(f->replaceContent("short\n"));
  EXPECT_EQ(*f->readAll(100), "short\n");
  ASSERT_TRUE(f->replaceContent("a longer third version\n"));
  EXPECT_EQ(Slurp(in("spend-log.json")), "a longer third version\n");
}

TEST_F(DirTest, LockIsExclusiveAcrossDescriptors) {
  auto a = root_.lock("run.lock", 0600, false);
  ASSERT_TRUE(a);
  auto b = root_.lock("run.lock", 0600, false);
  // A second lock on the same name fails while the first is held, even from the same process.
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text, "locked");
  // Releasing the first holder lets the name be locked again.
  a->reset();
  EXPECT_TRUE(root_.lock("run.lock", 0600, false));
  EXPECT_EQ(ModeOf(in("run.lock")), 0600u);
}

TEST_F(DirTest, ListReportsLinksAsLinksAndRemoveTreeNeverFollowsThem) {
  Victim victim(tmp_);
  Put(victim.dir() + "/keep", "k");
  // makeSub does not create missing parents.
  EXPECT_FALSE(root_.makeSub("b/deep", 0700)) << "parents must exist";
  ASSERT_TRUE(root_.makeSub("b", 0700));
  ASSERT_TRUE(root_.makeSub("b/deep", 0700));
  ASSERT_TRUE(root_.writeAtomic("b/deep/f", "x", 0600));
  ASSERT_EQ(::symlink(victim.dir().c_str(), in("b/deep/link").c_str()), 0);
  ASSERT_EQ(::symlink(victim.dir().c_str(), in("a").c_str()), 0);

  auto entries = root_.list();
  ASSERT_TRUE(entries);
  // The test expects the entries ordered by name: the link "a" first, then the directory "b".
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].name, "a");
  EXPECT_TRUE(S_ISLNK((*entries)[0].type));
  EXPECT_TRUE((*entries)[1].isDir());

  // The link inside b/deep is removed as a link; the file behind it survives, as the last check
  // shows.
  ASSERT_TRUE(root_.removeTree("b"));
  ASSERT_TRUE(root_.removeTree("a"));
  EXPECT_TRUE(root_.list()->empty());
  EXPECT_EQ(Slurp(victim.dir() + "/keep"), "k");
}

// The path-taking functions refuse a link at the last component just as Dir does.
TEST(DirPaths, PathFormsGoThroughTheSamePrimitive) {
  TempDir tmp;
  Victim victim(tmp);
  ASSERT_EQ(::symlink(victim.file().c_str(), (tmp / "last-heartbeat").c_str()), 0);
  EXPECT_FALSE(WriteInPlace(tmp / "last-heartbeat", "1\n", 0644));
  EXPECT_FALSE(AppendLine(tmp / "last-heartbeat", "1", 0644));
  EXPECT_FALSE(LockFile(tmp / "last-heartbeat", 0600, false));
  victim.ExpectIntact("path forms");
  EXPECT_EQ(BaseName("/a/b/c"), "c");
  EXPECT_EQ(BaseName("c"), "c");
}

}  // namespace
}  // namespace zarn::base
