// upgrade-now in-process: its options, the root and lock rules, the dry run against a local
// HTTPS feed, and a whole run whose feed cannot be reached. Every outside program is a
// stand-in named by path; nothing here can reach the machine's systemctl or graphics tools.
#include "cli/upgrade.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/settings.hpp"
#include "base/strings.hpp"
#include "i18n/catalog.hpp"
#include "support/deploy.hpp"
#include "support/feed_server.hpp"
#include "support/feed_signer.hpp"
#include "support/fs_plant.hpp"
#include "support/loopback.hpp"
#include "support/stand_in.hpp"
#include "support/temp_dir.hpp"
#include "update/feed.hpp"
#include "update/floor.hpp"

namespace zarn::cli {
namespace {

namespace fs = std::filesystem;
using zarn::testing::Put;
using zarn::testing::Slurp;

constexpr char kFeedPath[] = "/downloads/wallet/linux/latest.json";

struct Ran {
  int code = -1;
  std::string out, err;
};

class UpgradeTest : public ::testing::Test {
 protected:
  UpgradeTest() : tools_(tmp_ / "tools") {
    ::unsetenv("ZARN_AGENT_PASSPHRASE_FILE");
    fs::create_directories(tools_.dir());
    fs::create_directories(tmp_ / "empty");
    fs::create_directories(etc());
    tools_.install("systemctl");
    // No package owns the executable unless a test says so.
    tools_.install("dpkg-query");
    tools_.answer("dpkg-query", "dpkg-query: no path found matching pattern\n", 1);
    env_.dpkgQuery = tools_.path("dpkg-query");
    env_.isRoot = [this] { return isRoot_; };
    env_.systemctl = tools_.path("systemctl");
    env_.gpu = &noTools_;
    env_.feed = {"http://127.0.0.1:" + std::to_string(zarn::testing::ClosedLoopbackPort()) +
                 kFeedPath};
    env_.publicKey = signer_.publicKey();
    env_.ledgerURLs = {"http://127.0.0.1:" + std::to_string(zarn::testing::ClosedLoopbackPort())};
  }

  std::string root() const { return tmp_ / "data"; }
  std::string etc() const { return tmp_ / "etc"; }
  std::string lockPath() const { return root() + "/upgrade.lock"; }

  Ran run(std::vector<std::string> args, const std::string& lang = "en") {
    args.insert(args.end(), {"--binary", tmp_ / "bin/zarn-agent", "--config-dir", etc()});
    std::ostringstream out, err;
    Invocation inv;
    inv.lang = lang;
    inv.catalog = &i18n::ForLanguage(lang);
    inv.dataRoot = root();
    inv.args = std::move(args);
    inv.out = &out;
    inv.err = &err;
    const int code = upgradeWith(inv, env_);
    return {code, out.str(), err.str()};
  }
  static std::string Text(const char* key, const std::string& lang = "en") {
    return std::string(i18n::catalogText(i18n::ForLanguage(lang), key));
  }
  // A manifest signed with the test's key for a 7-byte package; `expires` left out when empty.
  std::string manifest(const std::string& version, const std::string& arch = "amd64",
                       const std::string& expires = "") {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["version"] = version;
    doc["url"] = "https://" + std::string(settings::kLedgerPrimaryHost) + "/zarn-agent.tar.gz";
    doc["sha256"] = update::SumHex("package");
    doc["size"] = 7;
    doc["arch"] = arch;
    if (!expires.empty()) doc["expires"] = expires;
    return signer_.sign(doc);
  }

  zarn::testing::TempDir tmp_;
  zarn::testing::StandIns tools_;
  gpu::OS noTools_{{tmp_ / "empty"}};
  zarn::testing::Signer signer_;
  UpgradeEnv env_;
  bool isRoot_ = true;
};

TEST_F(UpgradeTest, OptionErrorsPrintUsageAndTouchNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},        {"--help"},          {"-h"},        {"extra"},
      {"--dry-run", "x"}, {"--dry-run=maybe"}, {"--binary="}, {"--config-dir", " "},
      {"--binary"},
  };
  for (const auto& args : cases) {
    std::ostringstream out, err;
    Invocation inv;
    inv.lang = "en";
    inv.catalog = &i18n::English();
    inv.dataRoot = root();
    inv.args = args;  // as given: the trailing options of run() would mend "--binary"
    inv.out = &out;
    inv.err = &err;
    EXPECT_EQ(upgradeWith(inv, env_), kExitUsage) << args.front();
    EXPECT_EQ(err.str(), Text("usage") + "\n") << args.front();
    EXPECT_EQ(out.str(), "") << args.front();
  }
  EXPECT_FALSE(fs::exists(root()));
  EXPECT_TRUE(tools_.calls("systemctl").empty());
}

TEST_F(UpgradeTest, WithoutRootOnlyTheDryRunRuns) {
  isRoot_ = false;
  Ran r = run({});
  EXPECT_EQ(r.code, kExitFailed);
  EXPECT_EQ(r.err, Text("needRoot") + "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(root())) << "the lock must not be touched";

  fs::create_directories(root());
  EXPECT_EQ(run({}).code, kExitFailed);
  EXPECT_FALSE(fs::exists(lockPath()));

  r = run({"--dry-run"});
  EXPECT_EQ(r.code, kExitOK) << r.err;
  EXPECT_EQ(r.out, Text("upgradeUnreachable") + "\n");
  EXPECT_FALSE(fs::exists(lockPath()));
}

TEST_F(UpgradeTest, AnUnreadablePassphraseFileEndsTheRunBeforeTheLock) {
  for (const char* dry : {"--dry-run=false", "--dry-run"}) {
    Ran r = run({dry, "--passphrase-file", tmp_ / "missing"});
    EXPECT_EQ(r.code, kExitFailed) << dry;
    EXPECT_NE(r.err.find(tmp_ / "missing"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(UpgradeTest, ABusyLockEndsTheRunAtOnce) {
  zarn::testing::FeedServer feed;
  env_.feed = {feed.url(kFeedPath)};
  auto held = lockUpgrade(root());
  ASSERT_TRUE(held) << held.error().text;

  Ran r = run({});
  EXPECT_EQ(r.code, kExitOK);
  EXPECT_EQ(r.out, Text("upgradeBusy") + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(feed.paths().empty());
  EXPECT_TRUE(tools_.calls("systemctl").empty());

  r = run({}, "zh");
  EXPECT_EQ(r.out, Text("upgradeBusy", "zh") + "\n");
}

TEST_F(UpgradeTest, OtherLockFailuresAreErrors) {
  Put(root(), "not a directory");
  Ran r = run({});
  EXPECT_EQ(r.code, kExitFailed);
  EXPECT_NE(r.err.find(root()), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(UpgradeTest, TheLockIsRootsOwnAndOutlivesTheRun) {
  const std::string nested = tmp_ / "a/b/data";
  {
    auto lock = lockUpgrade(nested);
    ASSERT_TRUE(lock) << lock.error().text;
    EXPECT_EQ(zarn::testing::ModeOf(nested), 0755u);
    EXPECT_EQ(zarn::testing::ModeOf(nested + "/upgrade.lock"), 0600u);
    auto second = lockUpgrade(nested);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().Is(ErrorCode::kLocked));
  }
  EXPECT_TRUE(fs::exists(nested + "/upgrade.lock"));
  EXPECT_TRUE(lockUpgrade(nested));

  // Anyone who can open the file can hold it: one left readable, or another account's, is
  // replaced by a new one of root's, also while someone holds the old one.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  fs::create_directories(root());
  for (const bool foreign : {false, true}) {
    Put(lockPath(), "");
    ::chmod(lockPath().c_str(), 0644);
    if (foreign) {
      ASSERT_EQ(::chown(lockPath().c_str(), 65534, 65534), 0);
    }
    const int squatter = ::open(lockPath().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(squatter, 0);
    ASSERT_EQ(::flock(squatter, LOCK_EX | LOCK_NB), 0);
    auto lock = lockUpgrade(root());
    ASSERT_TRUE(lock) << lock.error().text;
    struct stat held {
    }, mine{};
    ASSERT_EQ(::fstat(squatter, &held), 0);
    ASSERT_EQ(::fstat(lock->fd(), &mine), 0);
    EXPECT_NE(mine.st_ino, held.st_ino);
    EXPECT_EQ(mine.st_uid, 0u);
    EXPECT_EQ(mine.st_mode & 07777, 0600u);
    ::close(squatter);
  }
}

// The data root decides who can replace the lock: only a data root of root's alone keeps the
// lock root's. One that an older installation gave to the service account is taken back; any
// other is refused as it is (an operator's --data-dir may name a directory like /tmp).
TEST_F(UpgradeTest, TheDataRootIsRootsAloneOrRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "needs the nobody account";
  const base::Owner service{nobody->pw_uid, nobody->pw_gid};
  env_.serviceAccount = [service] { return std::optional<base::Owner>(service); };
  struct Case {
    const char* name;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool putRight;
  };
  const std::vector<Case> cases = {
      {"the service account's", service.uid, service.gid, 0755, true},
      {"the service account's, open to all", service.uid, service.gid, 0777, true},
      {"another account's", 4242, 4242, 0755, false},
      {"root's, open to all like /tmp", 0, 0, 01777, false},
      {"root's, group-writable", 0, 0, 0775, false},
      {"root's", 0, 0, 0755, true},
  };
  for (const Case& c : cases) {
    fs::remove_all(root());
    fs::create_directories(root());
    ASSERT_EQ(::chown(root().c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(root().c_str(), c.mode), 0);
    Ran r = run({});
    struct stat st {};
    ASSERT_EQ(::stat(root().c_str(), &st), 0);
    if (c.putRight) {
      EXPECT_EQ(r.code, kExitOK) << c.name << ": " << r.err;
      EXPECT_EQ(st.st_uid, 0u) << c.name;
      EXPECT_EQ(st.st_gid, 0u) << c.name;
      EXPECT_EQ(st.st_mode & 07777, 0755u) << c.name;
      ASSERT_EQ(::stat(lockPath().c_str(), &st), 0) << c.name;
      EXPECT_EQ(st.st_uid, 0u) << c.name;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
    } else {
      EXPECT_EQ(r.code, kExitFailed) << c.name;
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
      EXPECT_EQ(r.err, "data root " + root() + " must be root's and writable by root only (owner " +
                           std::to_string(c.uid) + ", mode " + mode +
                           "); make it root:root 0755 or choose another --data-dir\n")
          << c.name;
      EXPECT_EQ(r.out, "") << c.name;
      EXPECT_EQ(st.st_uid, c.uid) << c.name << " was changed";
      EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name << " was changed";
      EXPECT_FALSE(fs::exists(lockPath())) << c.name;
    }
  }
}

// Two runs never both hold the lock, whoever had the data root before.
TEST_F(UpgradeTest, ASecondRunIsBusyWhileTheFirstHoldsTheLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "needs the nobody account";
  const base::Owner service{nobody->pw_uid, nobody->pw_gid};
  const AccountLookup lookup = [service] { return std::optional<base::Owner>(service); };
  // The service account's data root, with a lock file of its own left in it.
  fs::create_directories(root());
  Put(lockPath(), "");
  for (const std::string& p : {root(), lockPath()}) {
    ASSERT_EQ(::chown(p.c_str(), service.uid, service.gid), 0);
  }
  auto first = lockUpgrade(root(), lookup);
  ASSERT_TRUE(first) << first.error().text;
  struct stat held {};
  ASSERT_EQ(::fstat(first->fd(), &held), 0);
  EXPECT_EQ(held.st_uid, 0u);
  for (int run = 0; run < 3; ++run) {
    auto second = lockUpgrade(root(), lookup);
    ASSERT_FALSE(second) << "run " << run << " holds the lock too";
    EXPECT_TRUE(second.error().Is(ErrorCode::kLocked)) << second.error().text;
  }
  EXPECT_EQ(run({}).out, Text("upgradeBusy") + "\n");

  // A second name of the held lock (linked from elsewhere) makes no run replace it.
  const std::string linked = tmp_ / "linked-lock";
  ASSERT_EQ(::link(lockPath().c_str(), linked.c_str()), 0);
  auto third = lockUpgrade(root(), lookup);
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().Is(ErrorCode::kLocked)) << third.error().text;
  struct stat named {};
  ASSERT_EQ(::lstat(lockPath().c_str(), &named), 0);
  EXPECT_EQ(named.st_ino, held.st_ino);

  // Released, the same file serves the next run: a lock of root's alone is never replaced.
  first->reset();
  ASSERT_EQ(::unlink(linked.c_str()), 0);
  auto next = lockUpgrade(root(), lookup);
  ASSERT_TRUE(next) << next.error().text;
  struct stat again {};
  ASSERT_EQ(::fstat(next->fd(), &again), 0);
  EXPECT_EQ(again.st_ino, held.st_ino);
}

TEST_F(UpgradeTest, PlantedLockFilesNeverReachAnythingElse) {
  const zarn::testing::Victim victim(tmp_);
  fs::create_directories(root());
  struct stat victimStat {};
  ASSERT_EQ(::stat(victim.file().c_str(), &victimStat), 0);
  for (const auto& plant : zarn::testing::AllPlants()) {
    if (!zarn::testing::PlantAt(plant.kind, lockPath(), victim)) continue;
    auto lock = lockUpgrade(root());
    if (lock) {
      // Only a hard link may be replaced by a file of the lock's own.
      EXPECT_EQ(plant.kind, zarn::testing::Plant::kHardLink) << plant.name;
      struct stat st {};
      ASSERT_EQ(::fstat(lock->fd(), &st), 0);
      EXPECT_NE(st.st_ino, victimStat.st_ino) << plant.name;
    }
    victim.ExpectIntact(plant.name);
    std::error_code ec;
    fs::remove_all(lockPath(), ec);
  }
}

// A local HTTPS feed with the test deployment's certificate for 127.0.0.1, trusted through its
// CA as the test deployment's build trusts it.
class DryRunTest : public UpgradeTest {
 protected:
  DryRunTest()
      : feed_(0, zarn::testing::deploy::ServerTLS()),
        client_(net::CurlOptions{zarn::testing::deploy::File("ca.pem")}) {
    env_.feed = {feed_.url(kFeedPath)};
    env_.transport = &client_;
    isRoot_ = false;
  }
  void publish(const std::string& version, const std::string& arch = "amd64",
               const std::string& expires = "") {
    feed_.set(kFeedPath, {200, manifest(version, arch, expires)});
  }

  zarn::testing::FeedServer feed_;
  net::CurlTransport client_;
};

TEST_F(DryRunTest, ReportsWhatAnUpdateWouldDo) {
  ASSERT_TRUE(feed_.listening());
  const std::string installed(settings::kVersion);
  ASSERT_EQ(installed, "0.5.0");
  struct Case {
    std::string version, arch, lang, key;
    std::vector<std::string> values;
  };
  const std::vector<Case> cases = {
      {"0.6.0", "amd64", "en", "upgradeWould", {"0.6.0", "0.5.0"}},
      {"0.5.1-rc.1", "amd64", "en", "upgradeWould", {"0.5.1-rc.1", "0.5.0"}},
      {"0.5.0", "amd64", "en", "upgradeCurrent", {"0.5.0"}},
      {"0.4.99", "amd64", "en", "upgradeCurrent", {"0.5.0"}},
      {"0.6.0", "arm64", "en", "upgradeArch", {"arm64", "amd64"}},
      {"0.6.0", "amd64", "zh", "upgradeWould", {"0.6.0", "0.5.0"}},
      {"0.6.0", "arm64", "zh", "upgradeArch", {"arm64", "amd64"}},
  };
  EXPECT_EQ(base::Substitute(Text("upgradeWould"), {"0.6.0", "0.5.0"}),
            "Would install 0.6.0 (installed 0.5.0).");
  for (const Case& c : cases) {
    publish(c.version, c.arch);
    Ran r = run({"--dry-run"}, c.lang);
    EXPECT_EQ(r.code, kExitOK) << c.version << ": " << r.err;
    EXPECT_EQ(r.out, base::Substitute(Text(c.key.c_str(), c.lang), c.values) + "\n")
        << c.version << " " << c.arch << " " << c.lang;
    EXPECT_EQ(r.err, "") << c.version;
  }
  EXPECT_FALSE(fs::exists(root())) << "a dry run writes nothing";
  EXPECT_TRUE(tools_.calls("systemctl").empty());
}

TEST_F(DryRunTest, AFeedThatFailsIsUnreachable) {
  // No manifest, a manifest signed by another key, a server the client does not trust.
  Ran r = run({"--dry-run"});
  EXPECT_EQ(r.code, kExitOK);
  EXPECT_EQ(r.out, Text("upgradeUnreachable") + "\n");

  publish("0.6.0");
  zarn::testing::Signer other;
  env_.publicKey = other.publicKey();
  r = run({"--dry-run"});
  EXPECT_EQ(r.out, Text("upgradeUnreachable") + "\n");

  env_.publicKey = signer_.publicKey();
  net::CurlTransport systemStore;
  env_.transport = &systemStore;
  r = run({"--dry-run"});
  EXPECT_EQ(r.out, Text("upgradeUnreachable") + "\n");
  env_.transport = &client_;
  EXPECT_EQ(run({"--dry-run"}).out, "Would install 0.6.0 (installed 0.5.0).\n");
}

// Serves canned responses by URL; anything else is 404. No request leaves the process.
class CannedTransport : public net::Transport {
 public:
  std::map<std::string, std::string> bodies;
  std::vector<std::string> asked;
  Result<net::Response> Do(const Context&, const net::Request& req) override {
    asked.push_back(req.url);
    net::Response r;
    auto it = bodies.find(req.url);
    r.status = it == bodies.end() ? 404 : 200;
    if (it != bodies.end()) r.body = it->second;
    return r;
  }
};

// An error from the update run itself: printed on standard error, exit 1, and the
// reconciliation is not run a second time.
TEST_F(UpgradeTest, AnUpdateErrorEndsTheRunWithoutASecondReconciliation) {
  CannedTransport feed;
  const std::string feedURL = "http://127.0.0.1:9/downloads/wallet/linux/latest.json";
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["version"] = "0.6.0";
  doc["url"] = "https://" + std::string(settings::kLedgerPrimaryHost) + "/zarn-agent.tar.gz";
  doc["sha256"] = update::SumHex("package");
  doc["size"] = 7;
  doc["arch"] = "amd64";
  feed.bodies[feedURL] = signer_.sign(doc);
  env_.feed = {feedURL};
  env_.transport = &feed;
  Ran r = run({});
  EXPECT_EQ(r.code, kExitFailed);
  EXPECT_EQ(r.err, "package HTTP 404\n");
  // The reconciliation's line of the first pass, and nothing after the update.
  EXPECT_EQ(r.out, "graphics probe failed; leaving adapter agents in place\n");
  EXPECT_EQ(feed.asked, (std::vector<std::string>{feedURL, std::string(doc["url"])}));
  EXPECT_FALSE(fs::exists(root() + "/backups"));
  EXPECT_TRUE(tools_.calls("systemctl").empty());
}

TEST_F(UpgradeTest, AReconcileErrorIsPrintedSafelyAndTheUpdateStillRuns) {
  // Two rows name the same agent, whose name holds a terminal sequence.
  Put(etc() + "/x-accounts.toml",
      "[[account]]\nhandle = a\nuser_id = 1\nagent = \"x\x1b[2Jy\"\n"
      "[[account]]\nhandle = b\nuser_id = 2\nagent = \"x\x1b[2Jy\"\n");
  Ran r = run({});
  EXPECT_EQ(r.code, kExitOK) << r.err;
  const std::string probe = "graphics probe failed; leaving adapter agents in place\n";
  const std::string reconcile = "Reconcile: duplicate agent x\\x1b[2Jy\n";
  EXPECT_EQ(r.out, probe + reconcile + "feed unreachable\n" + Text("upgradeNone") + "\n" + probe +
                       reconcile);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(zarn::testing::ModeOf(lockPath()), 0600u);
  // No agent exists and nothing was installed: systemd is never asked.
  EXPECT_TRUE(tools_.calls("systemctl").empty());
}

// A manifest past its time and a release below the floor: nothing would be installed, and the
// dry run says why before it says the installed release is current.
TEST_F(DryRunTest, NothingFromAnExpiredFeedOrBelowTheFloor) {
  ASSERT_TRUE(feed_.listening());
  struct Case {
    std::string version, expires, arch, out;
  };
  const std::vector<Case> cases = {
      {"0.6.0", "2020-01-01T00:00:00+01:00", "amd64",
       "feed expired at 2019-12-31T23:00:00Z\nInstalled 0.5.0 is current.\n"},
      // Before the architecture, and whatever the version.
      {"0.6.0", "2020-01-01T00:00:00Z", "arm64",
       "feed expired at 2020-01-01T00:00:00Z\nInstalled 0.5.0 is current.\n"},
      {"0.4.0", "2020-01-01T00:00:00Z", "amd64",
       "feed expired at 2020-01-01T00:00:00Z\nInstalled 0.5.0 is current.\n"},
      {"0.6.0", "2099-01-01T00:00:00Z", "amd64", "Would install 0.6.0 (installed 0.5.0).\n"},
  };
  for (const Case& c : cases) {
    publish(c.version, c.arch, c.expires);
    Ran r = run({"--dry-run"});
    EXPECT_EQ(r.code, kExitOK) << c.expires << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.version << " " << c.expires << " " << c.arch;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(fs::exists(root())) << "a dry run writes nothing";

  // The floor of a machine that ran 0.7.0: read, never written.
  ASSERT_TRUE(update::RaiseFloor(root(), "0.7.0"));
  const std::string floorFile = root() + "/version-floor.json";
  const std::string before = Slurp(floorFile);
  publish("0.6.0");
  EXPECT_EQ(run({"--dry-run"}).out,
            "feed version 0.6.0 is older than 0.7.0, which ran here before; refused\n"
            "Installed 0.5.0 is current.\n");
  publish("0.6.0", "arm64");
  EXPECT_EQ(run({"--dry-run"}).out, "Feed is for arm64; this CPU is amd64.\n");
  publish("0.7.0");
  EXPECT_EQ(run({"--dry-run"}).out, "Would install 0.7.0 (installed 0.5.0).\n");
  EXPECT_EQ(Slurp(floorFile), before);
  // One the updater did not write is not believed.
  publish("0.6.0");
  ASSERT_EQ(::chmod(floorFile.c_str(), 0666), 0);
  EXPECT_EQ(run({"--dry-run"}).out, "Would install 0.6.0 (installed 0.5.0).\n");
  EXPECT_TRUE(tools_.calls("systemctl").empty());
}

// A whole run against an expired manifest or one below the floor: a line says why, then "No
// newer release.", exit 0, nothing downloaded.
TEST_F(UpgradeTest, AnExpiredFeedOrAReleaseBelowTheFloorIsNoNewerRelease) {
  CannedTransport feed;
  const std::string feedURL = "http://127.0.0.1:9/downloads/wallet/linux/latest.json";
  env_.feed = {feedURL};
  env_.transport = &feed;
  const std::string probe = "graphics probe failed; leaving adapter agents in place\n";
  struct Case {
    std::string name, manifest, floor, line;
  };
  const std::vector<Case> cases = {
      {"expired", manifest("0.6.0", "amd64", "2020-01-01T00:00:00Z"), "",
       "feed expired at 2020-01-01T00:00:00Z"},
      {"below the floor", manifest("0.6.0"), "0.6.1",
       "feed version 0.6.0 is older than 0.6.1, which ran here before; refused"},
  };
  for (const Case& c : cases) {
    fs::remove_all(root());
    if (!c.floor.empty()) {
      ASSERT_TRUE(update::RaiseFloor(root(), c.floor));
    }
    feed.bodies = {{feedURL, c.manifest}};
    feed.asked.clear();
    Ran r = run({});
    EXPECT_EQ(r.code, kExitOK) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, probe + c.line + "\n" + Text("upgradeNone") + "\n" + probe) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(feed.asked, std::vector<std::string>{feedURL}) << c.name << ": nothing downloaded";
    EXPECT_FALSE(fs::exists(root() + "/backups")) << c.name;
    // The floor is seeded with the running release, or kept when higher.
    auto floor = update::LoadFloor(root());
    ASSERT_TRUE(floor) << c.name;
    EXPECT_EQ(floor->Version, c.floor.empty() ? "0.5.0" : c.floor) << c.name;
  }
}

// An executable that a package installed is the package manager's to update: upgrade-now says
// what to run instead and touches nothing, in a dry run and without root too.
TEST_F(UpgradeTest, APackagedExecutableIsLeftToThePackageManager) {
  zarn::testing::FeedServer feed;
  env_.feed = {feed.url(kFeedPath)};
  const std::string binary = tmp_ / "bin/zarn-agent";
  tools_.answer("dpkg-query", "zarn-agent: " + binary + "\n");
  const std::string want = binary +
                           " belongs to the package zarn-agent, which the package manager "
                           "updates; run apt-get update && apt-get install --only-upgrade "
                           "zarn-agent instead (upgrade-now replaces only an executable installed "
                           "without a package)\n";
  for (const bool root : {true, false}) {
    isRoot_ = root;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"--dry-run"}}) {
      Ran r = run(args);
      EXPECT_EQ(r.code, kExitFailed) << root;
      EXPECT_EQ(r.err, want) << root;
      EXPECT_EQ(r.out, "") << root;
    }
  }
  EXPECT_FALSE(fs::exists(root())) << "no lock, no backup";
  EXPECT_TRUE(feed.paths().empty());
  EXPECT_TRUE(tools_.calls("systemctl").empty());
  const auto calls = tools_.calls("dpkg-query");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), (std::vector<std::string>{"-S", binary}));
}

TEST_F(UpgradeTest, AnExecutableOfNoPackageIsUpgraded) {
  // dpkg-query's answer for a path no package has, and an answer about other paths only.
  for (const auto& [out, code] : std::vector<std::pair<std::string, int>>{
           {"dpkg-query: no path found matching pattern\n", 1},
           {"diversion by other from: " + (tmp_ / "bin/zarn-agent") + "\nother: /usr/bin/x\n",
            0}}) {
    tools_.answer("dpkg-query", out, code);
    Ran r = run({"--dry-run"});
    EXPECT_EQ(r.code, kExitOK) << out << r.err;
    EXPECT_EQ(r.out, Text("upgradeUnreachable") + "\n") << out;
  }
}

TEST_F(UpgradeTest, ADpkgThatCannotAnswerStopsTheRun) {
  tools_.answer("dpkg-query", "dpkg-query: error: database is broken\n", 2);
  Ran r = run({});
  EXPECT_EQ(r.code, kExitFailed);
  EXPECT_EQ(r.err, "dpkg-query -S " + (tmp_ / "bin/zarn-agent") + ": exit status 2\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(root()));
}

// dpkg knows each file under its package's path only: /bin/zarn-agent on a merged /usr is the
// packaged /usr/bin/zarn-agent.
TEST_F(UpgradeTest, APackagedExecutableIsFoundThroughALinkedDirectory) {
  fs::create_directories(tmp_ / "usr/bin");
  fs::create_directory_symlink(tmp_ / "usr/bin", tmp_ / "bin");
  const std::string packaged = tmp_ / "usr/bin/zarn-agent";
  tools_.behave("dpkg-query", "if [ \"$2\" = '" + packaged +
                                  "' ]; then echo \"zarn-agent: $2\"; exit 0; fi\n"
                                  "echo 'dpkg-query: no path found matching pattern'; exit 1\n");
  Ran r = run({"--dry-run"});
  EXPECT_EQ(r.code, kExitFailed);
  EXPECT_EQ(r.err.rfind(tmp_ / "bin/zarn-agent belongs to the package zarn-agent,", 0), 0u)
      << r.err;
  EXPECT_EQ(tools_.calls("dpkg-query"), (std::vector<std::vector<std::string>>{
                                            {"-S", tmp_ / "bin/zarn-agent"}, {"-S", packaged}}));
}

TEST(DpkgOwners, OwnersOfExactlyThePath) {
  struct Case {
    std::string output;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"zarn-agent: /usr/bin/zarn-agent\n", {"zarn-agent"}},
      {"zarn-agent: /usr/bin/zarn-agent", {"zarn-agent"}},
      {"a, b:amd64: /usr/bin/zarn-agent\n", {"a", "b:amd64"}},
      {"diversion by local from: /usr/bin/zarn-agent\n"
       "diversion by local to: /usr/bin/zarn-agent.real\n"
       "zarn-agent: /usr/bin/zarn-agent\n",
       {"zarn-agent"}},
      {"diversion by local from: /usr/bin/zarn-agent\n", {}},
      {"other: /usr/bin/zarn-agent-old\nother: /usr/bin\n", {}},
      {"dpkg-query: no path found matching pattern /usr/bin/zarn-agent\n", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseDpkgOwners(c.output, "/usr/bin/zarn-agent"), c.want) << c.output;
  }
}

// The machine's own dpkg, where there is one: its query tool is its own file, and a path in
// a fresh directory is nobody's.
TEST(DpkgOwners, TheSystemDpkgAnswers) {
  if (!fs::exists("/usr/bin/dpkg-query")) GTEST_SKIP() << "no dpkg here";
  zarn::testing::TempDir tmp;
  auto none = PackagesOwning(tmp / "zarn-agent", "");
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_TRUE(none->empty());
  auto dpkg = PackagesOwning("/usr/bin/dpkg-query", "");
  ASSERT_TRUE(dpkg) << dpkg.error().text;
  EXPECT_EQ(*dpkg, std::vector<std::string>{"dpkg"});
}

}  // namespace
}  // namespace zarn::cli
