/*
 * Tests the update module's backup steps: Backup copies the executable with a sha256 sidecar into
 * a directory under the data root's backups, named after a timestamp. The same backup takes the
 * configuration directory, every agent directory that holds a meta.json, and a wallets directory
 * that others cannot write. Helpers plant files with exact modes and compare whole trees as sets
 * of paths, so any extra or missing entry fails a check. Later tests cover the pieces Backup and
 * updates rest on: copyFile, copyDir, restore's digest check, InstallBinary's rename,
 * PruneBackups, and per-agent bounds that are logged rather than returned as errors.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/fs_plant.hpp"
#include "support/temp_dir.hpp"
#include "update/feed.hpp"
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

// Parents are created and the bytes written before chmod, so a restrictive mode such as 0 or 0600
// never blocks the write itself; a failing ASSERT here only leaves this helper, not the calling
// test.
void WriteMode(const std::string& path, std::string_view bytes, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  WriteAll(path, bytes);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Every path under root, relative to it, directories with a trailing slash.
std::set<std::string> Tree(const std::string& root) {
  // Relative paths let sets from different roots be compared; a symlink to a directory is listed
  // without the slash, and the iterator does not follow links by default, so its target is never
  // walked.
  std::set<std::string> out;
  // With the error_code overload, a missing root gives an empty set instead of throwing.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    out.insert(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
  }
  return out;
}

class BackupTest : public ::testing::Test {
 protected:
  // The mask is fixed at 022 because expectations of 0755 for created directories (data, config,
  // usr/bin, copy/d) are written against it.
  BackupTest() { ::umask(022); }
  std::string path(const std::string& rel) const { return dir_ / rel; }
  zarn::testing::TempDir dir_;
};

TEST_F(BackupTest, StampIsUTCToTheSecond) {
  // The 678 ms in kAt are dropped: the stamp shows second 05, not a rounded 06.
  EXPECT_EQ(BackupStamp(kAt), "20250102T030405Z");
  // Time{} is the epoch, so the format also holds for a zero time.
  EXPECT_EQ(BackupStamp(Time{}), "19700101T000000Z");
}

TEST_F(BackupTest, CopiesExecutableConfigurationAndAgents) {
  const std::string root = path("data"), bin = path("bin/zarn-agent"), conf = path("etc");
  WriteMode(bin, FakeELF("old"), 0700);
  WriteMode(conf + "/config.toml", "a = 1", 0640);
  WriteMode(conf + "/x-accounts.toml", "", 0);  // no permission bits at all
  WriteMode(conf + "/sub/deep.txt", "deep", 0644);
  // Neither this symlink nor the FIFO below may appear in the copy's config directory.
  ASSERT_EQ(::symlink("/etc/passwd", (conf + "/passwd-link").c_str()), 0);
  ASSERT_EQ(::mkfifo((conf + "/fifo").c_str(), 0600), 0);
  WriteMode(root + "/gpu0/meta.json", "{}", 0644);
  WriteMode(root + "/gpu0/keys/ledger.key", "secret", 0600);
  WriteMode(root + "/x-alice/meta.json", "{}", 0644);
  WriteMode(root + "/not-agent/state.json", "{}", 0644);                    // no meta.json
  WriteMode(root + "/backups/20240101T000000Z/zarn-agent", "older", 0755);  // never copied
  // A plain file at the root is not an agent directory and must not be copied.
  WriteMode(root + "/update-result.json", "{}", 0644);
  WriteMode(path("elsewhere/meta.json"), "{}", 0644);
  // The link's target holds a meta.json, yet no agents/linked is expected, so an agent directory
  // reached through a link is skipped.
  ASSERT_EQ(::symlink(path("elsewhere").c_str(), (root + "/linked").c_str()), 0);
  WriteMode(root + "/wallets/gpu0/wallet.json", "{}", 0600);
  WriteMode(root + "/wallets/gpu0/keys/wallet.key", "wallet secret", 0600);
  // Mode 0700 leaves wallets writable by no one else, which is what lets it be copied here.
  ASSERT_EQ(::chmod((root + "/wallets").c_str(), 0700), 0);

  // Arguments are the data root, the executable, the configuration directory and the time whose
  // stamp names the new directory.
  auto backup = Backup(root, bin, conf, kAt);
  ASSERT_TRUE(backup) << backup.error().text;
  const std::string* made = &backup->path;
  EXPECT_EQ(*made, root + "/backups/20250102T030405Z");
  // Missing from this set: the older backups, update-result.json, not-agent, linked and the config
  // link and FIFO; the executable keeps the name zarn-agent and the configuration lands under
  // config.
  EXPECT_EQ(Tree(*made), (std::set<std::string>{
                             "zarn-agent",
                             "zarn-agent.sha256",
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
                             "wallets/",
                             "wallets/gpu0/",
                             "wallets/gpu0/keys/",
                             "wallets/gpu0/keys/wallet.key",
                             "wallets/gpu0/wallet.json",
                         }));
  EXPECT_EQ(ReadAll(*made + "/wallets/gpu0/keys/wallet.key"), "wallet secret");
  EXPECT_EQ(ModeOf(*made + "/wallets/gpu0/keys/wallet.key"), 0600u);
  EXPECT_EQ(ReadAll(*made + "/zarn-agent"), FakeELF("old"));
  // The sidecar holds the hex digest followed by a newline.
  EXPECT_EQ(ReadAll(*made + "/zarn-agent.sha256"), SumHex(FakeELF("old")) + "\n");
  EXPECT_EQ(ReadAll(*made + "/agents/gpu0/keys/ledger.key"), "secret");
  // The backup directory is 0700; the executable comes out 0755 though its source was 0700.
  EXPECT_EQ(ModeOf(*made), 0700u);
  EXPECT_EQ(ModeOf(*made + "/zarn-agent"), 0755u);
  EXPECT_EQ(ModeOf(*made + "/config"), 0755u);
  EXPECT_EQ(ModeOf(*made + "/config/config.toml"), 0640u);
  // The source had mode 0, and the copy is 0600, so every copied file stays readable and writable
  // by its owner.
  EXPECT_EQ(ModeOf(*made + "/config/x-accounts.toml"), 0600u);
  EXPECT_EQ(ModeOf(*made + "/agents/gpu0/keys/ledger.key"), 0600u);
}

// Only a wallets directory that no one else can write holds the wallets.
TEST_F(BackupTest, AWalletsDirectoryOthersCanWriteIsNotCopied) {
  const std::string root = path("data"), bin = path("bin/zarn-agent");
  WriteMode(bin, FakeELF("old"), 0700);
  WriteMode(root + "/wallets/gpu0/wallet.json", "{}", 0600);
  // With 0777 others can write to wallets, so the whole wallets tree is dropped while the backup
  // still succeeds.
  ASSERT_EQ(::chmod((root + "/wallets").c_str(), 0777), 0);
  // An empty configuration path means no configuration is copied.
  auto backup = Backup(root, bin, "", kAt);
  ASSERT_TRUE(backup) << backup.error().text;
  EXPECT_EQ(Tree(backup->path), (std::set<std::string>{"zarn-agent", "zarn-agent.sha256"}));
}

TEST_F(BackupTest, FirstRunHasNothingButTheExecutable) {
  const std::string bin = path("bin/zarn-agent");
  WriteMode(bin, FakeELF("only"), 0755);
  // Missing data root, missing configuration directory.
  auto made = Backup(path("data"), bin, path("no-etc"), kAt);
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(Tree(made->path), (std::set<std::string>{"zarn-agent", "zarn-agent.sha256"}));
  // The missing data root is created 0755 under the fixture's umask, while backups and the stamped
  // directory are 0700.
  EXPECT_EQ(ModeOf(path("data")), 0755u);
  EXPECT_EQ(ModeOf(path("data/backups")), 0700u);
  EXPECT_EQ(ModeOf(made->path), 0700u);
  // And without even an executable.
  made = Backup(path("data2"), path("bin/missing"), "", kAt);
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_TRUE(Tree(made->path).empty());
}

TEST_F(BackupTest, FailuresAreReturned) {
  const std::string bin = path("bin/zarn-agent");
  WriteMode(bin, FakeELF("x"), 0755);
  // A regular file where backups belongs makes the backup fail, with a message naming it.
  WriteMode(path("data/backups"), "a file where the directory belongs", 0644);
  auto made = Backup(path("data"), bin, "", kAt);
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().text.find("backups: not a directory"), std::string::npos)
      << made.error().text;

  // The executable's path is root's own: a link there (into /opt, say) is followed, but only
  // to a regular file.
  ASSERT_EQ(::symlink(bin.c_str(), path("bin/link").c_str()), 0);
  // data2 is a fresh root; the link to the executable is followed and its content copied.
  made = Backup(path("data2"), path("bin/link"), "", kAt);
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(ReadAll(made->path + "/zarn-agent"), FakeELF("x"));
  ASSERT_EQ(::mkfifo(path("bin/fifo").c_str(), 0600), 0);
  // A FIFO at the executable's path is refused even though it exists.
  made = Backup(path("data3"), path("bin/fifo"), "", kAt);
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().text.find("not a regular file"), std::string::npos) << made.error().text;

  // A second backup in the same second never writes into the first one's directory.
  made = Backup(path("data2"), bin, "", kAt);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().Is(ErrorCode::kExists)) << made.error().text;
}

TEST_F(BackupTest, CopyFileLeavesNoTemporaryExceptAfterAFailedRename) {
  WriteMode(path("src"), "content", 0644);
  fs::create_directories(path("out"));
  auto from = base::Dir::Open(dir_.path());
  auto to = base::Dir::Open(path("out"));
  ASSERT_TRUE(from && to);
  // open's mode argument is narrowed by the umask, so with 077 a requested 0750 would become 0700
  // unless the mode is set explicitly afterwards; the check below shows it is.
  const mode_t oldMask = ::umask(077);
  auto copied = copyFile(*from, "src", *to, "dst", 0750);
  ::umask(oldMask);
  ASSERT_TRUE(copied) << copied.error().text;
  EXPECT_EQ(ReadAll(path("out/dst")), "content");
  EXPECT_EQ(ModeOf(path("out/dst")), 0750u) << "the umask never narrows a copy";
  // The copy is staged as dst.tmp and renamed; after success no temporary may remain.
  EXPECT_FALSE(fs::exists(path("out/dst.tmp")));

  auto missing = copyFile(*from, "missing", *to, "m", 0644);
  ASSERT_FALSE(missing);
  // A missing source maps to kNotFound rather than a generic failure.
  EXPECT_TRUE(missing.error().Is(ErrorCode::kNotFound));

  // Sources that are not regular files are refused without leaving a temporary.
  fs::create_directories(path("a-dir"));
  ASSERT_EQ(::symlink(path("src").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // Each refused source leaves no d.tmp, so the refusal comes before any temporary is written.
  for (const char* bad : {"a-dir", "link", "fifo"}) {
    EXPECT_FALSE(copyFile(*from, bad, *to, "d", 0644)) << bad;
    EXPECT_FALSE(fs::exists(path("out/d.tmp"))) << bad;
  }

  // The rename over a non-empty directory fails and the temporary stays.
  WriteMode(path("out/busy/inside"), "x", 0644);
  // rename cannot put a regular file in place of a directory, so this copy fails only after
  // busy.tmp is fully written.
  EXPECT_FALSE(copyFile(*from, "src", *to, "busy", 0644));
  EXPECT_EQ(ReadAll(path("out/busy.tmp")), "content");
}

TEST_F(BackupTest, RestorePutsTheBackedUpExecutableBack) {
  const std::string bin = path("bin/zarn-agent");
  WriteMode(bin, FakeELF("old"), 0755);
  // Each backup exposes both path, a string, and dir, which restore takes.
  auto made = Backup(path("data"), bin, "", kAt);
  ASSERT_TRUE(made);
  ASSERT_TRUE(InstallBinary(bin, FakeELF("new")));
  EXPECT_EQ(ReadAll(bin), FakeELF("new"));
  // Under umask 077 the restored executable must still come back 0755.
  const mode_t oldMask = ::umask(077);
  auto restored = restore(bin, made->dir);
  ::umask(oldMask);
  ASSERT_TRUE(restored) << restored.error().text;
  EXPECT_EQ(ReadAll(bin), FakeELF("old"));
  EXPECT_EQ(ModeOf(bin), 0755u);

  // A backed-up executable that no longer matches its recorded digest is never installed.
  ASSERT_TRUE(InstallBinary(bin, FakeELF("new")));
  // Overwrites the backed-up executable without touching zarn-agent.sha256, so the recorded digest
  // no longer matches.
  WriteMode(made->path + "/zarn-agent", FakeELF("planted"), 0755);
  auto refused = restore(bin, made->dir);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("does not match its recorded sha256"), std::string::npos)
      << refused.error().text;
  EXPECT_EQ(ReadAll(bin), FakeELF("new"));
  // The refusal leaves no staging file beside the installed binary.
  EXPECT_EQ(Tree(path("bin")), std::set<std::string>{"zarn-agent"});

  // Nothing to restore from a backup without an executable.
  fs::remove(made->path + "/zarn-agent");
  // Once the backed-up executable is gone, restore fails and the installed binary stays as it was.
  EXPECT_FALSE(restore(bin, made->dir));
  EXPECT_EQ(ReadAll(bin), FakeELF("new"));
}

TEST_F(BackupTest, InstallReplacesInOneStep) {
  const std::string bin = path("usr/bin/zarn-agent");
  // The missing usr/bin is created as needed.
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
  // A new inode number is the observable sign that the file was replaced by rename, not rewritten
  // in place.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(ReadAll(bin), FakeELF("second"));
  // No staging file is left next to the installed binary.
  EXPECT_EQ(Tree(path("usr/bin")), std::set<std::string>{"zarn-agent"});
}

TEST_F(BackupTest, FailedWriteLeavesNoPartialFile) {
  const std::string bin = path("bin/zarn-agent");
  WriteMode(bin, FakeELF("old"), 0755);
  // The file-size limit makes the write fail part way (EFBIG instead of SIGXFSZ).
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // The limit and the signal disposition are both put back right after the call, before any
  // assertion can return early, so later tests run unaffected.
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // 1 MiB of content against a 64 KiB limit makes the write fail partway through.
  auto st = InstallBinary(bin, FakeELF("big", 1 << 20));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, previous);

  ASSERT_FALSE(st);
  // The error names the staging file bin + ".new", and the tree check below shows that file was
  // removed.
  EXPECT_NE(st.error().text.find("write " + bin + ".new"), std::string::npos) << st.error().text;
  EXPECT_EQ(Tree(path("bin")), std::set<std::string>{"zarn-agent"});
  EXPECT_EQ(ReadAll(bin), FakeELF("old"));
}

TEST_F(BackupTest, PruneKeepsTheNewestStampsAndNothingElseIsTouched) {
  const std::string backups = path("data/backups");
  // Eight stamp directories, 20250101 through 20250108.
  for (int day = 1; day <= 8; ++day) {
    WriteMode(backups + "/2025010" + std::to_string(day) + "T000000Z/zarn-agent", "x", 0755);
  }
  // These entries do not count as backups: a suffix after the stamp, a seven-digit date, a regular
  // file and a symlink with a stamp name must all survive.
  fs::create_directories(backups + "/manual-copy");
  fs::create_directories(backups + "/20250101T000000Z.old");
  fs::create_directories(backups + "/2025010T000000Z");
  WriteMode(backups + "/20240101T000000Z", "a file with a stamp name", 0644);
  WriteMode(path("outside/keep"), "x", 0644);
  ASSERT_EQ(::symlink(path("outside").c_str(), (backups + "/20230101T000000Z").c_str()), 0);
  // The oldest stamp holds a link out of the tree; pruning must remove the link, not what it
  // points to.
  WriteMode(backups + "/20250101T000000Z/link-target", "x", 0644);
  ASSERT_EQ(
      ::symlink(path("outside").c_str(), (backups + "/20250101T000000Z/into-outside").c_str()), 0);

  // The expected set keeps 20250104 through 20250108, so of eight stamps the five newest remain
  // and the three oldest are deleted.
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

// An agent directory belongs to the service account, which may fill it with whatever it
// likes: its backup stays within bounds, and nothing in it stops the backup of the rest.
class AgentBounds : public BackupTest {
 protected:
  // Each test starts with node1 (a meta.json and a 0600 key) and node2, both agents because each
  // holds meta.json; tests then grow node1 past a bound.
  AgentBounds() {
    WriteMode(bin_, FakeELF("old"), 0755);
    WriteMode(agent("meta.json"), "{}", 0644);
    WriteMode(agent("keys/ledger.key"), "secret", 0600);
    WriteMode(root_ + "/node2/meta.json", "{}", 0644);
  }
  std::string agent(const std::string& rel) const { return root_ + "/node1/" + rel; }
  // Where an entry of node1 lands inside the backup stamped from kAt.
  std::string copy(const std::string& rel) const {
    return root_ + "/backups/" + BackupStamp(kAt) + "/agents/node1/" + rel;
  }
  Result<BackupDir> backup() {
    // The logger collects the lines Backup reports about content it leaves out, since those cases
    // do not fail the call.
    return Backup(root_, bin_, "", kAt, [this](const std::string& line) { log_.push_back(line); });
  }
  // The backup holds the executable, node1's own files and node2 whole.
  void expectTheRestBackedUp() const {
    const std::string made = root_ + "/backups/" + BackupStamp(kAt);
    EXPECT_EQ(ReadAll(made + "/zarn-agent"), FakeELF("old"));
    EXPECT_EQ(ReadAll(copy("keys/ledger.key")), "secret");
    EXPECT_EQ(ReadAll(made + "/agents/node2/meta.json"), "{}");
  }
  // Sums allocated blocks, 512 bytes each, using lstat so links count as themselves; unlike file
  // sizes, this tells a sparse copy from one written out in full.
  static std::uint64_t DiskBytes(const std::string& root) {
    std::uint64_t used = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) == 0) {
        used += static_cast<std::uint64_t>(st.st_blocks) * 512;
      }
    }
    return used;
  }

  const std::string root_ = path("data"), bin_ = path("bin/zarn-agent");
  std::vector<std::string> log_;
};

// The exact line logged once when node1 passes any bound; 67108864 bytes is 64 MiB.
const std::string kLimitsLine =
    "backup of node1: left out what lies beyond 8 levels, 1024 entries or 67108864 bytes";

// A service's file-descriptor limit, as systemd and login shells set it.
class OpenFileLimit {
 public:
  // Only the soft limit is lowered and the old values are kept, so the destructor can put them
  // back; copying is deleted so a single object restores them.
  explicit OpenFileLimit(rlim_t n) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    struct rlimit small = old_;
    small.rlim_cur = n;
    ::setrlimit(RLIMIT_NOFILE, &small);
  }
  ~OpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  OpenFileLimit(const OpenFileLimit&) = delete;
  OpenFileLimit& operator=(const OpenFileLimit&) = delete;

 private:
  struct rlimit old_ {};
};

TEST_F(AgentBounds, ADeepTreeIsCutAtItsDepth) {
  std::string deep = agent("d");
  for (int level = 1; level < 700; ++level) deep += "/d";
  fs::create_directories(deep);
  WriteMode(deep + "/bottom", "x", 0644);
  // Starts as an error so made exists before the scope, letting the limit be dropped before any
  // assertion runs.
  Result<BackupDir> made = Result<BackupDir>(tl::unexpect, Error{});
  {
    // 699 nested levels run under a 1024-descriptor limit, and the backup must still succeed.
    const OpenFileLimit limit(1024);
    made = backup();
  }
  ASSERT_TRUE(made) << made.error().text;
  expectTheRestBackedUp();
  std::string copied = copy("d");
  // copied ends as d followed by depth − 1 more /d: the deepest directory kept, with one level
  // more absent.
  for (int level = 1; level < kAgentBackupLimits.depth; ++level) copied += "/d";
  EXPECT_TRUE(fs::is_directory(copied));
  EXPECT_FALSE(fs::exists(copied + "/d"));
  EXPECT_EQ(log_, std::vector<std::string>{kLimitsLine});
}

TEST_F(AgentBounds, FilesCountByTheirSizeSparseOrNot) {
  // 256 MiB that take no room on disk until a copy writes them out.
  WriteMode(agent("sparse"), "", 0644);
  // 256 << 20 gives 256 MiB of apparent size with no data written, already over 64 MiB on its own.
  ASSERT_EQ(::truncate(agent("sparse").c_str(), 256 << 20), 0);
  // Two files of 40 MiB: the second goes beyond 64 MiB.
  for (const char* name : {"a-first", "b-second"}) {
    WriteMode(agent(name), "", 0600);
    ASSERT_EQ(::truncate(agent(name).c_str(), 40 << 20), 0);
  }
  auto made = backup();
  ASSERT_TRUE(made) << made.error().text;
  expectTheRestBackedUp();
  EXPECT_EQ(fs::file_size(copy("a-first")), 40u << 20);
  EXPECT_FALSE(fs::exists(copy("b-second")));
  EXPECT_FALSE(fs::exists(copy("sparse")));
  // At most 41 MiB on disk: a-first's 40 MiB plus slack for small files and directories, so the
  // sparse file was never written out.
  EXPECT_LE(DiskBytes(made->path), (41u << 20));
  EXPECT_EQ(log_, std::vector<std::string>{kLimitsLine});
}

TEST_F(AgentBounds, EntriesAreCountedAcrossTheTree) {
  fs::create_directories(agent("many/sub"));
  // 1400 files plus their directories go well beyond 1024 entries.
  for (int i = 0; i < 700; ++i) WriteMode(agent("many/f" + std::to_string(i)), "", 0644);
  for (int i = 0; i < 700; ++i) WriteMode(agent("many/sub/g" + std::to_string(i)), "", 0644);
  auto made = backup();
  ASSERT_TRUE(made) << made.error().text;
  expectTheRestBackedUp();
  std::size_t entries = 0;
  for (auto it = fs::recursive_directory_iterator(made->path + "/agents/node1"); it != fs::end(it);
       ++it) {
    ++entries;
  }
  // The iterator yields files and directories alike, and the total must equal the entry bound
  // exactly, so both kinds count.
  EXPECT_EQ(entries, kAgentBackupLimits.entries);
  EXPECT_EQ(log_, std::vector<std::string>{kLimitsLine});
  // Within the bounds nothing is logged.
  log_.clear();
  fs::remove_all(agent("many"));
  // Removing the earlier backup avoids the kExists collision a second backup at kAt would hit.
  fs::remove_all(root_ + "/backups");
  ASSERT_TRUE(backup());
  EXPECT_TRUE(log_.empty());
}

TEST_F(AgentBounds, AnAgentThatCannotBeCopiedIsLeftOutAndTheRestIsKept) {
  // Writes beyond 64 KiB fail: node1's large file cannot be copied, the rest can.
  WriteMode(agent("big"), std::string(1 << 20, 'b'), 0600);
  Result<BackupDir> made = Result<BackupDir>(tl::unexpect, Error{});
  {
    const zarn::testing::FileSizeLimit limit(64 * 1024);
    made = backup();
  }
  ASSERT_TRUE(made) << made.error().text;
  const std::string dir = root_ + "/backups/" + BackupStamp(kAt);
  EXPECT_EQ(ReadAll(dir + "/zarn-agent"), FakeELF("old"));
  EXPECT_EQ(ReadAll(dir + "/agents/node2/meta.json"), "{}");
  // An agent that fails to copy is logged and its partial copy removed, while node2 and the
  // executable remain.
  EXPECT_FALSE(fs::exists(dir + "/agents/node1")) << "no partial copy is kept";
  ASSERT_EQ(log_.size(), 1u);
  // rfind from position 0 checks for a prefix.
  EXPECT_EQ(log_[0].rfind("backup of node1: write ", 0), 0u) << log_[0];
  EXPECT_NE(log_[0].find("; not backed up"), std::string::npos) << log_[0];
}

// What is root's own (the executable, the configuration, the wallets) must be whole: a backup
// that fails there is removed, not left to take the place of an older one.
TEST_F(AgentBounds, AFailedBackupLeavesNothingBehind) {
  // A 1 MiB wallet under a 0700 wallets directory is included, and it cannot be written within 64
  // KiB.
  WriteMode(root_ + "/wallets/node1/wallet.json", std::string(1 << 20, 'w'), 0600);
  ASSERT_EQ(::chmod((root_ + "/wallets").c_str(), 0700), 0);
  Result<BackupDir> made = Result<BackupDir>(tl::unexpect, Error{});
  {
    const zarn::testing::FileSizeLimit limit(64 * 1024);
    made = backup();
  }
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().text.find("wallet.json"), std::string::npos) << made.error().text;
  // backups itself remains but is empty, so the stamped directory was deleted after the failure.
  EXPECT_TRUE(fs::is_directory(root_ + "/backups"));
  EXPECT_TRUE(fs::is_empty(root_ + "/backups"));
}

TEST_F(BackupTest, CopyDirSkipsLinksAndSpecialFiles) {
  const std::string src = path("tree");
  WriteMode(src + "/a.txt", "a", 0604);
  WriteMode(src + "/d/b.txt", "b", 0600);
  WriteMode(path("secret/data"), "outside", 0600);
  ASSERT_EQ(::symlink(path("secret").c_str(), (src + "/d/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink(path("secret/data").c_str(), (src + "/filelink").c_str()), 0);
  ASSERT_EQ(::mkfifo((src + "/fifo").c_str(), 0600), 0);
  auto tree = base::Dir::Open(src);
  auto top = base::Dir::Open(dir_.path());
  ASSERT_TRUE(tree && top);
  // copyDir takes an open source directory, an open destination parent and the name to create
  // there.
  ASSERT_TRUE(copyDir(*tree, *top, "copy"));
  // Links to a directory and to a file, and the FIFO, are all absent, so nothing outside the tree
  // is reached.
  EXPECT_EQ(Tree(path("copy")), (std::set<std::string>{"a.txt", "d/", "d/b.txt"}));
  // A file keeps its source mode, here 0604, while the directory d comes out 0755.
  EXPECT_EQ(ModeOf(path("copy/a.txt")), 0604u);
  EXPECT_EQ(ModeOf(path("copy/d")), 0755u);
}

}  // namespace
}  // namespace zarn::update
