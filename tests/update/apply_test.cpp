#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "update/floor.hpp"
#include "update/install.hpp"
#include "update/result.hpp"
#include "update_support.hpp"

namespace zarn::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testing::FakeELF;
using testing::GoodManifest;
using testing::ReadAll;
using testing::Signer;
using testing::WriteAll;

// 2025-01-02T03:04:05Z: the new backup is backups/20250102T030405Z.
const Time kStart{std::chrono::milliseconds(1735787045000)};
constexpr std::string_view kNewStamp = "20250102T030405Z";

void Write(const std::string& path, std::string_view bytes) {
  fs::create_directories(fs::path(path).parent_path());
  WriteAll(path, bytes);
}

// A machine with an installed executable (0.5.0), a configuration directory, two agents and
// seven earlier backups; every hook is canned and the clock moves only when the run pauses.
class ApplyFixture {
 public:
  ApplyFixture() {
    ::umask(022);
    Write(bin(), oldExe_);
    ::chmod(bin().c_str(), 0755);
    Write(dir_ / "etc/config.toml", "ledger = 1");
    Write(root() + "/gpu0/meta.json", "{}");
    Write(root() + "/x-bob/meta.json", "{}");
    for (int day = 1; day <= 7; ++day) {
      fs::create_directories(root() + "/backups/2024010" + std::to_string(day) + "T000000Z");
    }
    fs::create_directories(root() + "/backups/kept-by-hand");

    setRelease(newExe_, "0.6.0");
    opts_.Current = "0.5.0";
    opts_.Arch = "amd64";
    opts_.BinaryPath = bin();
    opts_.DataRoot = root();
    opts_.ConfigDir = dir_ / "etc";
    opts_.HealthTimeout = 180s;
    opts_.PublicKey = signer_.publicKey();
    opts_.Now = [this] { return now_; };
    opts_.Sleep = [this](std::chrono::milliseconds d) {
      ++sleeps_;
      now_ += d;
      if (onSleep_) onSleep_();
    };
    opts_.ListUnits = [this] { return units_; };
    opts_.Restart = [this](const std::string& name) -> Status {
      restarts_.push_back(name);
      return {};
    };
    opts_.Heartbeat = [this](const std::string& name) -> std::optional<Time> {
      ++probes_[name];
      return heartbeat_(name);
    };
    opts_.Fetch = [this](const Context&) { return feed_; };
    opts_.Download = [this](const Context&, const Manifest&) {
      ++downloads_;
      return package_;
    };
    opts_.Log = [this](const std::string& line) { log_.push_back(line); };
  }

  std::string root() const { return dir_ / "data"; }
  std::string bin() const { return dir_ / "usr/bin/zarn-agent"; }

  // The feed announces `package` as `version`; the download hands it out.
  void setRelease(const std::string& package, std::string_view version,
                  std::string_view arch = "amd64") {
    ordered_json doc = GoodManifest(package, version);
    doc["arch"] = std::string(arch);
    feed_ = signer_.sign(doc);
    package_ = package;
  }

  Applied run() { return Apply(ctx_, opts_); }

  std::set<std::string> stamps() const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root() + "/backups", ec)) {
      const std::string name = e.path().filename().string();
      if (name != "kept-by-hand") out.insert(name);
    }
    return out;
  }

  zarn::testing::TempDir dir_;
  Signer signer_;
  Options opts_;
  Context ctx_;
  const std::string oldExe_ = FakeELF("old 0.5.0");
  const std::string newExe_ = FakeELF("new 0.6.0");
  Time now_ = kStart;
  int sleeps_ = 0;
  std::function<void()> onSleep_;
  Result<std::vector<std::string>> units_ = std::vector<std::string>{"gpu0", "x-bob"};
  std::vector<std::string> restarts_;
  std::map<std::string, int> probes_;
  // Fresh heartbeats by default: written "now", after the restart.
  std::function<std::optional<Time>(const std::string&)> heartbeat_ =
      [this](const std::string&) -> std::optional<Time> { return now_; };
  Result<std::string> feed_;
  Result<std::string> package_;
  int downloads_ = 0;
  std::vector<std::string> log_;
};

class ApplyTest : public ApplyFixture, public ::testing::Test {};

// ---- an interrupted run is finished by the next ----

// Runs Apply in a child process that is killed (SIGKILL) at the point `arm` chooses.
void RunKilled(ApplyFixture& f, const std::function<void(ApplyFixture&)>& arm) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    arm(f);
    (void)f.run();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the run was not killed";
}

[[noreturn]] void Die() {
  ::raise(SIGKILL);
  std::abort();
}

struct Interruption {
  std::string name;
  std::function<void(ApplyFixture&)> arm;
  bool healthyAfterwards;
  std::string outcome;  // of Recover
  bool newInstalled;    // which executable is in place afterwards
};

class Interrupted : public ApplyFixture, public ::testing::TestWithParam<Interruption> {};

TEST_P(Interrupted, NextRunFinishesIt) {
  const Interruption& c = GetParam();
  RunKilled(*this, c.arm);
  ASSERT_FALSE(LoadResult(root()).found) << "the killed run wrote no result";

  // The next run starts afresh, in another process, with healthy or broken agents.
  restarts_.clear();
  if (!c.healthyAfterwards) heartbeat_ = [](const std::string&) { return std::nullopt; };
  const Applied got = Recover(ctx_, opts_);
  EXPECT_EQ(got.outcome, c.outcome);
  EXPECT_FALSE(got.err) << got.err->text;
  EXPECT_EQ(ReadAll(bin()), c.newInstalled ? newExe_ : oldExe_);
  EXPECT_EQ(zarn::testing::ModeOf(bin()), 0755u);
  if (c.outcome == "none") {
    EXPECT_FALSE(LoadResult(root()).found);
  } else {
    const auto result = LoadResult(root());
    ASSERT_TRUE(result.found);
    EXPECT_EQ(result.doc.Outcome, c.outcome);
    EXPECT_EQ(result.doc.From, "0.5.0");
    EXPECT_EQ(result.doc.To, "0.6.0");
    EXPECT_EQ(log_.front(), "interrupted update 0.5.0 -> 0.6.0 found");
  }
  // The floor was seeded by the killed run; only a release that came back raises it.
  auto floor = LoadFloor(root());
  ASSERT_TRUE(floor) << floor.error().text;
  EXPECT_EQ(floor->Version, c.outcome == "ok" ? "0.6.0" : "0.5.0");
  // Finished once: a further run has nothing to do.
  log_.clear();
  EXPECT_EQ(Recover(ctx_, opts_).outcome, "none");
  EXPECT_TRUE(log_.empty());
}

const Interruption kInterruptions[] = {
    {"BeforeTheBackup",
     [](ApplyFixture& f) { f.opts_.Download = [](auto&, auto&) -> Result<std::string> { Die(); }; },
     true, "none", false},
    {"RightAfterTheInstallConfirmed",
     [](ApplyFixture& f) {
       f.opts_.ListUnits = []() -> Result<std::vector<std::string>> { Die(); };
     },
     true, "ok", true},
    {"RightAfterTheInstallStillBroken",
     [](ApplyFixture& f) {
       f.opts_.ListUnits = []() -> Result<std::vector<std::string>> { Die(); };
     },
     false, "rolled-back", false},
    {"DuringTheHealthWait",
     [](ApplyFixture& f) {
       f.heartbeat_ = [](const std::string&) -> std::optional<Time> { Die(); };
     },
     true, "ok", true},
    {"AsTheRollbackBegins",
     [](ApplyFixture& f) {
       f.heartbeat_ = [](const std::string&) { return std::nullopt; };
       f.opts_.HealthTimeout = 1s;
       f.opts_.Log = [](const std::string& line) {
         if (line == "health failed, rolling back") Die();
       };
     },
     false, "rolled-back", false},
    {"AfterTheRestore",
     [](ApplyFixture& f) {
       f.heartbeat_ = [](const std::string&) { return std::nullopt; };
       f.opts_.HealthTimeout = 1s;
       // The second restart of gpu0 belongs to the rollback, after the restore.
       f.opts_.Restart = [n = 0](const std::string&) mutable -> Status {
         if (++n == 2) Die();
         return {};
       };
     },
     true, "rolled-back", false},
};

INSTANTIATE_TEST_SUITE_P(Kill, Interrupted, ::testing::ValuesIn(kInterruptions),
                         [](const auto& row) { return row.param.name; });

// A marker whose executable was never replaced (killed between the marker and the rename)
// ends with nothing installed and no result; one naming an unknown executable puts the
// recorded backup back.
TEST_F(ApplyTest, RecoverJudgesTheInstalledExecutable) {
  auto backup = Backup(root(), bin(), "", kStart);
  ASSERT_TRUE(backup) << backup.error().text;
  ASSERT_TRUE(writePending(backup->dir, {"0.5.0", "0.6.0", SumHex(newExe_), "installing"}));
  EXPECT_EQ(Recover(ctx_, opts_).outcome, "none");
  EXPECT_EQ(ReadAll(bin()), oldExe_);
  EXPECT_FALSE(LoadResult(root()).found);

  ASSERT_TRUE(writePending(backup->dir, {"0.5.0", "0.6.0", SumHex(newExe_), "installing"}));
  ASSERT_TRUE(InstallBinary(bin(), FakeELF("something else")));
  EXPECT_EQ(Recover(ctx_, opts_).outcome, "rolled-back");
  EXPECT_EQ(ReadAll(bin()), oldExe_);
  EXPECT_EQ(LoadResult(root()).doc.Outcome, "rolled-back");

  // A backed-up executable that fails its digest is never installed; the marker stays.
  ASSERT_TRUE(writePending(backup->dir, {"0.5.0", "0.6.0", SumHex(newExe_), "rolling-back"}));
  ASSERT_TRUE(InstallBinary(bin(), newExe_));
  testing::WriteAll(backup->path + "/zarn-agent", FakeELF("tampered"));
  const Applied got = Recover(ctx_, opts_);
  EXPECT_EQ(got.outcome, "rolled-back");
  ASSERT_TRUE(got.err);
  EXPECT_NE(got.err->text.find("recorded sha256"), std::string::npos) << got.err->text;
  EXPECT_EQ(ReadAll(bin()), newExe_);
  EXPECT_TRUE(fs::exists(backup->path + "/pending.json"));
}

// Without an executable before the update there is nothing to put back: the failed rollback
// must not leave a marker that stops every later run.
TEST_F(ApplyTest, ARollbackWithNothingBackedUpLeavesNoMarker) {
  fs::remove(bin());
  heartbeat_ = [](const std::string&) { return std::nullopt; };
  const Applied got = run();
  EXPECT_EQ(got.outcome, "rolled-back");
  EXPECT_TRUE(got.err);
  const Applied next = Recover(ctx_, opts_);
  EXPECT_EQ(next.outcome, "none");
  EXPECT_FALSE(next.err) << next.err->text;
  for (const auto& e : fs::recursive_directory_iterator(root() + "/backups")) {
    EXPECT_NE(e.path().filename(), "pending.json") << e.path();
  }
}

// ---- the outcome table, row by row ----

struct Row {
  std::string name;
  std::function<void(ApplyFixture&)> setup;
  std::vector<std::string> log;
  std::string outcome;
  std::string err;     // "" for none; otherwise a part of the error text
  std::string result;  // outcome in update-result.json; "" when it must not exist
  int stamps;          // stamped backups afterwards; -1 when not checked
  bool newInstalled;   // the executable in place afterwards is the new one
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class ApplyOutcome : public ApplyFixture, public ::testing::TestWithParam<Row> {};

TEST_P(ApplyOutcome, Row) {
  const Row& row = GetParam();
  row.setup(*this);
  const Applied got = run();

  EXPECT_EQ(log_, row.log);
  EXPECT_EQ(got.outcome, row.outcome);
  if (row.err.empty()) {
    EXPECT_FALSE(got.err) << got.err->text;
  } else {
    ASSERT_TRUE(got.err);
    EXPECT_NE(got.err->text.find(row.err), std::string::npos) << got.err->text;
  }
  const LoadedResult result = LoadResult(root());
  if (row.result.empty()) {
    EXPECT_FALSE(result.found);
  } else {
    ASSERT_TRUE(result.found) << (result.err ? result.err->text : "");
    EXPECT_EQ(result.doc.From, "0.5.0");
    EXPECT_EQ(result.doc.To, "0.6.0");
    EXPECT_EQ(result.doc.Outcome, row.result);
    EXPECT_FALSE(result.doc.Reported);
  }
  if (row.stamps >= 0) {
    EXPECT_EQ(static_cast<int>(stamps().size()), row.stamps);
  }
  if (row.stamps >= 0) {
    EXPECT_TRUE(fs::exists(root() + "/backups/kept-by-hand"));
  }
  if (fs::exists(bin())) {
    EXPECT_EQ(ReadAll(bin()) == newExe_, row.newInstalled);
  } else {
    EXPECT_FALSE(row.newInstalled);
  }
}

const Row kRows[] = {
    {"FeedUnreachable",
     [](ApplyFixture& f) { f.feed_ = Fail("Get \"https://x\": connection refused"); },
     {"feed unreachable"},
     "none",
     "",
     "",
     7,
     false},
    {"BadSignature",
     [](ApplyFixture& f) {
       Signer other;
       f.feed_ = other.sign(GoodManifest(f.newExe_));
     },
     {},
     "none",
     "signature mismatch",
     "",
     7,
     false},
    {"OtherArch",
     [](ApplyFixture& f) { f.setRelease(f.newExe_, "0.6.0", "arm64"); },
     {"feed arch arm64 skipped"},
     "none",
     "",
     "",
     7,
     false},
    {"SameVersion",
     [](ApplyFixture& f) { f.setRelease(f.newExe_, "0.5.0"); },
     {"no newer release"},
     "none",
     "",
     "",
     7,
     false},
    {"OlderVersion",
     [](ApplyFixture& f) { f.setRelease(f.newExe_, "0.4.9"); },
     {"no newer release"},
     "none",
     "",
     "",
     7,
     false},
    {"DownloadError",
     [](ApplyFixture& f) { f.package_ = Fail("package HTTP 404"); },
     {},
     "none",
     "package HTTP 404",
     "",
     7,
     false},
    {"DownloadOneByteLonger",
     [](ApplyFixture& f) { f.package_ = f.newExe_ + "x"; },
     {},
     "none",
     "sha256 mismatch",
     "",
     7,
     false},
    {"DownloadOneByteShorter",
     [](ApplyFixture& f) { f.package_ = f.newExe_.substr(0, f.newExe_.size() - 1); },
     {},
     "none",
     "sha256 mismatch",
     "",
     7,
     false},
    {"DigestDiffers",
     [](ApplyFixture& f) {
       std::string bad = f.newExe_;
       bad.back() ^= 1;
       f.package_ = bad;
     },
     {},
     "none",
     "sha256 mismatch",
     "",
     7,
     false},
    {"ExtractionError",
     [](ApplyFixture& f) { f.setRelease("not a package at all", "0.6.0"); },
     {},
     "none",
     "package is not a tar.gz",
     "",
     7,
     false},
    {"BackupError",
     [](ApplyFixture& f) {
       fs::remove_all(f.root() + "/backups");
       Write(f.root() + "/backups", "a file");
     },
     {},
     "none",
     "backups: not a directory",
     "",
     -1,
     false},
    {"InstallError",
     [](ApplyFixture& f) { fs::create_directories(f.bin() + ".new"); },
     {},
     "none",
     "zarn-agent.new",
     "",
     8,
     false},
    {"ListingError",
     [](ApplyFixture& f) { f.units_ = Fail("exit status 1"); },
     {},
     "rolled-back",
     "exit status 1",
     "rolled-back",
     8,
     false},
    {"HealthFailsRestoreFails",
     [](ApplyFixture& f) {
       fs::remove(f.bin());  // nothing to back up, so nothing to put back
       f.heartbeat_ = [](const std::string&) { return std::nullopt; };
     },
     {"health failed, rolling back"},
     "rolled-back",
     "zarn-agent",
     "",
     8,
     true},
    {"HealthFailsRestoreSucceeds",
     [](ApplyFixture& f) { f.heartbeat_ = [](const std::string&) { return std::nullopt; }; },
     {"health failed, rolling back"},
     "rolled-back",
     "",
     "rolled-back",
     5,
     false},
    {"RestartFails",
     [](ApplyFixture& f) {
       f.opts_.Restart = [&f](const std::string& name) -> Status {
         f.restarts_.push_back(name);
         return Fail("exit status 5");
       };
     },
     {"health failed, rolling back"},
     "rolled-back",
     "",
     "rolled-back",
     5,
     false},
    {"ResultNotWritable",
     [](ApplyFixture& f) { fs::create_directories(f.root() + "/update-result.json"); },
     {},
     "ok",
     "update-result.json",
     "",
     8,
     true},
    {"Success", [](ApplyFixture&) {}, {"updated 0.5.0 -> 0.6.0"}, "ok", "", "ok", 5, true},
    {"Expired",
     [](ApplyFixture& f) {
       ordered_json doc = GoodManifest(f.newExe_, "0.6.0");
       doc["expires"] = "2025-01-02T03:04:05Z";  // the moment of the run
       f.feed_ = f.signer_.sign(doc);
     },
     {"feed expired at 2025-01-02T03:04:05Z"},
     "none",
     "",
     "",
     7,
     false},
    {"NotYetExpired",
     [](ApplyFixture& f) {
       ordered_json doc = GoodManifest(f.newExe_, "0.6.0");
       doc["expires"] = "2025-01-02T04:04:06+01:00";
       f.feed_ = f.signer_.sign(doc);
     },
     {"updated 0.5.0 -> 0.6.0"},
     "ok",
     "",
     "ok",
     5,
     true},
    {"ExpiredBeforeOtherArch",
     [](ApplyFixture& f) {
       ordered_json doc = GoodManifest(f.newExe_, "0.6.0");
       doc["arch"] = "arm64";
       doc["expires"] = "2024-12-31T00:00:00Z";
       f.feed_ = f.signer_.sign(doc);
     },
     {"feed expired at 2024-12-31T00:00:00Z"},
     "none",
     "",
     "",
     7,
     false},
    {"BadExpires",
     [](ApplyFixture& f) {
       ordered_json doc = GoodManifest(f.newExe_, "0.6.0");
       doc["expires"] = "next week";
       f.feed_ = f.signer_.sign(doc);
     },
     {},
     "none",
     "bad expires",
     "",
     7,
     false},
    {"BelowTheFloor",
     [](ApplyFixture& f) { ASSERT_TRUE(RaiseFloor(f.root(), "0.7.0")); },
     {"feed version 0.6.0 is older than 0.7.0, which ran here before; refused"},
     "none",
     "",
     "",
     7,
     false},
    {"AtTheFloor",
     [](ApplyFixture& f) { ASSERT_TRUE(RaiseFloor(f.root(), "0.6.0")); },
     {"updated 0.5.0 -> 0.6.0"},
     "ok",
     "",
     "ok",
     5,
     true},
};

INSTANTIATE_TEST_SUITE_P(Table, ApplyOutcome, ::testing::ValuesIn(kRows),
                         [](const auto& row) { return row.param.name; });

// ---- health ----

TEST_F(ApplyTest, SuccessRestartsEveryInstanceInOrderAndKeepsFiveBackups) {
  const Applied got = run();
  ASSERT_EQ(got.outcome, "ok");
  EXPECT_EQ(restarts_, (std::vector<std::string>{"gpu0", "x-bob"}));
  EXPECT_EQ(stamps(),
            (std::set<std::string>{"20240104T000000Z", "20240105T000000Z", "20240106T000000Z",
                                   "20240107T000000Z", std::string(kNewStamp)}));
  const std::string backup = root() + "/backups/" + std::string(kNewStamp);
  EXPECT_EQ(ReadAll(backup + "/zarn-agent"), oldExe_);
  EXPECT_EQ(ReadAll(backup + "/config/config.toml"), "ledger = 1");
  EXPECT_TRUE(fs::exists(backup + "/agents/gpu0/meta.json"));
  EXPECT_TRUE(fs::exists(backup + "/agents/x-bob/meta.json"));
  EXPECT_EQ(zarn::testing::ModeOf(bin()), 0755u);
  EXPECT_EQ(downloads_, 1);
}

// Root's umask may be 077: the installed and the restored executable are 0755 all the same,
// or every agent service would fail to start the new release and the update roll back.
TEST_F(ApplyTest, RootUmaskNeverNarrowsTheExecutable) {
  const mode_t old = ::umask(077);
  const Applied ok = run();
  EXPECT_EQ(ok.outcome, "ok");
  EXPECT_EQ(zarn::testing::ModeOf(bin()), 0755u);

  // And through a rollback: a newer release whose instances never heartbeat.
  setRelease(newExe_ + "more", "0.7.0");
  opts_.Current = "0.6.0";
  now_ += 1h;
  heartbeat_ = [](const std::string&) { return std::nullopt; };
  const Applied back = run();
  ::umask(old);
  EXPECT_EQ(back.outcome, "rolled-back");
  EXPECT_EQ(ReadAll(bin()), newExe_);
  EXPECT_EQ(zarn::testing::ModeOf(bin()), 0755u);
}

TEST_F(ApplyTest, TwoInstancesTheFirstNeverHeartbeats) {
  heartbeat_ = [this](const std::string& name) -> std::optional<Time> {
    if (name == "gpu0") return std::nullopt;
    return now_;
  };
  const Applied got = run();
  EXPECT_EQ(got.outcome, "rolled-back");
  EXPECT_FALSE(got.err);
  EXPECT_EQ(log_, std::vector<std::string>{"health failed, rolling back"});
  // x-bob was restarted only by the rollback, after gpu0's second restart.
  EXPECT_EQ(restarts_, (std::vector<std::string>{"gpu0", "gpu0", "x-bob"}));
  EXPECT_EQ(ReadAll(bin()), oldExe_);
  EXPECT_EQ(LoadResult(root()).doc.Outcome, "rolled-back");
  // Probed every 200 ms from the restart to the deadline, both ends included.
  EXPECT_EQ(probes_["gpu0"], 901);
  EXPECT_EQ(probes_.count("x-bob"), 0u);
  EXPECT_EQ(sleeps_, 900);
  EXPECT_EQ(now_ - kStart, 180s);
}

TEST_F(ApplyTest, AHeartbeatFromBeforeTheRestartDoesNotCount) {
  // Two seconds old when the restarts begin: fresh by age, but written by the old executable.
  heartbeat_ = [](const std::string&) -> std::optional<Time> { return kStart - 2s; };
  opts_.HealthTimeout = 10s;
  EXPECT_EQ(run().outcome, "rolled-back");
  EXPECT_EQ(ReadAll(bin()), oldExe_);
}

// The old process of an instance restarted later keeps heartbeating while earlier instances
// restart; only a heartbeat after the instance's own restart counts.
TEST_F(ApplyTest, EachInstanceIsJudgedFromItsOwnRestart) {
  heartbeat_ = [this](const std::string& name) -> std::optional<Time> {
    if (name == "gpu0") return probes_["gpu0"] >= 3 ? std::optional<Time>(now_) : std::nullopt;
    return kStart + 100ms;  // x-bob's old process, after gpu0's restart began
  };
  opts_.HealthTimeout = 10s;
  EXPECT_EQ(run().outcome, "rolled-back");
  EXPECT_EQ(ReadAll(bin()), oldExe_);
}

// An instance the operator stopped stays stopped: it is neither restarted nor waited for, also
// not when the release is taken back.
TEST_F(ApplyTest, OnlyActiveInstancesAreRestarted) {
  opts_.Active = [](const std::string& name) { return name != "x-bob"; };
  EXPECT_EQ(run().outcome, "ok");
  EXPECT_EQ(restarts_, std::vector<std::string>{"gpu0"});
  EXPECT_EQ(probes_.count("x-bob"), 0u);

  setRelease(newExe_ + "more", "0.7.0");
  opts_.Current = "0.6.0";
  now_ += 1h;
  restarts_.clear();
  heartbeat_ = [](const std::string&) { return std::nullopt; };
  EXPECT_EQ(run().outcome, "rolled-back");
  EXPECT_EQ(restarts_, (std::vector<std::string>{"gpu0", "gpu0"}));
}

// The process that a restart stops may stamp its heartbeat after the restart began: with the
// instance's start known, only a stamp of the process started by the restart counts, so a
// release that never heartbeats is taken back.
TEST_F(ApplyTest, TheStoppedProcesssLastStampDoesNotCount) {
  opts_.HealthTimeout = 10s;
  std::map<std::string, Time> stamped, started;
  opts_.Restart = [this, &stamped, &started](const std::string& name) -> Status {
    restarts_.push_back(name);
    stamped[name] = now_ + 5ms;   // the old process, while it is being stopped
    started[name] = now_ + 20ms;  // the new one
    return {};
  };
  opts_.Started = [&started](const std::string& name) -> std::optional<Time> {
    return started.at(name);
  };
  heartbeat_ = [&stamped](const std::string& name) -> std::optional<Time> {
    return stamped.at(name);
  };
  EXPECT_EQ(run().outcome, "rolled-back");
  EXPECT_EQ(restarts_, (std::vector<std::string>{"gpu0", "gpu0", "x-bob"}));
  EXPECT_EQ(ReadAll(bin()), oldExe_);

  // The new process's own heartbeat passes.
  restarts_.clear();
  now_ += 1h;
  heartbeat_ = [&started](const std::string& name) -> std::optional<Time> {
    return started.at(name) + 300ms;
  };
  EXPECT_EQ(run().outcome, "ok");
  EXPECT_EQ(restarts_, (std::vector<std::string>{"gpu0", "x-bob"}));
  EXPECT_EQ(ReadAll(bin()), newExe_);
}

TEST_F(ApplyTest, HealthyNeedsAFreshHeartbeatAndAnActiveUnit) {
  const Time since = kStart;
  now_ = kStart + 5s;
  const std::optional<Time> none;
  struct Case {
    std::string name;
    std::optional<bool> active;  // no Active hook when empty
    bool hasHeartbeatHook;
    std::optional<Time> beat;
    bool want;
    // No Started hook when empty; the hook's answer otherwise.
    std::optional<std::optional<Time>> started{};
  };
  const std::vector<Case> cases = {
      {"written at since", std::nullopt, true, since, true},
      {"written after since", std::nullopt, true, since + 1s, true},
      {"written in the future", std::nullopt, true, now_ + 1h, true},
      {"written before since", std::nullopt, true, since - 1ms, false},
      {"no heartbeat", std::nullopt, true, std::nullopt, false},
      {"no heartbeat hook", std::nullopt, false, since, false},
      {"active", true, true, since, true},
      {"not active", false, true, since, false},
      {"in seconds, read as January 1970", std::nullopt, true,
       Time(std::chrono::milliseconds(1735787045)), false},
      {"written at the start", std::nullopt, true, since + 1s, true, since + 1s},
      {"written after the start", std::nullopt, true, since + 2s, true, since + 1s},
      {"written after since, before the start", std::nullopt, true, since + 1s, false,
       since + 1s + 1ms},
      {"started before since (never restarted)", std::nullopt, true, since, true, since - 1h},
      {"no process runs", std::nullopt, true, since + 1s, false, none},
  };
  for (const auto& c : cases) {
    Options o = opts_;
    o.Active = c.active ? std::function<bool(const std::string&)>(
                              [v = *c.active](const std::string&) { return v; })
                        : nullptr;
    o.Heartbeat = c.hasHeartbeatHook ? std::function<std::optional<Time>(const std::string&)>(
                                           [b = c.beat](const std::string&) { return b; })
                                     : nullptr;
    o.Started = c.started ? std::function<std::optional<Time>(const std::string&)>(
                                [t = *c.started](const std::string&) { return t; })
                          : nullptr;
    EXPECT_EQ(healthy(o, "gpu0", since), c.want) << c.name;
  }
  // Older than the time-out: a heartbeat written after since, but long ago.
  Options o = opts_;
  o.HealthTimeout = 1s;
  o.Heartbeat = [](const std::string&) -> std::optional<Time> { return kStart + 1s; };
  now_ = kStart + 2001ms;
  EXPECT_FALSE(healthy(o, "gpu0", kStart));
  now_ = kStart + 2s;
  EXPECT_TRUE(healthy(o, "gpu0", kStart));
}

TEST_F(ApplyTest, CancellingDuringAHealthWaitRollsBack) {
  heartbeat_ = [](const std::string&) { return std::nullopt; };
  onSleep_ = [this] {
    if (sleeps_ == 3) ctx_.cancel();
  };
  auto wait = waitHealthy(ctx_, opts_, "gpu0", kStart);
  ASSERT_FALSE(wait);
  EXPECT_TRUE(wait.error().Is(ErrorCode::kCancelled)) << wait.error().text;
  EXPECT_EQ(sleeps_, 3);

  // The same inside a run: the wait ends with the context's error and the release goes back.
  ctx_ = Context();
  sleeps_ = 0;
  const Applied got = run();
  EXPECT_EQ(got.outcome, "rolled-back");
  EXPECT_EQ(log_, std::vector<std::string>{"health failed, rolling back"});
  EXPECT_EQ(ReadAll(bin()), oldExe_);
  EXPECT_LT(now_ - kStart, 2s);
}

TEST_F(ApplyTest, DefaultPauseEndsWhenTheContextIsCancelled) {
  Options o = opts_;
  o.Now = nullptr;
  o.Sleep = nullptr;
  o.Heartbeat = nullptr;
  o.HealthTimeout = 30s;
  Context ctx;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto wait = waitHealthy(ctx, o, "gpu0", Time{});
  canceller.join();
  ASSERT_FALSE(wait);
  EXPECT_TRUE(wait.error().Is(ErrorCode::kCancelled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "not the 30 s health time-out";
}

TEST_F(ApplyTest, NoInstancesIsSuccess) {
  units_ = std::vector<std::string>{};
  EXPECT_EQ(run().outcome, "ok");
  EXPECT_TRUE(restarts_.empty());
  EXPECT_EQ(ReadAll(bin()), newExe_);
}

TEST_F(ApplyTest, RestartFailureStopsBeforeTheNextInstance) {
  opts_.Restart = [this](const std::string& name) -> Status {
    restarts_.push_back(name);
    if (name == "gpu0") return Fail("exit status 1");
    return {};
  };
  const Applied got = run();
  EXPECT_EQ(got.outcome, "rolled-back");
  EXPECT_FALSE(got.err);
  // x-bob is not restarted before the rollback, which restarts every instance even after
  // gpu0 fails again.
  EXPECT_EQ(restarts_, (std::vector<std::string>{"gpu0", "gpu0", "x-bob"}));
  EXPECT_TRUE(probes_.empty());
}

TEST_F(ApplyTest, PruneFailureIsLoggedAndTheRunStillSucceeds) {
  // While the instances restart, something replaces the backups directory with a file.
  opts_.Restart = [this](const std::string& name) -> Status {
    restarts_.push_back(name);
    if (restarts_.size() == 1) {
      fs::rename(root() + "/backups", root() + "/backups.moved");
      Write(root() + "/backups", "not a directory");
    }
    return {};
  };
  const Applied got = run();
  EXPECT_EQ(got.outcome, "ok");
  EXPECT_FALSE(got.err);
  EXPECT_EQ(log_,
            (std::vector<std::string>{"backup prune: open " + root() + "/backups: not a directory",
                                      "updated 0.5.0 -> 0.6.0"}));
  EXPECT_EQ(LoadResult(root()).doc.Outcome, "ok");
}

// ---- the version floor and expiry ----

std::string FloorOf(const std::string& root) {
  auto f = LoadFloor(root);
  return f ? f->Version : "error: " + f.error().text;
}

// The floor's life: seeded with the running release, kept by a rollback, raised by a release
// that came back healthy; from then on an older release is refused though newer than what
// runs, and a newer one is taken.
TEST_F(ApplyTest, TheFloorIsSeededRaisedByASuccessAndKeptByARollback) {
  ASSERT_FALSE(fs::exists(root() + "/version-floor.json"));
  feed_ = Fail("connection refused");
  EXPECT_EQ(run().outcome, "none");
  EXPECT_EQ(FloorOf(root()), "0.5.0") << "seeded before the feed is asked";

  setRelease(newExe_, "0.6.0");
  heartbeat_ = [](const std::string&) { return std::nullopt; };
  EXPECT_EQ(run().outcome, "rolled-back");
  EXPECT_EQ(FloorOf(root()), "0.5.0") << "a release taken back never ran here for good";

  heartbeat_ = [this](const std::string&) -> std::optional<Time> { return now_; };
  now_ += 1h;  // a backup of its own
  EXPECT_EQ(run().outcome, "ok");
  EXPECT_EQ(FloorOf(root()), "0.6.0");

  // The executable went back to 0.5.0 (by hand, or a restore): a correctly signed 0.5.5 is
  // still older than what ran here.
  ASSERT_TRUE(InstallBinary(bin(), oldExe_));
  log_.clear();
  downloads_ = 0;
  setRelease(newExe_, "0.5.5");
  const Applied refused = run();
  EXPECT_EQ(refused.outcome, "none");
  EXPECT_FALSE(refused.err);
  EXPECT_EQ(log_, std::vector<std::string>{
                      "feed version 0.5.5 is older than 0.6.0, which ran here before; refused"});
  EXPECT_EQ(downloads_, 0);
  EXPECT_EQ(ReadAll(bin()), oldExe_);

  // The floor's own release again, and a newer one, are taken.
  for (const char* version : {"0.6.0", "0.6.1"}) {
    now_ += 1h;
    setRelease(newExe_, version);
    EXPECT_EQ(run().outcome, "ok") << version;
    EXPECT_EQ(FloorOf(root()), version);
    ASSERT_TRUE(InstallBinary(bin(), oldExe_));
  }
}

// A running release newer than the floor (installed by hand) raises it at the next run.
TEST_F(ApplyTest, TheRunningReleaseRaisesTheFloor) {
  ASSERT_TRUE(RaiseFloor(root(), "0.4.0"));
  setRelease(newExe_, "0.5.0");
  EXPECT_EQ(run().outcome, "none");
  EXPECT_EQ(FloorOf(root()), "0.5.0");
}

// A record the run cannot read stops it before anything else; one it did not write is replaced.
TEST_F(ApplyTest, AFloorItCannotBelieve) {
  Write(root() + "/version-floor.json", "garbage");
  ::chmod((root() + "/version-floor.json").c_str(), 0644);
  const Applied got = run();
  EXPECT_EQ(got.outcome, "none");
  ASSERT_TRUE(got.err);
  EXPECT_NE(got.err->text.find("version-floor.json"), std::string::npos) << got.err->text;
  EXPECT_EQ(downloads_, 0);
  EXPECT_TRUE(log_.empty());

  fs::remove(root() + "/version-floor.json");
  Write(dir_ / "elsewhere.json", "{\"version\": \"99.0.0\"}\n");
  fs::create_symlink(dir_ / "elsewhere.json", root() + "/version-floor.json");
  EXPECT_EQ(run().outcome, "ok");
  EXPECT_EQ(log_.front(), "version floor " + root() +
                              "/version-floor.json was not the updater's (a symbolic link); "
                              "written again");
  EXPECT_EQ(FloorOf(root()), "0.6.0");
  EXPECT_EQ(ReadAll(dir_ / "elsewhere.json"), "{\"version\": \"99.0.0\"}\n");
}

// Should the floor not be written when the release came back, the run says so, and the marker
// makes the next run confirm the release again and record it.
TEST_F(ApplyTest, AFloorNotRaisedIsFinishedByTheNextRun) {
  const std::string floor = root() + "/version-floor.json";
  heartbeat_ = [&](const std::string&) -> std::optional<Time> {
    // Something at the name that root's updater made and cannot read.
    if (!fs::is_regular_file(floor) || ReadAll(floor) != "garbage") {
      fs::remove(floor);
      Write(floor, "garbage");
      ::chmod(floor.c_str(), 0644);
    }
    return now_;
  };
  const Applied got = run();
  EXPECT_EQ(got.outcome, "ok");
  ASSERT_TRUE(got.err);
  EXPECT_NE(got.err->text.find("version-floor.json"), std::string::npos) << got.err->text;
  EXPECT_FALSE(LoadResult(root()).found);

  fs::remove(floor);
  heartbeat_ = [this](const std::string&) -> std::optional<Time> { return now_; };
  const Applied next = Recover(ctx_, opts_);
  EXPECT_EQ(next.outcome, "ok");
  EXPECT_FALSE(next.err) << next.err->text;
  EXPECT_EQ(FloorOf(root()), "0.6.0");
  EXPECT_EQ(LoadResult(root()).doc.Outcome, "ok");
}

// ---- progress of the health waits ----

TEST_F(ApplyTest, TellsEachRestartAndHealthWait) {
  using Stage = HealthStep::Stage;
  std::vector<std::string> told;
  opts_.OnHealth = [&](const HealthStep& s) {
    const char* stage = s.stage == Stage::kRestarting ? "restarting"
                        : s.stage == Stage::kWaiting  ? "waiting"
                        : s.stage == Stage::kHealthy  ? "healthy"
                                                      : "failed";
    told.push_back(std::string(stage) + " " + s.name + " " + std::to_string(s.index) + "/" +
                   std::to_string(s.count) + " " + std::to_string(s.waited.count()) + "/" +
                   std::to_string(s.timeout.count()) + (s.error.empty() ? "" : " " + s.error));
  };
  opts_.HealthTimeout = 1s;
  // gpu0 heartbeats on its third probe; x-bob never.
  heartbeat_ = [this](const std::string& name) -> std::optional<Time> {
    if (name == "gpu0" && probes_[name] >= 3) return now_;
    return std::nullopt;
  };
  EXPECT_EQ(run().outcome, "rolled-back");
  const std::vector<std::string> want = {
      "restarting gpu0 1/2 0/1000",
      "waiting gpu0 1/2 0/1000",
      "waiting gpu0 1/2 200/1000",
      "waiting gpu0 1/2 400/1000",
      "healthy gpu0 1/2 400/1000",
      "restarting x-bob 2/2 0/1000",
      "waiting x-bob 2/2 0/1000",
      "waiting x-bob 2/2 200/1000",
      "waiting x-bob 2/2 400/1000",
      "waiting x-bob 2/2 600/1000",
      "waiting x-bob 2/2 800/1000",
      "waiting x-bob 2/2 1000/1000",
      "failed x-bob 2/2 1000/1000 x-bob did not heartbeat",
  };
  EXPECT_EQ(told, want);
  // The rollback's restarts tell nothing.
  EXPECT_EQ(restarts_, (std::vector<std::string>{"gpu0", "x-bob", "gpu0", "x-bob"}));

  // A restart that fails is told too.
  told.clear();
  opts_.Restart = [](const std::string&) -> Status { return Fail("exit status 5"); };
  now_ += 1h;
  EXPECT_EQ(run().outcome, "rolled-back");
  EXPECT_EQ(told, (std::vector<std::string>{"restarting gpu0 1/2 0/1000",
                                            "failed gpu0 1/2 0/1000 exit status 5"}));
}

TEST_F(ApplyTest, FirstRunOfAll) {
  fs::remove_all(root() + "/backups");
  fs::remove_all(dir_ / "etc");
  ASSERT_FALSE(fs::exists(pathOf(root())));
  EXPECT_EQ(run().outcome, "ok");
  const std::string backup = root() + "/backups/" + std::string(kNewStamp);
  EXPECT_EQ(ReadAll(backup + "/zarn-agent"), oldExe_);
  EXPECT_TRUE(fs::exists(backup + "/agents/gpu0/meta.json"));
  EXPECT_FALSE(fs::exists(backup + "/config"));
  EXPECT_EQ(LoadResult(root()).doc.Outcome, "ok");
}

TEST_F(ApplyTest, WritesNothingOutsideTheExecutableBackupsAndResult) {
  // Every file with its content before and after; only three places may differ.
  auto snapshot = [this] {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      const std::string rel = fs::relative(e.path(), dir_.path()).string();
      files[rel] = e.is_regular_file() ? ReadAll(e.path().string()) : "<dir>";
    }
    return files;
  };
  const auto before = snapshot();
  ASSERT_EQ(run().outcome, "ok");
  const auto after = snapshot();
  auto allowed = [](const std::string& rel) {
    return rel == "usr/bin/zarn-agent" || rel == "data/update-result.json" ||
           rel == "data/version-floor.json" ||
           rel.rfind("data/backups/" + std::string(kNewStamp), 0) == 0 ||
           rel.rfind("data/backups/2024010", 0) == 0;  // pruned
  };
  for (const auto& [rel, content] : after) {
    auto it = before.find(rel);
    if (it == before.end() || it->second != content) {
      EXPECT_TRUE(allowed(rel)) << rel;
    }
  }
  for (const auto& [rel, content] : before) {
    if (after.count(rel) == 0) {
      EXPECT_TRUE(allowed(rel)) << rel;
    }
  }
}

TEST_F(ApplyTest, MissingRequiredHookIsAnError) {
  opts_.Download = nullptr;
  const Applied got = run();
  EXPECT_EQ(got.outcome, "none");
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->text, "update: no Download hook");
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(ReadAll(bin()), oldExe_);
}

// ---- with real servers, a real archive and the publisher's tool ----

TEST_F(ApplyTest, EndToEndThroughLocalServers) {
  // The package: an archive made by tar holding the executable in a subdirectory.
  Write(dir_ / "pkg/dist/zarn-agent", newExe_);
  testing::Tar({"-czf", dir_ / "package.tar.gz", "-C", dir_ / "pkg", "dist"});
  const std::string package = ReadAll(dir_ / "package.tar.gz");

  const std::string key = dir_ / "feed.pem";
  auto keygen = zarn::testing::RunProcess(testing::ReleaseTool(), {"keygen", key});
  ASSERT_EQ(keygen.code, 0) << keygen.err;
  auto sign = zarn::testing::RunProcess(
      testing::ReleaseTool(),
      {"sign", "--key", key, "--version", "0.6.0", "--url", testing::PackageURL(), "--package",
       dir_ / "package.tar.gz", "--arch", "amd64"});
  ASSERT_EQ(sign.code, 0) << sign.err;

  testing::FeedServer primary, mirror;
  primary.set("/latest.json", {502, ""});
  mirror.set("/latest.json", {200, sign.out});
  mirror.set("/package.tar.gz", {200, package});

  net::CurlTransport client;
  opts_.PublicKey = base::Trim(keygen.out);
  opts_.Fetch = [&](const Context& ctx) {
    return FetchVerified(ctx, {primary.url("/latest.json"), mirror.url("/latest.json")},
                         opts_.PublicKey, &client, 5s);
  };
  // The manifest names the release host; the test serves its bytes from loopback.
  opts_.Download = [&](const Context& ctx, const Manifest& m) {
    Manifest local = m;
    local.URL = mirror.url("/package.tar.gz");
    return DownloadGET(ctx, &client, local, 5s);
  };
  const Applied got = run();
  ASSERT_EQ(got.outcome, "ok") << (got.err ? got.err->text : "");
  EXPECT_EQ(ReadAll(bin()), newExe_);
  EXPECT_EQ(log_, std::vector<std::string>{"updated 0.5.0 -> 0.6.0"});
}

TEST(DownloadGET, ReadsAtMostSizePlusOneAndSendsNoHeadersOfItsOwn) {
  testing::FeedServer server;
  const std::string body(1000, 'p');
  server.set("/pkg.tar.gz", {200, body});
  server.set("/gone.tar.gz", {404, "missing"});
  net::CurlTransport client;
  Manifest m;
  m.URL = server.url("/pkg.tar.gz");

  for (const auto& [size, want] : std::vector<std::pair<std::int64_t, std::size_t>>{
           {1000, 1000}, {999, 1000}, {10, 11}, {5000, 1000}}) {
    m.Size = size;
    auto got = DownloadGET(Context(), &client, m, 5s);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->size(), want) << size;
    EXPECT_EQ(*got, body.substr(0, want));
  }
  for (const auto& h : server.headers()) {
    EXPECT_EQ(h.count("User-Agent"), 0u);
    EXPECT_EQ(h.count("Accept"), 0u);
  }

  // The count so far after each piece, for a display: rising, ending at what came.
  std::vector<std::size_t> told;
  m.Size = 5000;
  auto counted = DownloadGET(Context(), &client, m, 5s, [&](std::size_t n) { told.push_back(n); });
  ASSERT_TRUE(counted) << counted.error().text;
  ASSERT_FALSE(told.empty());
  EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
  EXPECT_EQ(told.back(), 1000u);

  m.URL = server.url("/gone.tar.gz");
  auto gone = DownloadGET(Context(), &client, m, 5s);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, "package HTTP 404");

  m.URL = testing::RefusedURL();
  auto refused = DownloadGET(Context(), &client, m, 5s);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find(m.URL), std::string::npos) << refused.error().text;
}

// ---- killed at every point it writes ----

}  // namespace
}  // namespace zarn::update

// The fault injector (tests/support/faults/preload.c), linked into this executable.
extern "C" void zarn_fault_arm(long long killAt, int marksFd);
extern "C" long long zarn_fault_spent(void);

namespace zarn::update {
namespace {

// An update killed (SIGKILL) at each unit it writes: every byte written to a file, every cut
// and every directory operation of the backup, the pending marker, the install, the floor and
// the result. A clean run in a child counts the units; each point then gets a fresh machine
// and a child killed there. Afterwards every JSON file of the data root parses, the
// executable is the old one or the new one, whole and 0755, and the next run (Recover, then
// Apply) ends with the new release installed and reported once.
class ApplyKilled : public ApplyFixture, public ::testing::Test {
 public:
  // Runs Apply in a child armed to die at killAt; the units it spent and the marked ones.
  static std::pair<long long, std::set<long long>> RunArmed(ApplyFixture& f, long long killAt,
                                                            bool* killed) {
    int marks[2];
    if (::pipe(marks) != 0) return {-1, {}};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(marks[0]);
      zarn_fault_arm(killAt, marks[1]);
      (void)f.run();
      const std::string spent = "spent " + std::to_string(zarn_fault_spent()) + "\n";
      zarn_fault_arm(-1, -1);
      (void)!::write(marks[1], spent.data(), spent.size());
      ::_exit(0);
    }
    ::close(marks[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(marks[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    ::close(marks[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    *killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    std::set<long long> marked;
    long long spent = -1;
    for (std::string_view line : base::Split(text, '\n')) {
      if (line.rfind("spent ", 0) == 0) {
        spent = std::stoll(std::string(line.substr(6)));
      } else if (!line.empty()) {
        marked.insert(std::stoll(std::string(line)));
      }
    }
    return {spent, marked};
  }
};

TEST(ApplyKilledAt, EveryPointIsFinishedByTheNextRun) {
  std::pair<long long, std::set<long long>> clean;
  {
    ApplyFixture f;
    bool killed = true;
    clean = ApplyKilled::RunArmed(f, -1, &killed);
    ASSERT_FALSE(killed);
    ASSERT_GT(clean.first, 0);
    EXPECT_TRUE(ReadAll(f.bin()) == f.newExe_);
  }
  // Every marked unit (the first and last byte of each write, each cut and directory
  // operation) and 80 bytes besides, evenly spaced (every 7th byte, some 1300 points, passed
  // too, in seven minutes).
  std::set<long long> points = clean.second;
  for (long long k = 0; k < clean.first; k += std::max<long long>(1, clean.first / 80)) {
    points.insert(k);
  }
  int killedRuns = 0;
  for (long long k : points) {
    if (k >= clean.first) continue;
    const std::string where =
        "killed at unit " + std::to_string(k) + " of " + std::to_string(clean.first);
    ApplyFixture f;
    bool killed = false;
    (void)ApplyKilled::RunArmed(f, k, &killed);
    killedRuns += killed;
    ASSERT_TRUE(killed) << where;
    // Every record parses (a temporary file of a write that never finished aside).
    for (const auto& e : fs::recursive_directory_iterator(f.root())) {
      const std::string name = e.path().filename();
      if (!e.is_regular_file() || name.rfind(".tmp-", 0) == 0 || e.path().extension() != ".json") {
        continue;
      }
      EXPECT_FALSE(nlohmann::json::parse(ReadAll(e.path()), nullptr, false).is_discarded())
          << where << ": " << e.path();
    }
    const std::string installed = ReadAll(f.bin());
    EXPECT_TRUE(installed == f.oldExe_ || installed == f.newExe_) << where;
    EXPECT_EQ(zarn::testing::ModeOf(f.bin()), 0755u) << where;
    // The next run, an hour later: what the killed one began is finished, then the update is
    // made (again).
    f.now_ += 1h;
    const Applied recovered = Recover(f.ctx_, f.opts_);
    EXPECT_FALSE(recovered.err) << where << ": " << recovered.err->text;
    EXPECT_TRUE(recovered.outcome == "none" || recovered.outcome == "ok")
        << where << ": " << recovered.outcome;
    if (recovered.outcome == "none") {
      const Applied again = f.run();
      EXPECT_FALSE(again.err) << where << ": " << again.err->text;
    }
    EXPECT_TRUE(ReadAll(f.bin()) == f.newExe_) << where;
    const auto result = LoadResult(f.root());
    EXPECT_FALSE(result.err) << where << ": " << result.err->text;
    ASSERT_TRUE(result.found) << where;
    EXPECT_EQ(result.doc.Outcome, "ok") << where;
    EXPECT_EQ(result.doc.To, "0.6.0") << where;
    auto floor = LoadFloor(f.root());
    ASSERT_TRUE(floor) << where << ": " << floor.error().text;
    EXPECT_EQ(floor->Version, "0.6.0") << where;
    EXPECT_EQ(Recover(f.ctx_, f.opts_).outcome, "none") << where;
    if (HasFailure()) return;
  }
  std::cout << "update: " << clean.first << " units, " << points.size() << " points, " << killedRuns
            << " killed\n";
}

}  // namespace
}  // namespace zarn::update
