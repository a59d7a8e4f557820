// The updater and `init` run as root in a data root where the service account owns every agent
// directory. Each root-run entry point is driven over the table of things that account can
// plant; nothing outside the data root may change.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "agent/layout.hpp"
#include "support/fs_plant.hpp"
#include "support/temp_dir.hpp"
#include "update/install.hpp"
#include "update/result.hpp"
#include "update/systemctl.hpp"
#include "update_support.hpp"

namespace zarn::update {
namespace {

namespace fs = std::filesystem;
using testing::FakeELF;
using testing::ReadAll;
using zarn::testing::AllPlants;
using zarn::testing::ModeOf;
using zarn::testing::Plant;
using zarn::testing::PlantAt;
using zarn::testing::Put;
using zarn::testing::TempDir;
using zarn::testing::Victim;

// A fixed time, so BackupStamp(kAt) names the same stamp directory Backup makes, letting tests
// plant at that name in advance.
const Time kAt{std::chrono::milliseconds(1735787045678)};

// nobody stands in for the service account.
std::optional<base::Owner> Nobody() {
  // getpwnam gives null when no such account exists; the resulting nullopt makes SetUp skip.
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) return std::nullopt;
  return base::Owner{pw->pw_uid, pw->pw_gid};
}

uid_t OwnerOf(const std::string& path) {
  struct stat st {};
  // lstat reports a link's own owner, not its target's; a failed call gives uid_t(-1) so it
  // matches no expected owner.
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// Runs f in a child process that has become the service account; its exit status.
int AsServiceAccount(const base::Owner& who, const std::function<bool()>& f) {
  const pid_t pid = ::fork();
  // While still root, the child drops supplementary groups and its group ids before its user id,
  // since after setresuid it could no longer change them. Exit 2 marks a failed switch, 1 a false
  // result and 0 a true one; the parent returns -1 if the child did not exit normally, for example
  // on a signal.
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(who.gid, who.gid, who.gid) != 0 ||
        ::setresuid(who.uid, who.uid, who.uid) != 0) {
      ::_exit(2);
    }
    ::_exit(f() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Bounds a call that a FIFO could block forever.
template <class F>
auto Bounded(F f, const std::string& fifoToFree) {
  // The call runs on its own thread. If it is still running after 20 seconds, opening the FIFO
  // read-write without blocking supplies the missing peer, so a call stuck opening or reading it
  // can return and get() does not hang.
  auto done = std::async(std::launch::async, f);
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "blocked on " << fifoToFree;
    ::close(::open(fifoToFree.c_str(), O_RDWR | O_NONBLOCK));
  }
  return done.get();
}

class RootSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs as root, as the updater and init do";
    service_ = Nobody();
    if (!service_) GTEST_SKIP() << "needs the nobody account";
    ::umask(022);
    ::chmod(tmp_.path().c_str(), 0755);  // the service account walks down to the data root
    fs::create_directories(root_);
    // The binary starts as FakeELF("old"); the restore test expects exactly these bytes back.
    testing::WriteAll(bin_, FakeELF("old"));
    ::chmod(bin_.c_str(), 0755);
    agent::CreateOptions o;
    o.root = root_;
    o.name = "node1";
    o.payout = "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";
    o.serviceAccount = [this] { return service_; };
    auto made = agent::Create(o);
    ASSERT_TRUE(made) << made.error().text;
  }
  std::string at(const std::string& rel) const { return root_ + "/" + rel; }

  TempDir tmp_;
  // Declared after tmp_, so tmp_ is constructed first and these paths are built from it.
  const std::string root_ = tmp_ / "data";
  const std::string bin_ = tmp_ / "zarn-agent";
  std::optional<base::Owner> service_;
};

TEST_F(RootSafety, BackupNeverWritesThroughWhatTheAccountPlanted) {
  Victim victim(tmp_);
  for (const auto& plant : AllPlants()) {
    // In the agent directory: copied only when it is a real file or directory of its own.
    for (const char* name : {"node1/wallet.json", "node1/keys/extra"}) {
      // A top-level file and an entry inside keys are both planted, so flat and nested agent
      // entries are tried with every kind.
      ASSERT_TRUE(PlantAt(plant.kind, at(name), victim)) << plant.name;
    }
    fs::remove_all(at("backups"));
    auto made = Bounded([&] { return Backup(root_, bin_, "", kAt); }, at("node1/wallet.json"));
    ASSERT_TRUE(made) << plant.name << ": " << made.error().text;
    const std::string copy = made->path + "/agents/node1/wallet.json";
    // A hard link is a regular file to lstat, so its copy must be a fresh file with mode 0600.
    // Other non-directory plants must leave no copy at all; a planted real directory is not
    // checked.
    if (plant.kind == Plant::kHardLink) {
      EXPECT_EQ(ModeOf(copy), 0600u) << "copied as our own file, root's only";
    } else if (plant.kind != Plant::kDirectory) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(copy))) << plant.name;
    }
    victim.ExpectIntact("backup with a " + std::string(plant.name));
    // Cleared so the next plant kind starts from the agent directory Create made.
    fs::remove_all(at("node1/wallet.json"));
    fs::remove_all(at("node1/keys/extra"));
  }

  // The backups directory itself, or the stamp directory, planted in advance.
  for (const auto& plant : AllPlants()) {
    fs::remove_all(at("backups"));
    ASSERT_TRUE(PlantAt(plant.kind, at("backups"), victim));
    auto made = Bounded([&] { return Backup(root_, bin_, "", kAt); }, at("backups"));
    // Only a real directory is accepted, and Backup must make it root-owned even though the
    // account planted it; every other kind makes Backup fail.
    if (plant.kind == Plant::kDirectory) {
      EXPECT_TRUE(made) << "a real backups directory of the data root is used";
      EXPECT_EQ(ModeOf(at("backups")), 0700u) << "and made root's only";
      EXPECT_EQ(OwnerOf(at("backups")), 0u);
    } else {
      EXPECT_FALSE(made) << "backups as a " << plant.name;
    }
    victim.ExpectIntact("backups as a " + std::string(plant.name));
  }
  for (const auto& plant : AllPlants()) {
    fs::remove_all(at("backups"));
    fs::create_directories(at("backups"));
    // The stamp for kAt is planted beforehand, and Backup must fail for every kind, a real
    // directory included, so it does not reuse one already there.
    ASSERT_TRUE(PlantAt(plant.kind, at("backups/") + BackupStamp(kAt), victim));
    EXPECT_FALSE(Bounded([&] { return Backup(root_, bin_, "", kAt); }, at("backups")))
        << "stamp directory as a " << plant.name;
    victim.ExpectIntact("stamp as a " + std::string(plant.name));
  }
}

TEST_F(RootSafety, RestoreUsesTheBackupItMadeEvenAfterARename) {
  auto made = Backup(root_, bin_, "", kAt);
  ASSERT_TRUE(made) << made.error().text;
  // The installed binary now differs, so only a restore from the real backup brings back the old
  // bytes.
  ASSERT_TRUE(InstallBinary(bin_, FakeELF("broken release")));
  // The account moves backups/ away during the health wait and plants its own executable.
  fs::rename(at("backups"), at("moved"));
  // A lookalike at the same backups path with a matching checksum file, so checking the sum alone
  // would not reject it; restore gets made->dir from the Backup result and must still bring back
  // the old binary.
  fs::create_directories(at("backups/") + BackupStamp(kAt));
  Put(at("backups/") + BackupStamp(kAt) + "/zarn-agent", FakeELF("attacker"));
  Put(at("backups/") + BackupStamp(kAt) + "/zarn-agent.sha256", SumHex(FakeELF("attacker")) + "\n");
  ASSERT_TRUE(restore(bin_, made->dir));
  EXPECT_EQ(ReadAll(bin_), FakeELF("old"));
}

TEST_F(RootSafety, PruneRemovesLinksNeverWhatTheyPointTo) {
  Victim victim(tmp_);
  Put(victim.dir() + "/keep", "k");
  for (int day = 1; day <= 7; ++day) {
    // Seven stamp-named directories, one for each of days 1 to 7. Day 1 is then replaced by a link
    // to the victim directory, and day 2 gets a link inside it.
    fs::create_directories(at("backups/2024010") + std::to_string(day) + "T000000Z");
  }
  fs::remove_all(at("backups/20240101T000000Z"));
  ASSERT_EQ(::symlink(victim.dir().c_str(), at("backups/20240101T000000Z").c_str()), 0);
  ASSERT_EQ(::symlink(victim.dir().c_str(), at("backups/20240102T000000Z/inner").c_str()), 0);
  // Day 2 is the oldest real stamp directory and is pruned, its inner link removed without
  // following it; the day-1 link is left alone and the victim's file survives.
  ASSERT_TRUE(PruneBackups(root_, kKeepBackups));
  EXPECT_FALSE(fs::exists(at("backups/20240102T000000Z")));
  EXPECT_TRUE(fs::is_symlink(at("backups/20240101T000000Z"))) << "not a stamp directory";
  EXPECT_EQ(ReadAll(victim.dir() + "/keep"), "k");

  fs::remove_all(at("backups"));
  ASSERT_EQ(::symlink(victim.dir().c_str(), at("backups").c_str()), 0);
  // With backups itself a link, pruning fails even when asked to keep none.
  EXPECT_FALSE(PruneBackups(root_, 0));
  EXPECT_EQ(ReadAll(victim.dir() + "/keep"), "k");
}

TEST_F(RootSafety, ResultRecordIsWrittenForTheServicesAndNeverThroughAPlant) {
  Victim victim(tmp_);
  for (const auto& plant : AllPlants()) {
    // Every read path must refuse a planted record: LoadResult finds nothing and MarkReported
    // fails.
    ASSERT_TRUE(PlantAt(plant.kind, at("update-result.json"), victim));
    auto loaded = Bounded([&] { return LoadResult(root_); }, at("update-result.json"));
    EXPECT_FALSE(loaded.found) << plant.name;
    EXPECT_FALSE(Bounded([&] { return MarkReported(root_); }, at("update-result.json")))
        << plant.name;
    // Given service_ as owner, writeResult must replace any non-directory plant with a regular
    // 0644 file owned by the service account; a real directory at the name makes it fail.
    auto written = writeResult(root_, "0.5.0", "0.6.0", "ok", false, service_);
    if (plant.kind == Plant::kDirectory) {
      EXPECT_FALSE(written);
    } else {
      EXPECT_TRUE(written) << plant.name << ": " << written.error().text;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at("update-result.json"))));
      EXPECT_EQ(OwnerOf(at("update-result.json")), service_->uid);
      EXPECT_EQ(ModeOf(at("update-result.json")), 0644u);
    }
    victim.ExpectIntact("result over a " + std::string(plant.name));
    fs::remove_all(at("update-result.json"));
  }

  // Written by root, reported by the service account: once, and marked so.
  ASSERT_TRUE(writeResult(root_, "0.5.0", "0.6.0", "ok", false, service_));
  // The child runs MarkReported as nobody, so exit 0 shows the account can update the record root
  // wrote, and the record stays owned by the account.
  EXPECT_EQ(AsServiceAccount(*service_, [&] { return MarkReported(root_).has_value(); }), 0);
  auto loaded = LoadResult(root_);
  ASSERT_TRUE(loaded.found);
  EXPECT_TRUE(loaded.doc.Reported);
  EXPECT_EQ(OwnerOf(at("update-result.json")), service_->uid);
}

TEST_F(RootSafety, HealthReadsNoFIFOsDevicesOrLinks) {
  Victim victim(tmp_);
  // The victim holds a valid heartbeat, so following any plant to it would yield a time.
  Put(victim.file(), "1735787045678\n");
  Systemctl sys{root_};
  for (const auto& plant : AllPlants()) {
    ASSERT_TRUE(PlantAt(plant.kind, at("node1/last-heartbeat"), victim));
    const auto beat = Bounded([&] { return sys.Heartbeat("node1"); }, at("node1/last-heartbeat"));
    // A hard link is a regular file in the agent directory, so its result is not checked.
    if (plant.kind != Plant::kHardLink) {
      EXPECT_FALSE(beat) << plant.name;
    }
  }
  fs::remove_all(at("node1"));
  // The agent directory itself becomes a link to a victim directory holding a valid heartbeat.
  ASSERT_EQ(::symlink(victim.dir().c_str(), at("node1").c_str()), 0);
  Put(victim.dir() + "/last-heartbeat", "1735787045678\n");
  EXPECT_FALSE(sys.Heartbeat("node1")) << "the agent directory itself is a link";
}

TEST_F(RootSafety, InitNeverFollowsAPlantedAgentOrKeysDirectory) {
  Victim victim(tmp_);
  agent::CreateOptions o;
  o.root = root_;
  o.payout = "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";
  o.serviceAccount = [this] { return service_; };
  for (const auto& plant : AllPlants()) {
    // A real directory at these names is not a plant to refuse, so only the other kinds are tried.
    if (plant.kind == Plant::kDirectory) continue;
    fs::create_directories(at("agent2"));
    // agent2 is a real directory whose keys entry is planted; Create must fail rather than follow
    // it.
    ASSERT_TRUE(PlantAt(plant.kind, at("agent2/keys"), victim));
    o.name = "agent2";
    EXPECT_FALSE(Bounded([&] { return agent::Create(o); }, at("agent2/keys")))
        << "keys as a " << plant.name;
    fs::remove_all(at("agent2"));
    // Here the agent directory itself is the plant.
    ASSERT_TRUE(PlantAt(plant.kind, at("agent3"), victim));
    o.name = "agent3";
    EXPECT_FALSE(Bounded([&] { return agent::Create(o); }, at("agent3")))
        << "agent directory as a " << plant.name;
    fs::remove_all(at("agent3"));
    victim.ExpectIntact("init with a " + std::string(plant.name));
  }
}

}  // namespace
}  // namespace zarn::update
