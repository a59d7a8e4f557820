// `run` and `status` of the built executable against the development ledger and scripted
// loopback servers.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.hpp"
#include "support/devledger.hpp"
#include "support/loopback.hpp"
#include "support/process.hpp"
#include "support/script_server.hpp"
#include "support/temp_dir.hpp"
#include "zarn_test_paths.hpp"

namespace {

using namespace std::chrono_literals;
using zarn::testing::Child;
using zarn::testing::ProcessResult;
using zarn::testing::ScriptServer;
using zarn::testing::TempDir;

constexpr char kPayout[] = "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";

using zarn::testing::Slurp;

// Collects each newline-terminated line without its newline. Text after the last newline is
// dropped, so "a\nb\nc" yields {"a","b"} and empty text yields an empty vector.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t s = 0, e; (e = text.find('\n', s)) != std::string::npos; s = e + 1) {
    out.push_back(text.substr(s, e - s));
  }
  return out;
}

// Waits until a connection to the listener is pending: the client's request is under way.
bool WaitForConnection(const zarn::testing::LoopbackListener& l, std::chrono::milliseconds limit) {
  // poll returns 1 when the listening socket turns readable, meaning a connection is waiting to be
  // accepted. A timeout (0) or an error (-1) both give false.
  pollfd p{l.fd(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

class RunTest : public ::testing::Test {
 protected:
  // Every test starts with agent n1 initialised under its own temporary data directory. The
  // address is the 42 characters after "Address: " in init's output: "0x" plus 40 hex digits.
  void SetUp() override {
    ProcessResult r = Agent({"init", "--name", "n1", "--payout", kPayout});
    ASSERT_EQ(r.code, 0) << r.err;
    address_ = r.out.substr(r.out.find("Address: ") + 9, 42);
  }

  // Locale, ledger, passphrase and data-directory variables are set empty so the caller's
  // environment cannot steer the agent. TZ=UTC makes every log timestamp end in "Z".
  std::map<std::string, std::string> Env() const {
    return {{"LANG", ""},
            {"LC_ALL", ""},
            {"ZARN_AGENT_LEDGER", ""},
            {"ZARN_AGENT_PASSPHRASE_FILE", ""},
            {"ZARN_AGENT_DATA", ""},
            {"TZ", "UTC"}};
  }
  // Putting --data-dir first confines every command the fixture runs to tmp_/data, so all runs of
  // one test share that state.
  std::vector<std::string> Args(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--data-dir", tmp_.path() + "/data"});
    return args;
  }
  ProcessResult Agent(std::vector<std::string> args) {
    return zarn::testing::RunProcess(ZARN_AGENT_BIN, Args(std::move(args)), Env());
  }
  // Starts `run` in the background as a Child whose output can be polled while it runs. The caller
  // must signal it and wait for it.
  std::unique_ptr<Child> StartRun(const std::string& ledger) {
    return std::make_unique<Child>(ZARN_AGENT_BIN,
                                   Args({"run", "--name", "n1", "--ledger", ledger}), Env());
  }
  // Starts the development ledger and returns its base URL.
  std::string StartLedger() {
    // Kept in ledger_ so the development ledger keeps running until the fixture is destroyed,
    // after the test's own processes have ended.
    ledger_ =
        std::make_unique<zarn::testing::DevLedgerProcess>(ZARN_DEVLEDGER_BIN, tmp_ / "ledger.db");
    return ledger_->base();
  }

  TempDir tmp_;
  std::string address_;
  std::unique_ptr<zarn::testing::DevLedgerProcess> ledger_;
};

TEST_F(RunTest, HeartbeatsAgainstTheDevelopmentLedger) {
  const std::string ledger = StartLedger();
  // With no ledger record yet, status exits 1 but still prints the local fields. The payout comes
  // back in a mixed-case spelling, not as the lowercase kPayout.
  ProcessResult before = Agent({"status", "--name", "n1", "--ledger", ledger});
  EXPECT_EQ(before.code, 1);
  EXPECT_EQ(before.out, "Name: n1\nAddress: " + address_ +
                            "\nPayout: 0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed\n"
                            "Role: bookkeeping node\nOnline: false\n"
                            "This agent has no ledger record yet.\n");

  auto run = StartRun(ledger);
  ASSERT_TRUE(run->waitForOutput("heartbeat ok", 20s)) << run->out();
  std::vector<std::string> lines = Lines(run->out());
  ASSERT_GE(lines.size(), 3u);
  // "2025-01-02T03:04:05Z line" with TZ=UTC.
  for (const auto& l : lines) {
    // Each line is a 20-character timestamp, a space, then the message. The length check keeps
    // substr(21) non-empty; index 4 is the dash after the year, and 19–20 hold "Z ".
    ASSERT_GT(l.size(), 21u);
    EXPECT_EQ(l[4], '-');
    EXPECT_EQ(l.substr(19, 2), "Z ") << l;
  }
  EXPECT_EQ(lines[0].substr(21), "agent " + address_ + " bookkeeping");
  // seq rises by one per request: registration takes 1 and the first heartbeat takes 2.
  EXPECT_EQ(lines[1].substr(21), "register ok seq=1 ledger=127.0.0.1");
  EXPECT_EQ(lines[2].substr(21), "heartbeat ok seq=2 ledger=127.0.0.1");
  // The stamp is written just after the accepted heartbeat is logged.
  std::string stamp;
  // The stamp file appears only after the log line, so this polls up to 200 times at 10 ms (about
  // 2 s). Full means 14 bytes: 13 characters plus a newline.
  for (int i = 0; i < 200 && stamp.size() < 14; ++i) {
    std::this_thread::sleep_for(10ms);
    stamp = Slurp(tmp_.path() + "/data/n1/last-heartbeat");
  }
  EXPECT_EQ(stamp.back(), '\n');
  EXPECT_EQ(stamp.size(), 14u);
  // state.json records the seq of the last accepted request, here 2.
  EXPECT_EQ(Slurp(tmp_.path() + "/data/n1/state.json"), "{\n  \"v\": 1,\n  \"seq\": 2\n}\n");

  // The trailing slash is absent from the printed "Ledger:" value, so the agent strips it before
  // use.
  ProcessResult status = Agent({"status", "--name", "n1", "--ledger", ledger + "/"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("Online: true\nLedger: " + ledger + "\nCode: light\n"),
            std::string::npos)
      << status.out;

  // A second run on the same data directory is refused while the first is still alive.
  ProcessResult second = Agent({"run", "--name", "n1", "--ledger", ledger});
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.err, "Agent n1 is already running.\n");

  // The timing starts at the signal. The run is idle between heartbeats, so it must exit well
  // within 5 s rather than finish its pause.
  const auto start = std::chrono::steady_clock::now();
  run->signal(SIGTERM);
  ProcessResult end = run->wait(10s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(end.code, 0) << end.err;
  EXPECT_LT(took, 5s) << "an idle run stops at once, not after its 300 s pause";
  EXPECT_EQ(end.err, "");
}

// With the configuration switch on, the registration runs once after the first accepted
// heartbeat and logs one line; its failure (this build has no registry settings) leaves the
// service running. Switched off, nothing is tried.
TEST_F(RunTest, AutomaticRegistrationFollowsTheFirstHeartbeat) {
  // Both passes share one data directory, so seq keeps counting. The on-pass uses seq 1 and 2, so
  // the off-pass registers at 3 and heartbeats at 4.
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on);
    const std::string config = tmp_ / (on ? "etc-on" : "etc-off");
    std::filesystem::create_directories(config);
    // A quoted "true" counts as on; a bare off counts as off.
    zarn::testing::Put(config + "/config.toml", on ? "erc8004 = \"true\"\n" : "erc8004 = off\n");
    ScriptServer server;
    Child run(ZARN_AGENT_BIN,
              Args({"run", "--name", "n1", "--ledger", server.base(), "--config-dir", config}),
              Env());
    ASSERT_TRUE(run.waitForOutput("heartbeat ok", 20s)) << run.out();
    if (on) {
      ASSERT_TRUE(run.waitForOutput("erc8004 ", 20s)) << run.out();
    } else {
      // With the switch off there is no line to wait for, so half a second gives any unwanted
      // attempt time to show up.
      std::this_thread::sleep_for(500ms);
    }
    run.signal(SIGTERM);
    ProcessResult end = run.wait(10s);
    EXPECT_EQ(end.code, 0) << end.err;
    std::vector<std::string> lines = Lines(end.out);
    // The lines are agent, register and heartbeat, plus one erc8004 line when the switch is on.
    ASSERT_EQ(lines.size(), on ? 4u : 3u) << end.out;
    EXPECT_EQ(lines[2].substr(21),
              on ? "heartbeat ok seq=2 ledger=127.0.0.1" : "heartbeat ok seq=4 ledger=127.0.0.1");
    if (on) {
      EXPECT_EQ(lines[3].substr(21),
                "erc8004 the ledger host of agent URIs is not configured in this build");
    }
    // Only register and heartbeat reach the scripted server. The registration attempt sends
    // nothing to it.
    EXPECT_EQ(server.hits().size(), 2u);
  }
}

TEST_F(RunTest, ServerErrorsAreRetriedThenTheCycleWaitsFifteenSeconds) {
  ScriptServer server;
  server.always(500, R"({"ok":false,"error":"try later"})");
  auto run = StartRun(server.base());
  // Four hits cover the first try, two retries, and the first request of the next cycle.
  ASSERT_TRUE(server.waitForHits(4, 25s));
  run->signal(SIGINT);
  ProcessResult end = run->wait(10s);
  EXPECT_EQ(end.code, 0);
  auto hits = server.hits();
  using ms = std::chrono::milliseconds;
  auto gap = [&](int i) { return std::chrono::duration_cast<ms>(hits[i].at - hits[i - 1].at); };
  // Retries follow after about 400 ms and then about 800 ms. The fourth request comes 15 s after
  // the failed cycle. Each lower bound allows 10 ms of slack.
  EXPECT_GE(gap(1), 390ms);
  EXPECT_LT(gap(1), 5000ms);
  EXPECT_GE(gap(2), 790ms);
  EXPECT_LT(gap(2), 5000ms);
  EXPECT_GE(gap(3), 14900ms) << "the next cycle starts 15 s after a failed one";
  for (const auto& h : hits) EXPECT_EQ(h.path, "/register");
  std::vector<std::int64_t> seqs;
  // Every attempt, retries included, carries a fresh seq, so rejected requests still advance it:
  // 1, 2, 3, 4.
  for (const auto& h : hits) seqs.push_back(nlohmann::json::parse(h.body)["payload"]["seq"]);
  EXPECT_EQ(seqs, (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_NE(end.out.find("register failed status=500 ledger=127.0.0.1 error=try later"),
            std::string::npos);
}

// A conflict is tried once per cycle, also when its answer is cut after the headers.
TEST_F(RunTest, ConflictIsTriedOncePerCycle) {
  for (const bool cut : {false, true}) {
    std::atomic<int> hits{0};
    zarn::testing::RawServer server([&](const std::string&) {
      ++hits;
      const std::string body = R"({"ok":false,"error":"seq too low"})";
      // When cut is true, Content-Length promises the full body but only its first 10 bytes are
      // sent, so the body cannot be read to the end.
      return "HTTP/1.1 409 Conflict\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + (cut ? body.substr(0, 10) : body);
    });
    auto run = StartRun(server.url(""));
    ASSERT_TRUE(run->waitForOutput("register failed", 10s)) << run->out();
    // A retry would arrive within this sleep, so a count of one shows that a 409 is not retried
    // within the cycle.
    std::this_thread::sleep_for(1500ms);  // a retry would come after 400 ms
    EXPECT_EQ(hits.load(), 1) << (cut ? "cut" : "whole");
    run->signal(SIGTERM);
    ProcessResult end = run->wait(10s);
    EXPECT_EQ(end.code, 0);
    // A cut body still reports status 409. Its error text is then a transport error beginning with
    // Post and the quoted URL, not the ledger's message.
    const std::string want = cut ? "register failed status=409 ledger=127.0.0.1 error=Post \""
                                 : "register failed status=409 ledger=127.0.0.1 error=seq too low";
    EXPECT_NE(end.out.find(want), std::string::npos) << end.out;
  }
}

// A ledger that accepts the connection and never answers: SIGTERM cancels the request in
// flight, so run ends at once instead of after the request's 10 s.
TEST_F(RunTest, TerminationCancelsARequestInFlight) {
  // The listener never accepts or answers, so the agent's first request hangs once connected.
  zarn::testing::LoopbackListener silent;
  auto run = StartRun(silent.url(""));
  ASSERT_TRUE(WaitForConnection(silent, 20s)) << run->out();
  const auto start = std::chrono::steady_clock::now();
  run->signal(SIGTERM);
  // The 40 s limit exceeds the request's own 10 s, so the 5 s check below decides, not a wait
  // timeout.
  ProcessResult end = run->wait(40s);
  EXPECT_EQ(end.code, 0) << end.err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(RunTest, StatusWhenTheLedgerIsUnreachable) {
  // Nothing is expected to listen on loopback port 1, so the lookup fails to connect.
  ProcessResult r = Agent({"status", "--name", "n1", "--ledger", "http://127.0.0.1:1"});
  EXPECT_EQ(r.code, 1);
  std::vector<std::string> lines = Lines(r.out);
  // The six lines are Name, Address, Payout, Role, Online and the closing message.
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_EQ(lines[4], "Online: false");
  EXPECT_EQ(lines[5], "The ledger could not be reached.");
}

// A ledger that accepts the connection and never answers keeps status waiting; an interrupt
// or termination signal then ends it the ordinary way instead of claiming the ledger could not be
// reached.
TEST_F(RunTest, InterruptedStatusIsNotReportedAsUnreachable) {
  zarn::testing::LoopbackListener silent;
  const std::string ledger = "http://127.0.0.1:" + std::to_string(silent.port());

  Child status(ZARN_AGENT_BIN, Args({"status", "--name", "n1", "--ledger", ledger}), Env());
  ASSERT_TRUE(WaitForConnection(silent, 20s)) << status.out();  // the lookup is under way
  // SIGTERM rather than SIGINT: a shell without job control starts background jobs with SIGINT
  // ignored, and the child would inherit that.
  status.signal(SIGTERM);
  ProcessResult r = status.wait(10s);
  // The exit code is 128 plus the signal number, the shell convention for a process ended by a
  // signal. No Online line or reachability verdict is printed.
  EXPECT_EQ(r.code, 128 + SIGTERM);
  EXPECT_EQ(r.out.find("Online:"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("could not be reached"), std::string::npos) << r.out;
}

TEST_F(RunTest, RefusalsBeforeTheServiceStarts) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"run"}, 2, "A name is required: --name <name>\n"},
      {{"run", "-h"}, 2, "A name is required: --name <name>\n"},
      {{"status", "-help"}, 2, "A name is required: --name <name>\n"},
      {{"run", "--name", "ghost"}, 1, "Agent ghost is not initialised. Run init first.\n"},
      {{"status", "--name", "ghost"}, 1, "Agent ghost is not initialised. Run init first.\n"},
      {{"run", "--name", "n1", "--ledger", "http://example.com"}, 1, "bad ledger url\n"},
      {{"status", "--name", "n1", "--ledger", "https://user@example.com"}, 1, "bad ledger url\n"},
      {{"run", "--name", "n1", "--passphrase-file", "/nonexistent/pass"},
       1,
       "open /nonexistent/pass: no such file or directory\n"},
  };
  for (const auto& c : cases) {
    ProcessResult r = Agent(c.args);
    EXPECT_EQ(r.code, c.code) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  // Without --ledger the built-in hosts are used. A build configured with real hosts would
  // talk to them: only a build without any runs this.
  if (!zarn::settings::IsPlaceholderHost(zarn::settings::kLedgerPrimaryHost) ||
      !zarn::settings::IsPlaceholderHost(zarn::settings::kLedgerFallbackHost)) {
    return;
  }
  ProcessResult r = Agent({"run", "--name", "n1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("not configured"), std::string::npos) << r.err;
}

TEST_F(RunTest, KeyProblems) {
  std::ofstream(tmp_ / "pass") << "secret\n";
  ProcessResult r = zarn::testing::RunProcess(
      ZARN_AGENT_BIN, Args({"init", "--name", "enc", "--payout", kPayout}),
      {{"ZARN_AGENT_PASSPHRASE_FILE", tmp_ / "pass"}, {"LANG", ""}});
  ASSERT_EQ(r.code, 0) << r.err;
  // A missing passphrase and a wrong one give the same message, so the two cases cannot be told
  // apart by output.
  r = Agent({"run", "--name", "enc", "--ledger", "http://127.0.0.1:1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Set --passphrase-file or ZARN_AGENT_PASSPHRASE_FILE to unlock the key.\n");
  std::ofstream(tmp_ / "wrong") << "not the secret\n";
  r = Agent({"run", "--name", "enc", "--passphrase-file", tmp_ / "wrong", "--ledger",
             "http://127.0.0.1:1"});
  EXPECT_EQ(r.err, "Set --passphrase-file or ZARN_AGENT_PASSPHRASE_FILE to unlock the key.\n");

  const std::string keyPath = tmp_.path() + "/data/n1/keys/ledger.key";
  const std::string key = Slurp(keyPath);
  // Halving n1's key file leaves content that cannot be read as a key.
  std::ofstream(keyPath, std::ios::trunc) << key.substr(0, key.size() / 2);
  r = Agent({"run", "--name", "n1", "--ledger", "http://127.0.0.1:1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "key file could not be read\n");
  // The unreadable key stops run before anything is written to stdout.
  EXPECT_EQ(r.out, "");
}

TEST_F(RunTest, BrokenUpdateResultIsIgnored) {
  // Unparseable update-result.json does not stop the run, and no /report is ever posted.
  std::ofstream(tmp_.path() + "/data/update-result.json") << "not json";
  ScriptServer server;
  auto run = StartRun(server.base());
  ASSERT_TRUE(run->waitForOutput("heartbeat ok", 20s)) << run->out();
  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(10s).code, 0);
  for (const auto& h : server.hits()) EXPECT_NE(h.path, "/report");
}

TEST_F(RunTest, PendingUpdateIsReportedAndMarked) {
  const std::string path = tmp_.path() + "/data/update-result.json";
  std::ofstream(path) << R"({"from":"0.4.0","to":"0.5.0","outcome":"ok","reported":false})";
  ScriptServer server;
  auto run = StartRun(server.base());
  ASSERT_TRUE(run->waitForOutput("heartbeat ok", 20s)) << run->out();
  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(10s).code, 0);
  std::vector<std::string> paths;
  for (const auto& h : server.hits()) paths.push_back(h.path);
  // The pending report goes out after registration and before the first heartbeat.
  EXPECT_EQ(paths, (std::vector<std::string>{"/register", "/report", "/heartbeat"}));
  // After reporting, the file is rewritten with reported set to true, pretty-printed with
  // two-space indent, fields in their original order.
  EXPECT_EQ(Slurp(path),
            "{\n  \"from\": \"0.4.0\",\n  \"to\": \"0.5.0\",\n  \"outcome\": \"ok\",\n"
            "  \"reported\": true\n}\n");
}

TEST_F(RunTest, KilledAtAnyMomentLeavesParseableFiles) {
  ScriptServer server;
  server.always(500, R"({"ok":false})");  // keeps the agent busy rewriting state.json
  for (int round = 0; round < 5; ++round) {
    auto run = StartRun(server.base());
    // Kills land at 50, 220, 390, 560 and 730 ms, catching the agent at different points in its
    // rewrite loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + 170 * round));
    run->signal(SIGKILL);
    run->wait(10s);
    for (const char* f : {"meta.json", "state.json", "keys/ledger.key"}) {
      const std::string text = Slurp(tmp_.path() + "/data/n1/" + f);
      // With exceptions off, parse returns a discarded value for malformed text. A truncated or
      // half-written file therefore fails the check, and so does an empty one.
      EXPECT_FALSE(nlohmann::json::parse(text, nullptr, false).is_discarded())
          << f << " after kill " << round;
    }
  }
}

}  // namespace
