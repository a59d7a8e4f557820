// upgrade-now of the test deployment's executable, run as root in a temporary data root with
// --binary and --config-dir of its own: the release feed is a local HTTPS server on the
// deployment's port, signed with zarn-release and the test key; the reconciliation makes two
// adapter agents (from a stand-in nvidia-smi); a stand-in systemctl runs each agent instance
// as `zarn-agent run` of the installed executable, and the development ledger takes their
// heartbeats. The deployment finds those stand-ins only in the directory its settings name
// (deploy::StandInDir); the children's PATH holds decoys of the same names, which must never
// run, and a few shell utilities, so no test can reach the machine's systemctl or graphics
// tools. Every process a test starts leads a process group of its own, which whatever it
// starts in the background (the agents) stays in; the fixture ends those groups.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/deploy.hpp"
#include "support/dev_ledger.hpp"
#include "support/feed_server.hpp"
#include "support/loopback.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/stand_in.hpp"
#include "support/temp_dir.hpp"
#include "zarn_test_paths.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace deploy = zarn::testing::deploy;
using zarn::testing::Child;
using zarn::testing::ProcessResult;
using zarn::testing::Put;
using zarn::testing::Slurp;

constexpr char kPayout[] = "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";
constexpr char kFeedPath[] = "/downloads/wallet/linux/latest.json";
constexpr char kQuery[] = "--query-gpu=index,name,memory.total";
constexpr char kCards[] = "0, Tesla T4, 15360\n1, Tesla T4, 15360\n";
const std::vector<std::string> kAgents = {"gpu0", "gpu1"};

// Standard output of an update of this fixture (two adapter agents made by the reconciliation,
// 0.5.0 replaced by 0.6.0), and of one whose release fails at once, as upgrade-now has always
// printed them.
constexpr char kUpdatedOut[] =
    "created gpu0\ncreated gpu1\nupdated 0.5.0 -> 0.6.0\nUpdated 0.5.0 -> 0.6.0.\n";
constexpr char kRolledBackOut[] = "created gpu0\ncreated gpu1\nhealth failed, rolling back\n";

// A service manager in miniature, sourced by the stand-in systemctl. An instance is
// `zarn-agent run` of the installed executable (named in unit-exec), started in the background
// with its pid in units/NAME.pid; the unit list is units/NAME.unit. While the file "hold"
// exists, instances start with the ledger URL it holds, which answers nothing: they run but
// never become healthy. While the file "stamp-on-stop" exists, a restart stamps the heartbeat
// file just before it stops the old instance, as a heartbeat that lands during the stop does.
// The start time it shows is the kernel's (whole clock ticks), which may be a little early.
constexpr std::string_view kServiceManager = R"sh(
units="$dir/units"
mkdir -p "$units"
exe=$(cat "$dir/unit-exec")
root=$(cat "$dir/unit-root")
instance() { n=${1#zarn-agent@}; printf '%s' "${n%.service}"; }
alive() {
  [ -f "$units/$1.pid" ] || return 1
  read -r pid < "$units/$1.pid"
  s=
  { read -r _ _ s _ < "/proc/$pid/stat"; } 2>/dev/null
  [ -n "$s" ] && [ "$s" != Z ]
}
halt() {
  [ -f "$units/$1.pid" ] || return 0
  read -r pid < "$units/$1.pid"
  kill "$pid" 2>/dev/null
  i=0
  while alive "$1" && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
  rm -f "$units/$1.pid"
}
start() {
  # The start job fails when the executable cannot run at all, as it does for a unit whose
  # program fails at once (otherwise only the health wait of three minutes would tell).
  "$exe" version >/dev/null 2>&1 || exit 1
  if [ -f "$dir/hold" ]; then ZARN_AGENT_LEDGER=$(cat "$dir/hold"); export ZARN_AGENT_LEDGER; fi
  "$exe" --data-dir "$root" run --name "$1" >>"$units/$1.log" 2>&1 &
  echo $! >"$units/$1.pid"
}
case "$1" in
  list-units)
    for f in "$units"/*.unit; do
      [ -e "$f" ] || continue
      n=$(basename "$f" .unit)
      echo "zarn-agent@$n.service loaded active running zarn-agent $n"
    done
    exit 0 ;;
  is-active) alive "$(instance "$3")"; exit $? ;;
  enable) n=$(instance "$3"); touch "$units/$n.unit"; alive "$n" || start "$n"; exit 0 ;;
  restart)
    n=$(instance "$2"); touch "$units/$n.unit"
    [ -f "$dir/stamp-on-stop" ] && date +%s%3N >"$root/$n/last-heartbeat" && sleep 0.05
    halt "$n"; start "$n"; exit 0 ;;
  show)
    n=$(instance "$4")
    if alive "$n"; then
      read -r pid < "$units/$n.pid"
      read -r line < "/proc/$pid/stat"
      rest=${line##*") "}
      set -- $rest
      shift 19
      echo $(($1 * 1000000 / $(getconf CLK_TCK)))
    else
      echo 0
    fi
    exit 0 ;;
  disable) rm -f "$units/$(instance "$2").unit"; exit 0 ;;
  stop) halt "$(instance "$2")"; exit 0 ;;
esac
exit 1
)sh";

// What the stand-ins' scripts run besides shell built-ins.
constexpr const char* kUtilities[] = {"basename", "cat", "date",  "dirname", "getconf",
                                      "mkdir",    "rm",  "sleep", "touch",   "tr"};

// Whether a process of the group is still running (a zombie waiting for its parent is not).
bool GroupRunning(pid_t pgid) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    const std::string stat = Slurp(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (rest >> state >> ppid >> pgrp && pgrp == pgid && state != 'Z') return true;
  }
  return false;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t s = 0, e; (e = text.find('\n', s)) != std::string::npos; s = e + 1) {
    out.push_back(text.substr(s, e - s));
  }
  return out;
}

// True when every line of want appears in lines, in this order (others may come between).
::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& want) {
  const std::vector<std::string> lines = Lines(text);
  auto at = lines.begin();
  for (const std::string& w : want) {
    at = std::find(at, lines.end(), w);
    if (at == lines.end()) return ::testing::AssertionFailure() << "no line '" << w << "' in order";
    ++at;
  }
  return ::testing::AssertionSuccess();
}

// A whole file in one read (executables are tens of MiB: no character-wise stream reading).
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string out(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return in ? out : std::string();
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

bool Running(pid_t pid) {
  const std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The object in a JSON file; an empty one when there is none (yet).
nlohmann::json ReadJSON(const std::string& path) {
  auto j = nlohmann::json::parse(Slurp(path), nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

class UpgradeNowTest : public ::testing::Test {
 protected:
  // The releases, packed once: the deployment's own executable, and one that fails at once.
  static void SetUpTestSuite() {
    if (!deploy::Missing().empty()) return;
    findsStandIns_ = ReadFile(deploy::Agent()).find(deploy::StandInDir()) != std::string::npos;
    packages_ = std::make_unique<zarn::testing::TempDir>();
    Tar({"-czf", *packages_ / "good.tar.gz", "-C", fs::path(deploy::Agent()).parent_path().string(),
         "zarn-agent"});
    fs::create_directories(*packages_ / "broken");
    Put(*packages_ / "broken/zarn-agent", "#!/bin/sh\nexit 1\n");
    ::chmod((*packages_ / "broken/zarn-agent").c_str(), 0755);
    Tar({"-czf", *packages_ / "broken.tar.gz", "-C", *packages_ / "broken", "zarn-agent"});
  }
  static void TearDownTestSuite() { packages_.reset(); }
  static void Tar(const std::vector<std::string>& args) {
    ProcessResult r = zarn::testing::RunProcess("/usr/bin/tar", args);
    ASSERT_EQ(r.code, 0) << r.err;
  }
  static std::string Good() { return *packages_ / "good.tar.gz"; }
  static std::string Broken() { return *packages_ / "broken.tar.gz"; }

  void SetUp() override {
    ZARN_REQUIRE_PEERS(deploy::Missing());
    if (::geteuid() != 0) GTEST_SKIP() << "upgrade-now runs as root";
    // Run as root, a deployment that looks for its system programs anywhere else would reach
    // the machine's own systemctl.
    ASSERT_TRUE(packages_);
    ASSERT_TRUE(findsStandIns_) << deploy::Agent() << " does not look in " << deploy::StandInDir()
                                << " (configure it with -C tests/deploy/settings.cmake)";
    port_ = std::make_unique<deploy::PortLock>();
    ASSERT_TRUE(port_->held()) << "port " << deploy::kPort << " stayed busy";

    fs::create_directories(tools_.dir());
    fs::create_directories(decoys_.dir());
    fs::create_directories(deploy::StandInDir());
    fs::create_directories(utilities());
    fs::create_directories(etc());
    fs::create_directories(fs::path(binary()).parent_path());
    for (const char* tool : kUtilities) {
      const auto found = zarn::testing::FindInPath(tool);
      ASSERT_TRUE(found) << tool;
      fs::create_symlink(*found, utilities() + "/" + tool);
    }
    // The previous release: the main test build's executable.
    fs::copy_file(ZARN_AGENT_BIN, binary());
    ::chmod(binary().c_str(), 0755);
    old_ = ReadFile(binary());
    Put(etc() + "/config.toml", "payout = \"" + std::string(kPayout) + "\"\n");

    tools_.install("nvidia-smi");
    tools_.answer("nvidia-smi", kCards, 0, kQuery);
    tools_.install("systemctl");
    tools_.behave("systemctl", kServiceManager);
    // What the deployment runs as its system programs: the stand-ins above. The same names on
    // PATH are decoys.
    for (const char* tool : kSystemPrograms) {
      const std::string wrapper = deploy::StandInDir() + "/" + tool;
      Put(wrapper, "#!/bin/sh\nexec '" + tools_.path(tool) + "' \"$@\"\n");
      ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
      decoys_.install(tool);
    }
    Put(tools_.dir() + "/unit-exec", binary());
    Put(tools_.dir() + "/unit-root", root());
    ASSERT_FALSE(fs::exists(utilities() + "/systemctl"));

    ledger_ = std::make_unique<zarn::testing::DevLedger>(ZARN_DEVLEDGER_BIN, tmp_ / "ledger.db");
    ASSERT_FALSE(ledger_->url().empty());
  }

  void TearDown() override {
    // Every instance the stand-in started, by the pid it recorded.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tools_.dir() + "/units", ec)) {
      if (e.path().extension() != ".pid") continue;
      const pid_t pid = std::stoi(Slurp(e.path()));
      if (pid <= 1) continue;
      ::kill(pid, SIGTERM);
      if (!WaitFor([&] { return !Running(pid); }, 10s)) ::kill(pid, SIGKILL);
    }
    // And whatever else the processes of this test started, recorded or not (a test that
    // stopped part way leaves instances that no pid file names).
    for (const pid_t group : groups_) {
      if (!GroupRunning(group)) continue;
      ::kill(-group, SIGTERM);
      if (!WaitFor([&] { return !GroupRunning(group); }, 10s)) ::kill(-group, SIGKILL);
    }
    for (const char* tool : kSystemPrograms) {
      fs::remove(deploy::StandInDir() + "/" + tool, ec);
      EXPECT_TRUE(decoys_.calls(tool).empty()) << tool << " was found on PATH";
    }
  }

  std::string root() const { return tmp_ / "data"; }
  std::string etc() const { return tmp_ / "etc"; }
  std::string binary() const { return tmp_ / "usr/bin/zarn-agent"; }
  std::string utilities() const { return tmp_ / "utilities"; }

  void startFeed() {
    feed_ = std::make_unique<zarn::testing::FeedServer>(deploy::kPort, deploy::ServerTLS());
    ASSERT_TRUE(feed_->listening());
  }
  // Signs and serves a release with the publisher's tool of the deployment, by default with the
  // deployment's feed key.
  void publish(const std::string& version, const std::string& package,
               const std::string& arch = "amd64",
               const std::string& key = deploy::File("feed-test-key.pem"),
               const std::vector<std::string>& extra = {}) {
    const std::string path = "/pkg/zarn-agent-" + version + ".tar.gz";
    const std::string url = "https://127.0.0.1:" + std::to_string(deploy::kPort) + path;
    std::vector<std::string> args = {"sign", "--key",     key,     "--version", version, "--url",
                                     url,    "--package", package, "--arch",    arch};
    args.insert(args.end(), extra.begin(), extra.end());
    ProcessResult signed_ = zarn::testing::RunProcess(deploy::Release(), args);
    ASSERT_EQ(signed_.code, 0) << signed_.err;
    feed_->set(kFeedPath, {200, signed_.out});
    feed_->set(path, {200, ReadFile(package)});
  }

  std::map<std::string, std::string> env() const {
    return {{"PATH", decoys_.dir() + ":" + utilities()},
            {"LANG", ""},
            {"LC_ALL", ""},
            {"ZARN_AGENT_DATA", ""},
            {"ZARN_AGENT_PASSPHRASE_FILE", ""},
            {"ZARN_AGENT_LEDGER", ledger_->url()}};
  }
  std::vector<std::string> args(const std::vector<std::string>& extra) const {
    std::vector<std::string> a = {"--data-dir", root(),         "upgrade-now", "--binary",
                                  binary(),     "--config-dir", etc()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // A process of the test, in a process group of its own that TearDown ends; its standard
  // error a pseudo-terminal when errOnTerminal.
  std::unique_ptr<Child> spawn(const std::string& program, const std::vector<std::string>& args,
                               bool errOnTerminal = false) {
    auto child = std::make_unique<Child>(program, args, env(), /*ownGroup=*/true, errOnTerminal);
    if (child->started()) groups_.push_back(child->pid());
    return child;
  }
  std::unique_ptr<Child> start(const std::vector<std::string>& extra = {},
                               bool errOnTerminal = false) {
    return spawn(deploy::Agent(), args(extra), errOnTerminal);
  }
  ProcessResult upgrade(const std::vector<std::string>& extra = {}, bool errOnTerminal = false) {
    return start(extra, errOnTerminal)->wait(150s);
  }

  // The systemctl calls so far, each as one line of its arguments.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& call : tools_.calls("systemctl")) {
      std::string line;
      for (const auto& a : call) line += (line.empty() ? "" : " ") + a;
      out.push_back(line);
    }
    return out;
  }
  bool called(const std::string& line) const {
    const auto all = calls();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  // New instances come up pointed at a ledger that answers nothing.
  void hold() const {
    Put(tools_.dir() + "/hold",
        "http://127.0.0.1:" + std::to_string(zarn::testing::ClosedLoopbackPort()));
  }
  void unhold() const { fs::remove(tools_.dir() + "/hold"); }

  pid_t pidOf(const std::string& agent) const {
    const std::string text = Slurp(tools_.dir() + "/units/" + agent + ".pid");
    return text.empty() ? -1 : std::stoi(text);
  }
  // Each agent runs, from the executable now at --binary (not from a replaced one).
  void expectAgentsRunInstalled() const {
    for (const std::string& agent : kAgents) {
      const pid_t pid = pidOf(agent);
      ASSERT_GT(pid, 0) << agent;
      EXPECT_TRUE(Running(pid)) << agent;
      EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string(), binary())
          << agent;
    }
  }
  nlohmann::json result() const { return ReadJSON(root() + "/update-result.json"); }
  // The version floor, with its owner and mode checked: root's, 0644.
  std::string floor() const {
    const std::string path = root() + "/version-floor.json";
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "<none>";
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    return ReadJSON(path).value("version", "<no version>");
  }
  // A run whose health wait SIGTERM cut short: the old executable is back.
  void expectRolledBackBySigterm(const ProcessResult& r) const {
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(r.err, Text("upgradeRolled") + "\n");
    EXPECT_TRUE(InOrder(r.out, {"health failed, rolling back"})) << r.out;
    EXPECT_EQ(r.out.find("updated 0.5.0 -> 0.6.0"), std::string::npos) << r.out;
    EXPECT_TRUE(ReadFile(binary()) == old_);
    EXPECT_EQ(result().value("outcome", ""), "rolled-back");
  }
  std::vector<std::string> pendingMarkers() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root() + "/backups", ec)) {
      if (fs::exists(e.path() / "pending.json")) out.push_back(e.path() / "pending.json");
    }
    return out;
  }

  static std::string Text(const std::string& key) {
    static const std::map<std::string, std::string> texts = {
        {"upgradeBusy", "An upgrade is already running."},
        {"upgradeNone", "No newer release."},
        {"upgradeRolled", "Health check failed. The previous binary was restored."},
        {"upgradeUnreachable",
         "The release feed could not be reached. The installed binary was left in place."},
    };
    return texts.at(key);
  }

  static constexpr const char* kSystemPrograms[] = {"systemctl", "nvidia-smi"};
  static std::unique_ptr<zarn::testing::TempDir> packages_;
  static bool findsStandIns_;
  zarn::testing::TempDir tmp_;
  zarn::testing::StandIns tools_{tmp_ / "tools"};
  zarn::testing::StandIns decoys_{tmp_ / "decoys"};
  std::vector<pid_t> groups_;
  std::unique_ptr<deploy::PortLock> port_;
  std::unique_ptr<zarn::testing::DevLedger> ledger_;
  std::unique_ptr<zarn::testing::FeedServer> feed_;
  std::string old_;
};

std::unique_ptr<zarn::testing::TempDir> UpgradeNowTest::packages_;
bool UpgradeNowTest::findsStandIns_ = false;

TEST_F(UpgradeNowTest, InstallsTheNewReleaseAndRestartsEachAgent) {
  startFeed();
  publish("0.6.0", Good());
  ProcessResult r = upgrade();
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(InOrder(
      r.out, {"created gpu0", "created gpu1", "updated 0.5.0 -> 0.6.0", "Updated 0.5.0 -> 0.6.0."}))
      << r.out;

  EXPECT_TRUE(ReadFile(binary()) == ReadFile(deploy::Agent()));
  EXPECT_EQ(zarn::testing::ModeOf(binary()), 0755u);
  const auto res = result();
  EXPECT_EQ(res.value("from", ""), "0.5.0");
  EXPECT_EQ(res.value("to", ""), "0.6.0");
  EXPECT_EQ(res.value("outcome", ""), "ok");
  EXPECT_EQ(res.value("reported", true), false);
  EXPECT_TRUE(pendingMarkers().empty());
  std::vector<std::string> backups;
  for (const auto& e : fs::directory_iterator(root() + "/backups")) {
    backups.push_back(e.path() / "zarn-agent");
  }
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(ReadFile(backups[0]) == old_);
  EXPECT_EQ(zarn::testing::ModeOf(root() + "/upgrade.lock"), 0600u);

  // Enabled by the reconciliation, then restarted one after the other.
  const auto all = calls();
  const auto at = [&](const std::string& line) {
    return std::find(all.begin(), all.end(), line) - all.begin();
  };
  EXPECT_LT(at("enable --now zarn-agent@gpu0.service"), at("restart zarn-agent@gpu0.service"));
  EXPECT_LT(at("restart zarn-agent@gpu0.service"), at("restart zarn-agent@gpu1.service"));
  EXPECT_LT(at("restart zarn-agent@gpu1.service"), static_cast<long>(all.size()));
  expectAgentsRunInstalled();

  // The next start of an agent reports the outcome to the ledger and marks it reported.
  ProcessResult again =
      spawn(tools_.path("systemctl"), {"restart", "zarn-agent@gpu0.service"})->wait();
  ASSERT_EQ(again.code, 0);
  EXPECT_TRUE(WaitFor(
      [&] {
        for (const auto& m : ledger_->messages()) {
          if (m.type == "report" && m.body.find("\"0.5.0 -> 0.6.0 ok\"") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      30s));
  EXPECT_TRUE(WaitFor([&] { return result().value("reported", false); }, 10s));
}

TEST_F(UpgradeNowTest, AFailedHealthCheckPutsTheOldExecutableBack) {
  startFeed();
  publish("0.6.0", Broken());
  ProcessResult r = upgrade();
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_EQ(r.out, kRolledBackOut);
  EXPECT_EQ(r.err, Text("upgradeRolled") + "\n");
  EXPECT_TRUE(InOrder(r.out, {"created gpu1", "health failed, rolling back"})) << r.out;
  EXPECT_EQ(r.out.find("Updated"), std::string::npos);
  EXPECT_TRUE(ReadFile(binary()) == old_);
  EXPECT_EQ(result().value("outcome", ""), "rolled-back");
  EXPECT_EQ(result().value("to", ""), "0.6.0");
  EXPECT_TRUE(pendingMarkers().empty());
  // gpu0 failed to start and gpu1 was never tried; both run the old release again.
  const auto all = calls();
  EXPECT_EQ(std::count(all.begin(), all.end(), "restart zarn-agent@gpu0.service"), 2);
  EXPECT_EQ(std::count(all.begin(), all.end(), "restart zarn-agent@gpu1.service"), 1);
  expectAgentsRunInstalled();
}

// A heartbeat that the old instance stamps while it is being stopped, after the restart began,
// is not the new release's: a release that never heartbeats is not passed by it.
TEST_F(UpgradeNowTest, AStampOfTheStoppedInstanceIsNotHealth) {
  startFeed();
  publish("0.6.0", Good());
  hold();
  Put(tools_.dir() + "/stamp-on-stop", "");
  auto run = start();
  ASSERT_TRUE(WaitFor([&] { return called("restart zarn-agent@gpu0.service"); }, 60s))
      << run->wait(1s).out;
  // The stamp is fresh and later than the restart's beginning; the run keeps waiting for one of
  // the new process's own.
  std::this_thread::sleep_for(5s);
  EXPECT_TRUE(Running(run->pid()));
  EXPECT_FALSE(called("restart zarn-agent@gpu1.service"));
  const std::string stamp = Slurp(root() + "/gpu0/last-heartbeat");
  EXPECT_EQ(stamp.size(), 14u) << stamp;

  fs::remove(tools_.dir() + "/stamp-on-stop");
  unhold();
  run->signal(SIGTERM);
  expectRolledBackBySigterm(run->wait(60s));
}

TEST_F(UpgradeNowTest, ASecondRunLeavesAtOnceAndSigtermRollsTheFirstBack) {
  startFeed();
  publish("0.6.0", Good());
  hold();
  auto first = start();
  ASSERT_TRUE(WaitFor([&] { return called("restart zarn-agent@gpu0.service"); }, 60s))
      << first->wait(1s).out;

  ProcessResult second = upgrade();
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.out, Text("upgradeBusy") + "\n");
  EXPECT_EQ(second.err, "");

  unhold();
  first->signal(SIGTERM);
  expectRolledBackBySigterm(first->wait(60s));
  expectAgentsRunInstalled();
}

TEST_F(UpgradeNowTest, AnInterruptedRunIsFinishedByTheNext) {
  startFeed();
  publish("0.6.0", Good());
  hold();
  auto first = start();
  ASSERT_TRUE(WaitFor([&] { return called("restart zarn-agent@gpu0.service"); }, 60s));
  first->signal(SIGKILL);
  EXPECT_EQ(first->wait(10s).code, 128 + SIGKILL);
  EXPECT_TRUE(ReadFile(binary()) == ReadFile(deploy::Agent()));
  EXPECT_EQ(pendingMarkers().size(), 1u);
  EXPECT_FALSE(fs::exists(root() + "/update-result.json"));

  // The next run is the new release's own executable, to which the feed's release is not
  // newer; this one calls itself 0.5.0, so the feed says 0.5.0.
  unhold();
  publish("0.5.0", Good());
  ProcessResult r = upgrade();
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(InOrder(r.out, {"interrupted update 0.5.0 -> 0.6.0 found", "updated 0.5.0 -> 0.6.0",
                              "Updated 0.5.0 -> 0.6.0.", "no newer release", Text("upgradeNone")}))
      << r.out;
  EXPECT_TRUE(ReadFile(binary()) == ReadFile(deploy::Agent()));
  EXPECT_EQ(result().value("outcome", ""), "ok");
  EXPECT_TRUE(pendingMarkers().empty());
  expectAgentsRunInstalled();
}

TEST_F(UpgradeNowTest, NothingToInstall) {
  struct Case {
    std::string name;
    std::function<void()> feed;
    std::string log, dry;
  };
  const std::vector<Case> cases = {
      {"unreachable feed", [] {}, "feed unreachable", Text("upgradeUnreachable")},
      {"other architecture",
       [this] {
         startFeed();
         publish("0.6.0", Good(), "arm64");
       },
       "feed arch arm64 skipped", "Feed is for arm64; this CPU is amd64."},
      {"not newer",
       [this] {
         startFeed();
         publish("0.5.0", Good());
       },
       "no newer release", "Installed 0.5.0 is current."},
  };
  for (const Case& c : cases) {
    feed_.reset();
    c.feed();
    ProcessResult dry = upgrade({"--dry-run"});
    EXPECT_EQ(dry.code, 0) << c.name << dry.err;
    EXPECT_EQ(dry.out, c.dry + "\n") << c.name;
    ProcessResult r = upgrade();
    EXPECT_EQ(r.code, 0) << c.name << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_TRUE(InOrder(r.out, {c.log, Text("upgradeNone")})) << c.name << "\n" << r.out;
    EXPECT_TRUE(ReadFile(binary()) == old_) << c.name;
    EXPECT_FALSE(fs::exists(root() + "/update-result.json")) << c.name;
    if (feed_) {
      for (const auto& p : feed_->paths()) EXPECT_EQ(p, kFeedPath) << c.name;
    }
  }
}

TEST_F(UpgradeNowTest, AnOrdinaryUserMayOnlyCheck) {
  const auto setpriv = zarn::testing::FindInPath("setpriv");
  if (!setpriv) GTEST_SKIP() << "setpriv is not installed";
  startFeed();
  publish("0.6.0", Good());
  auto asNobody = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> a = {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                  deploy::Agent()};
    const auto rest = args(extra);
    a.insert(a.end(), rest.begin(), rest.end());
    return zarn::testing::RunProcess(*setpriv, a, env());
  };
  ProcessResult dry = asNobody({"--dry-run"});
  EXPECT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(dry.out, "Would install 0.6.0 (installed 0.5.0).\n");
  ProcessResult full = asNobody({});
  EXPECT_EQ(full.code, 1);
  EXPECT_EQ(full.err,
            "upgrade-now needs root. Use --dry-run to check the feed without replacing the "
            "binary.\n");
  EXPECT_FALSE(fs::exists(root()));
  EXPECT_TRUE(calls().empty());
}

TEST_F(UpgradeNowTest, AnInterruptedCheckIsNotNoNewerRelease) {
  startFeed();
  feed_->set(kFeedPath, {200, "", /*hang=*/true});
  for (const bool dry : {true, false}) {
    auto run = start(dry ? std::vector<std::string>{"--dry-run"} : std::vector<std::string>{});
    ASSERT_TRUE(WaitFor([&] { return feed_->paths().size() == (dry ? 1u : 2u); }, 60s));
    run->signal(SIGINT);
    ProcessResult r = run->wait(30s);
    EXPECT_EQ(r.code, 1) << dry;
    EXPECT_EQ(r.out.find(Text("upgradeNone")), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(Text("upgradeUnreachable")), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "context canceled\n");
  }
  EXPECT_TRUE(ReadFile(binary()) == old_);
}

// ---- beyond the signature: the version floor, expiry, a second key ----

// After 0.6.0 came back healthy, the floor is 0.6.0: a correctly signed 0.5.5 is refused,
// though the executable in place calls itself 0.5.0 (as the deployment's own does).
TEST_F(UpgradeNowTest, AReleaseBelowTheFloorIsRefusedAfterAnUpdate) {
  startFeed();
  publish("0.6.0", Good());
  ASSERT_EQ(upgrade().code, 0);
  EXPECT_EQ(floor(), "0.6.0");
  const std::string installed = ReadFile(binary());

  publish("0.5.5", Good());
  const std::string refusal =
      "feed version 0.5.5 is older than 0.6.0, which ran here before; refused";
  ProcessResult dry = upgrade({"--dry-run"});
  EXPECT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(dry.out, refusal + "\nInstalled 0.5.0 is current.\n");
  const std::size_t asked = feed_->paths().size();
  ProcessResult r = upgrade();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(InOrder(r.out, {refusal, Text("upgradeNone")})) << r.out;
  EXPECT_TRUE(ReadFile(binary()) == installed);
  EXPECT_EQ(floor(), "0.6.0");
  ASSERT_EQ(feed_->paths().size(), asked + 1);
  EXPECT_EQ(feed_->paths().back(), kFeedPath) << "no package is fetched";
}

// A rollback leaves the floor where the first run seeded it: a later release below the one that
// failed is still taken.
TEST_F(UpgradeNowTest, ARollbackLeavesTheFloor) {
  startFeed();
  publish("0.6.0", Broken());
  EXPECT_EQ(upgrade().code, 1);
  EXPECT_EQ(floor(), "0.5.0");
  publish("0.5.9", Good());
  ProcessResult r = upgrade();
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(InOrder(r.out, {"updated 0.5.0 -> 0.5.9", "Updated 0.5.0 -> 0.5.9."})) << r.out;
  EXPECT_EQ(floor(), "0.5.9");
}

// The deployment takes a manifest signed by either of its keys, and none signed by another.
TEST_F(UpgradeNowTest, EitherFeedKeySigns) {
  startFeed();
  zarn::testing::TempDir keys;
  ProcessResult keygen =
      zarn::testing::RunProcess(deploy::Release(), {"keygen", keys / "other.pem"});
  ASSERT_EQ(keygen.code, 0) << keygen.err;
  publish("0.6.0", Good(), "amd64", keys / "other.pem");
  EXPECT_EQ(upgrade({"--dry-run"}).out, Text("upgradeUnreachable") + "\n");
  ProcessResult refused = upgrade();
  EXPECT_EQ(refused.code, 0) << refused.err;
  EXPECT_TRUE(InOrder(refused.out, {"feed unreachable", Text("upgradeNone")})) << refused.out;
  EXPECT_TRUE(ReadFile(binary()) == old_);

  publish("0.6.0", Good(), "amd64", deploy::File("feed-rotation-test-key.pem"));
  EXPECT_EQ(upgrade({"--dry-run"}).out, "Would install 0.6.0 (installed 0.5.0).\n");
  ProcessResult r = upgrade();
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(InOrder(r.out, {"updated 0.5.0 -> 0.6.0", "Updated 0.5.0 -> 0.6.0."})) << r.out;
  EXPECT_TRUE(ReadFile(binary()) == ReadFile(deploy::Agent()));
}

// A manifest signed to expire in a few seconds: taken before, refused after, with a line that
// says why; the signing tool refuses a time already past.
TEST_F(UpgradeNowTest, AnExpiredManifestInstallsNothing) {
  startFeed();
  const auto at = std::chrono::system_clock::now() + 4s;
  char text[32];
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  publish("0.6.0", Good(), "amd64", deploy::File("feed-test-key.pem"), {"--expires", text});
  EXPECT_EQ(upgrade({"--dry-run"}).out, "Would install 0.6.0 (installed 0.5.0).\n");

  std::this_thread::sleep_until(at + 1s);
  const std::string line = "feed expired at " + std::string(text);
  ProcessResult dry = upgrade({"--dry-run"});
  EXPECT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(dry.out, line + "\nInstalled 0.5.0 is current.\n");
  ProcessResult r = upgrade();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(InOrder(r.out, {line, Text("upgradeNone")})) << r.out;
  EXPECT_TRUE(ReadFile(binary()) == old_);
  for (const auto& p : feed_->paths()) EXPECT_EQ(p, kFeedPath);

  ProcessResult past = zarn::testing::RunProcess(
      deploy::Release(), {"sign", "--key", deploy::File("feed-test-key.pem"), "--version", "0.6.0",
                          "--url", "https://127.0.0.1:47443/p.tar.gz", "--package", Good(),
                          "--arch", "amd64", "--expires", text});
  EXPECT_EQ(past.code, 2);
  EXPECT_EQ(past.out, "");
}

// ---- what upgrade-now prints, with and without a terminal ----

// What a terminal keeps: each line as it stands at its line feed, after the last carriage
// return, without the blanks that covered a longer line.
std::vector<std::string> KeptLines(const std::string& text) {
  std::vector<std::string> out;
  for (std::string line : Lines(text)) {
    line = line.substr(line.rfind('\r') == std::string::npos ? 0 : line.rfind('\r') + 1);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out.push_back(line);
  }
  return out;
}

::testing::AssertionResult Matches(const std::string& text, const std::string& pattern) {
  if (std::regex_match(text, std::regex(pattern))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "'" << text << "' does not match " << pattern;
}

// Off a terminal, standard output and standard error are exactly the command's own lines.
TEST_F(UpgradeNowTest, OffATerminalOnlyTheCommandsOwnLines) {
  startFeed();
  publish("0.6.0", Good());
  ProcessResult r = upgrade();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kUpdatedOut);
  EXPECT_EQ(r.err, "");
}

// On a terminal, standard error shows the download and each instance's health wait; standard
// output is byte for byte what it is without one.
TEST_F(UpgradeNowTest, OnATerminalTheDownloadAndTheHealthWaitsShow) {
  startFeed();
  publish("0.6.0", Good());
  const auto size = fs::file_size(Good());
  ProcessResult r = upgrade({}, /*errOnTerminal=*/true);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kUpdatedOut);
  // Drawn in place: it begins with the download's first line, every changing line starts with
  // a carriage return, and three lines stay.
  EXPECT_EQ(r.err.rfind("\rdownloading 0.6.0: 0 B of ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("\rrestarting gpu0 (1 of 2)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\rwaiting for gpu1 to heartbeat (2 of 2): 0 s of 180 s"), std::string::npos)
      << r.err;
  const auto kept = KeptLines(r.err);
  ASSERT_EQ(kept.size(), 3u) << r.err;
  const double mib = static_cast<double>(size) / (1024 * 1024);
  char total[32];
  std::snprintf(total, sizeof total, "%.1f MiB", mib);
  EXPECT_TRUE(Matches(kept[0], "downloaded 0\\.6\\.0: " + std::string(total) +
                                   " in [0-9]+\\.[0-9] s(, [0-9.]+ [KM]?i?B/s)?"));
  EXPECT_TRUE(Matches(kept[1], "gpu0 came back after [0-9]+\\.[0-9] s \\(1 of 2\\)"));
  EXPECT_TRUE(Matches(kept[2], "gpu1 came back after [0-9]+\\.[0-9] s \\(2 of 2\\)"));
  EXPECT_EQ(r.err.back(), '\n') << "nothing left drawn when the command ends";
}

TEST_F(UpgradeNowTest, OnATerminalARollbackShowsWhichInstanceFailed) {
  startFeed();
  publish("0.6.0", Broken());
  ProcessResult r = upgrade({}, /*errOnTerminal=*/true);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, kRolledBackOut);
  const auto kept = KeptLines(r.err);
  ASSERT_EQ(kept.size(), 3u) << r.err;
  EXPECT_EQ(kept[0].rfind("downloaded 0.6.0: ", 0), 0u) << kept[0];
  EXPECT_TRUE(Matches(kept[1], "gpu0 did not come back after [0-9]+\\.[0-9] s \\(1 of 2\\): .+"));
  // The command's own line stands on a line of its own.
  EXPECT_TRUE(r.err.size() > 1 &&
              r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1) == Text("upgradeRolled") + "\n")
      << r.err;
}

}  // namespace
