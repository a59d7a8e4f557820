#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/temp_dir.hpp"
#include "update/install.hpp"
#include "update_support.hpp"

namespace zarn::update {
namespace {

namespace fs = std::filesystem;
using testing::FakeELF;
using testing::ReadAll;
using testing::WriteAll;
using zarn::testing::ModeOf;

// 2025-01-02T03:04:05.678Z
const Time kAt{std::chrono::milliseconds(1735787045678)};

void WriteMode(const std::string& path, std::string_view bytes, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  WriteAll(path, bytes);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Every path under root, relative to it, directories with a trailing slash.
std::set<std::string> Tree(const std::string& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    out.insert(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
  }
  return out;
}

class BackupTest : public ::testing::Test {
 protected:
  BackupTest() { ::umask(022); }
  std::string path(const std::string& rel) const { return dir_ / rel; }
  zarn::testing::TempDir dir_;
};

TEST_F(BackupTest, StampIsUTCToTheSecond) {
  EXPECT_EQ(BackupStamp(kAt), "20250102T030405Z");
  EXPECT_EQ(BackupStamp(Time{}), "19700101T000000Z");
}

TEST_F(BackupTest, CopiesExecutableConfigurationAndAgents) {
  const std::string root = path("data"), bin = path("bin/zarn-agent"), conf = path("etc");
  WriteMode(bin, FakeELF("old"), 0700);
  WriteMode(conf + "/config.toml", "a = 1", 0640);
  WriteMode(conf + "/x-accounts.toml", "", 0);  // no permission bits at all
  WriteMode(conf + "/sub/deep.txt", "deep", 0644);
  ASSERT_EQ(::symlink("/etc/passwd", (conf + "/passwd-link").c_str()), 0);
  ASSERT_EQ(::mkfifo((conf + "/fifo").c_str(), 0600), 0);
  WriteMode(root + "/gpu0/meta.json", "{}", 0644);
  WriteMode(root + "/gpu0/keys/ledger.key", "secret", 0600);
  WriteMode(root + "/x-alice/meta.json", "{}", 0644);
  WriteMode(root + "/not-agent/state.json", "{}", 0644);                    // no meta.json
  WriteMode(root + "/backups/20240101T000000Z/zarn-agent", "older", 0755);  // never copied
  WriteMode(root + "/update-result.json", "{}", 0644);
  WriteMode(path("elsewhere/meta.json"), "{}", 0644);
  ASSERT_EQ(::symlink(path("elsewhere").c_str(), (root + "/linked").c_str()), 0);

  auto made = Backup(root, bin, conf, kAt);
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(*made, root + "/backups/20250102T030405Z");
  EXPECT_EQ(Tree(*made), (std::set<std::string>{
                             "zarn-agent",
                             "config/",
                             "config/config.toml",
                             "config/sub/",
                             "config/sub/deep.txt",
                             "config/x-accounts.toml",
                             "agents/",
                             "agents/gpu0/",
                             "agents/gpu0/keys/",
                             "agents/gpu0/keys/ledger.key",
                             "agents/gpu0/meta.json",
                             "agents/x-alice/",
                             "agents/x-alice/meta.json",
                         }));
  EXPECT_EQ(ReadAll(*made + "/zarn-agent"), FakeELF("old"));
  EXPECT_EQ(ReadAll(*made + "/agents/gpu0/keys/ledger.key"), "secret");
  EXPECT_EQ(ModeOf(*made), 0700u);
  EXPECT_EQ(ModeOf(*made + "/zarn-agent"), 0755u);
  EXPECT_EQ(ModeOf(*made + "/config"), 0755u);
  EXPECT_EQ(ModeOf(*made + "/config/config.toml"), 0640u);
  EXPECT_EQ(ModeOf(*made + "/config/x-accounts.toml"), 0600u);
  EXPECT_EQ(ModeOf(*made + "/agents/gpu0/keys/ledger.key"), 0600u);
}

TEST_F(BackupTest, FirstRunHasNothingButTheExecutable) {
  const std::string bin = path("bin/zarn-agent");
  WriteMode(bin, FakeELF("only"), 0755);
  // Missing data root, missing configuration directory.
  auto made = Backup(path("data"), bin, path("no-etc"), kAt);
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(Tree(*made), std::set<std::string>{"zarn-agent"});
  EXPECT_EQ(ModeOf(path("data/backups")), 0700u);
  EXPECT_EQ(ModeOf(*made), 0700u);
  // And without even an executable.
  made = Backup(path("data2"), path("bin/missing"), "", kAt);
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_TRUE(Tree(*made).empty());
}

TEST_F(BackupTest, FailuresAreReturned) {
  const std::string bin = path("bin/zarn-agent");
  WriteMode(bin, FakeELF("x"), 0755);
  WriteMode(path("data/backups"), "a file where the directory belongs", 0644);
  auto made = Backup(path("data"), bin, "", kAt);
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().text.find("mkdir"), std::string::npos) << made.error().text;

  // An executable that is a symbolic link is not followed.
  ASSERT_EQ(::symlink(bin.c_str(), path("bin/link").c_str()), 0);
  made = Backup(path("data2"), path("bin/link"), "", kAt);
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().text.find("bin/link"), std::string::npos) << made.error().text;
}

TEST_F(BackupTest, CopyFileLeavesNoTemporaryExceptAfterAFailedRename) {
  const std::string src = path("src"), dst = path("out/dir/dst");
  WriteMode(src, "content", 0644);
  ASSERT_TRUE(copyFile(src, dst, 0750));
  EXPECT_EQ(ReadAll(dst), "content");
  EXPECT_EQ(ModeOf(dst), 0750u);
  EXPECT_EQ(ModeOf(path("out/dir")), 0755u);
  EXPECT_FALSE(fs::exists(dst + ".tmp"));

  auto missing = copyFile(path("missing"), path("m/dst"), 0644);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorCode::kNotFound));
  EXPECT_FALSE(fs::exists(path("m")));

  // A source that cannot be read as a file: the temporary is removed.
  fs::create_directories(path("a-dir"));
  EXPECT_FALSE(copyFile(path("a-dir"), path("d/dst"), 0644));
  EXPECT_FALSE(fs::exists(path("d/dst.tmp")));

  // A symbolic link as source is refused, never followed.
  ASSERT_EQ(::symlink(src.c_str(), path("link").c_str()), 0);
  EXPECT_FALSE(copyFile(path("link"), path("l/dst"), 0644));

  // The rename over a non-empty directory fails and the temporary stays.
  WriteMode(path("busy/inside"), "x", 0644);
  EXPECT_FALSE(copyFile(src, path("busy"), 0644));
  EXPECT_EQ(ReadAll(path("busy.tmp")), "content");
}

TEST_F(BackupTest, RestorePutsTheBackedUpExecutableBack) {
  const std::string bin = path("bin/zarn-agent");
  WriteMode(bin, FakeELF("old"), 0755);
  auto made = Backup(path("data"), bin, "", kAt);
  ASSERT_TRUE(made);
  ASSERT_TRUE(InstallBinary(bin, FakeELF("new")));
  EXPECT_EQ(ReadAll(bin), FakeELF("new"));
  ASSERT_TRUE(restore(bin, *made));
  EXPECT_EQ(ReadAll(bin), FakeELF("old"));
  EXPECT_EQ(ModeOf(bin), 0755u);
  // Nothing to restore from a backup without an executable.
  fs::remove(*made + "/zarn-agent");
  EXPECT_FALSE(restore(bin, *made));
}

TEST_F(BackupTest, InstallReplacesInOneStep) {
  const std::string bin = path("usr/bin/zarn-agent");
  ASSERT_TRUE(InstallBinary(bin, FakeELF("first")));
  EXPECT_EQ(ReadAll(bin), FakeELF("first"));
  EXPECT_EQ(ModeOf(bin), 0755u);
  EXPECT_EQ(ModeOf(path("usr/bin")), 0755u);

  // A process holding the old file keeps reading the old content.
  struct stat before {};
  ASSERT_EQ(::stat(bin.c_str(), &before), 0);
  ASSERT_TRUE(InstallBinary(bin, FakeELF("second")));
  struct stat after {};
  ASSERT_EQ(::stat(bin.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(ReadAll(bin), FakeELF("second"));
  EXPECT_EQ(Tree(path("usr/bin")), std::set<std::string>{"zarn-agent"});
}

TEST_F(BackupTest, FailedWriteLeavesNoPartialFile) {
  const std::string bin = path("bin/zarn-agent");
  WriteMode(bin, FakeELF("old"), 0755);
  // The file-size limit makes the write fail part way (EFBIG instead of SIGXFSZ).
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = InstallBinary(bin, FakeELF("big", 1 << 20));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, previous);

  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text.find("write " + bin + ".new"), std::string::npos) << st.error().text;
  EXPECT_EQ(Tree(path("bin")), std::set<std::string>{"zarn-agent"});
  EXPECT_EQ(ReadAll(bin), FakeELF("old"));
}

TEST_F(BackupTest, PruneKeepsTheNewestStampsAndNothingElseIsTouched) {
  const std::string backups = path("data/backups");
  for (int day = 1; day <= 8; ++day) {
    WriteMode(backups + "/2025010" + std::to_string(day) + "T000000Z/zarn-agent", "x", 0755);
  }
  fs::create_directories(backups + "/manual-copy");
  fs::create_directories(backups + "/20250101T000000Z.old");
  fs::create_directories(backups + "/2025010T000000Z");
  WriteMode(backups + "/20240101T000000Z", "a file with a stamp name", 0644);
  WriteMode(path("outside/keep"), "x", 0644);
  ASSERT_EQ(::symlink(path("outside").c_str(), (backups + "/20230101T000000Z").c_str()), 0);
  WriteMode(backups + "/20250101T000000Z/link-target", "x", 0644);
  ASSERT_EQ(
      ::symlink(path("outside").c_str(), (backups + "/20250101T000000Z/into-outside").c_str()), 0);

  ASSERT_TRUE(PruneBackups(path("data"), kKeepBackups));
  EXPECT_EQ(Tree(backups).count("manual-copy/"), 1u);
  std::set<std::string> top;
  for (const auto& e : fs::directory_iterator(backups)) top.insert(e.path().filename().string());
  EXPECT_EQ(top, (std::set<std::string>{"20250104T000000Z", "20250105T000000Z", "20250106T000000Z",
                                        "20250107T000000Z", "20250108T000000Z", "manual-copy",
                                        "20250101T000000Z.old", "2025010T000000Z",
                                        "20240101T000000Z", "20230101T000000Z"}));
  // Links inside a removed backup were removed, not followed.
  EXPECT_EQ(ReadAll(path("outside/keep")), "x");

  // Nothing to prune: no backups directory at all.
  EXPECT_TRUE(PruneBackups(path("nowhere"), kKeepBackups));
  // A backups path that is not a directory is an error.
  WriteMode(path("odd/backups"), "x", 0644);
  EXPECT_FALSE(PruneBackups(path("odd"), kKeepBackups));
}

TEST_F(BackupTest, CopyDirSkipsLinksAndSpecialFiles) {
  const std::string src = path("tree");
  WriteMode(src + "/a.txt", "a", 0604);
  WriteMode(src + "/d/b.txt", "b", 0600);
  WriteMode(path("secret/data"), "outside", 0600);
  ASSERT_EQ(::symlink(path("secret").c_str(), (src + "/d/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink(path("secret/data").c_str(), (src + "/filelink").c_str()), 0);
  ASSERT_TRUE(copyDir(src, path("copy")));
  EXPECT_EQ(Tree(path("copy")), (std::set<std::string>{"a.txt", "d/", "d/b.txt"}));
  EXPECT_EQ(ModeOf(path("copy/a.txt")), 0604u);

  // A root that is itself a link copies nothing.
  ASSERT_EQ(::symlink(src.c_str(), path("rootlink").c_str()), 0);
  ASSERT_TRUE(copyDir(path("rootlink"), path("copy2")));
  EXPECT_FALSE(fs::exists(path("copy2")));
  EXPECT_FALSE(copyDir(path("missing"), path("copy3")));
}

}  // namespace
}  // namespace zarn::update
