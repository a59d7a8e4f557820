/*
 * Drives the agent Service through scripted ledger answers and checks what it sends, logs and
 * writes to disk. ScriptedLedger stands in as the HTTP transport. It records every request
 * envelope and replies from per-endpoint queues, falling back to a default answer. The ServiceTest
 * fixture creates a real agent layout and key in a temporary directory. It wires in the fake
 * transport, a fixed clock, a pause recorder and a log collector. Each test then calls Tick, Run
 * or the body builders and inspects the recorded traffic, pauses and log lines.
 */
#include "agent/service.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "ledger/envelope.hpp"
#include "net/http.hpp"
#include "support/fs_plant.hpp"
#include "support/temp_dir.hpp"

namespace zarn::agent {
namespace {

using nlohmann::ordered_json;
using std::chrono::milliseconds;

// Answers each request from a script, by endpoint, and records what was sent.
class ScriptedLedger : public net::Transport {
 public:
  // One recorded request: the full URL and the envelope parsed from the request body, kept in send
  // order so tests can index by position.
  struct Sent {
    std::string url;
    ordered_json envelope;
  };
  // Status and body returned for the endpoint ("register", "heartbeat", "report").
  void answer(const std::string& endpoint, int status, std::string body = "") {
    // Queued answers are used first in, first out, one per request to that endpoint; once the
    // queue is empty the default answer applies again.
    answers_[endpoint].push_back({status, std::move(body)});
  }
  // Sets the answer for every request whose endpoint has no queued answer left; until this is
  // called the default is status 200 with an ok body.
  void always(int status, std::string body = R"({"ok":true})") { default_ = {status, body}; }

  Result<net::Response> Do(const Context&, const net::Request& req) override {
    sent.push_back({req.url, ordered_json::parse(req.body)});
    // The endpoint is the text after the last slash, so a URL ending in /api/register selects the
    // register queue.
    const std::string endpoint = req.url.substr(req.url.rfind('/') + 1);
    auto& queue = answers_[endpoint];
    std::pair<int, std::string> a = default_;
    if (!queue.empty()) {
      a = queue.front();
      queue.pop_front();
    }
    // Status 0 returns a transport failure instead of a response, as for a request that never
    // reached a server.
    if (a.first == 0) return Fail("connection refused");
    net::Response r;
    r.status = a.first;
    // An answer queued without a body gets an ok flag that matches its status: answer("heartbeat",
    // 500) replies with ok false, and 200 with ok true.
    r.body = a.second.empty() ? (a.first == 200 ? R"({"ok":true})" : R"({"ok":false})") : a.second;
    return r;
  }

  // Message types in send order; every retry is a separate entry, so three failed register tries
  // show up as three register entries.
  std::vector<std::string> types() const {
    std::vector<std::string> t;
    for (const auto& s : sent) t.push_back(s.envelope["payload"]["type"]);
    return t;
  }
  std::vector<std::int64_t> seqs() const {
    std::vector<std::int64_t> t;
    for (const auto& s : sent) t.push_back(s.envelope["payload"]["seq"]);
    return t;
  }

  std::vector<Sent> sent;

 private:
  std::map<std::string, std::deque<std::pair<int, std::string>>> answers_;
  std::pair<int, std::string> default_{200, R"({"ok":true})"};
};

class ServiceTest : public ::testing::Test {
 protected:
  // Creates a plain agent with no passphrase, so OpenKey succeeds with a null passphrase.
  void SetUp() override {
    CreateOptions o;
    o.root = tmp_.path();
    o.name = "node1";
    o.payout = "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";
    o.label = "Rack";
    auto l = Create(o);
    ASSERT_TRUE(l);
    svc_.Layout = *l;
    svc_.Key = *OpenKey(*l, nullptr);
    ledger_ = std::make_shared<ScriptedLedger>();
    // The port-1 base is never dialled, because requests go to the scripted transport; only its
    // host part shows up in log lines.
    svc_.Client.URLs = {"http://127.0.0.1:1/agent-ledger/api"};
    svc_.Client.HTTP = ledger_;
    // A fixed clock makes the last-heartbeat content predictable; Sleep records each pause in
    // milliseconds instead of waiting, so retries run at once and their back-off can be compared.
    svc_.Now = [] { return std::int64_t{1700000000000}; };
    svc_.Sleep = [this](milliseconds d) { pauses_.push_back(d.count()); };
    svc_.Log = [this](std::string_view line) { lines_.emplace_back(line); };
  }

  zarn::testing::TempDir tmp_;
  Service svc_;
  std::shared_ptr<ScriptedLedger> ledger_;
  std::vector<long> pauses_;
  std::vector<std::string> lines_;
  Context ctx_;
};

// The first Tick registers and then heartbeats, the second only heartbeats, and the sequence
// number runs across message types: 1, 2, 3.
TEST_F(ServiceTest, RegistersOnceThenHeartbeats) {
  int started = 0;
  svc_.OnStart = [&](const Context&) {
    ++started;
    // The hook runs after the first heartbeat was accepted and stamped.
    EXPECT_EQ(ledger_->types(), (std::vector<std::string>{"register", "heartbeat"}));
    EXPECT_TRUE(base::Exists(svc_.Layout.Dir + "/last-heartbeat"));
  };
  ASSERT_TRUE(svc_.Tick(ctx_));
  ASSERT_TRUE(svc_.Tick(ctx_));
  EXPECT_EQ(ledger_->types(), (std::vector<std::string>{"register", "heartbeat", "heartbeat"}));
  EXPECT_EQ(ledger_->seqs(), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(started, 1);
  EXPECT_EQ(ledger_->sent[0].url, "http://127.0.0.1:1/agent-ledger/api/register");

  const ordered_json& reg = ledger_->sent[0].envelope["payload"]["body"];
  // The payout is expected back in a mixed-case spelling, not as it was given to Create.
  EXPECT_EQ(reg, ordered_json::parse(
                     R"({"label":"Rack","payout":"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed",)"
                     R"("platform":"linux","role":"light-node","version":"0.5.0"})"));
  EXPECT_EQ(ledger_->sent[1].envelope["payload"]["body"],
            ordered_json::parse(R"({"code":"light","version":"0.5.0"})"));
  // The stamp holds the clock value followed by a newline, and the file has mode 0644.
  EXPECT_EQ(*base::ReadFile(svc_.Layout.Dir + "/last-heartbeat"), "1700000000000\n");
  EXPECT_EQ(zarn::testing::ModeOf(svc_.Layout.Dir + "/last-heartbeat"), 0644u);
  EXPECT_EQ(lines_[0], "register ok seq=1 ledger=127.0.0.1");
  EXPECT_EQ(lines_[1], "heartbeat ok seq=2 ledger=127.0.0.1");

  // What was sent verifies and names the agent.
  for (const auto& s : ledger_->sent) {
    auto env = ledger::ParseEnvelope(s.envelope.dump());
    ASSERT_TRUE(env);
    EXPECT_TRUE(ledger::VerifyEnvelope(*env));
    EXPECT_EQ(env->payload.Agent, svc_.Layout.Meta.Address);
  }
}

// A cycle whose heartbeat fails leaves the start hook to the first cycle that succeeds.
TEST_F(ServiceTest, StartHookWaitsForAnAcceptedHeartbeat) {
  int started = 0;
  svc_.OnStart = [&](const Context&) { ++started; };
  // With a single attempt the refused heartbeat fails the cycle at once; the second Tick does not
  // register again, so registration holds even when the cycle failed after it.
  svc_.Attempts = 1;
  ledger_->answer("heartbeat", 500);
  EXPECT_FALSE(svc_.Tick(ctx_));
  EXPECT_EQ(started, 0);
  EXPECT_TRUE(svc_.Tick(ctx_));
  EXPECT_TRUE(svc_.Tick(ctx_));
  EXPECT_EQ(started, 1);
  EXPECT_EQ(ledger_->types(),
            (std::vector<std::string>{"register", "heartbeat", "heartbeat", "heartbeat"}));
}

TEST_F(ServiceTest, RetriesServerErrorsWithGrowingPauses) {
  // Every request fails with 500, so register is tried three times here, with pauses that double
  // between tries and none after the last.
  ledger_->always(500, R"({"ok":false,"error":"busy"})");
  EXPECT_FALSE(svc_.Tick(ctx_));
  EXPECT_EQ(ledger_->types(), (std::vector<std::string>{"register", "register", "register"}));
  EXPECT_EQ(ledger_->seqs(), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(pauses_, (std::vector<long>{400, 800}));
  // The error text is taken from the body's error field.
  EXPECT_EQ(lines_[0], "register failed status=500 ledger=127.0.0.1 error=busy");
  EXPECT_FALSE(base::Exists(svc_.Layout.Dir + "/last-heartbeat"));
  EXPECT_FALSE(svc_.Tick(ctx_));
  // The second Tick registers again with seq 4, 5 and 6, because the sequence advances on every
  // try, failed ones included.
  EXPECT_EQ(ledger_->seqs().back(), 6) << "a failed try's number is never reused";
}

TEST_F(ServiceTest, RefusalsAreNotRetried) {
  // Each refusal status is sent once with no pause; every Tick fails at register, so lines_ holds
  // one line per status and lines_[1] is the 409 one.
  for (int status : {400, 409, 413}) {
    ledger_->answer("register", status);
    const std::size_t before = ledger_->sent.size();
    EXPECT_FALSE(svc_.Tick(ctx_)) << status;
    EXPECT_EQ(ledger_->sent.size(), before + 1) << status;
  }
  EXPECT_TRUE(pauses_.empty());
  // The scripted body has no error field, so the error text falls back to HTTP and the status.
  EXPECT_EQ(lines_[1], "register failed status=409 ledger=127.0.0.1 error=HTTP 409");
}

TEST_F(ServiceTest, TransportErrorsUseTheirOwnText) {
  // Three queued transport failures are used up by three register tries, unlike refusals, which
  // stop after one.
  ledger_->answer("register", 0);
  ledger_->answer("register", 0);
  ledger_->answer("register", 0);
  EXPECT_FALSE(svc_.Tick(ctx_));
  EXPECT_EQ(lines_[0], "register failed status=0 ledger=127.0.0.1 error=connection refused");
}

// A ledger's error text is outside text: it never starts a second log line or reaches the
// terminal as an escape sequence.
TEST_F(ServiceTest, OutsideTextInLogLinesIsEscaped) {
  // The error field holds a newline, a carriage return, an escape sequence and a NUL; each must
  // come out escaped inside the single log line.
  ledger_->always(
      500,
      R"({"ok":false,"error":"busy\n2026-01-01T00:00:00Z heartbeat ok seq=9\r\u001b[2J\u0000"})");
  EXPECT_FALSE(svc_.Tick(ctx_));
  ASSERT_FALSE(lines_.empty());
  EXPECT_EQ(lines_[0],
            "register failed status=500 ledger=127.0.0.1 error=busy\\n2026-01-01T00:00:00Z "
            "heartbeat ok seq=9\\r\\x1b[2J\\x00");
}

TEST_F(ServiceTest, ReportsAPendingUpdateOnce) {
  // A pending update record, not yet reported; MarkUpdateReported flips it, so the second Tick
  // sees it as done.
  UpdateRecord record{"0.4.0", "0.5.0", "ok", false};
  int marks = 0;
  svc_.LoadUpdate = [&]() -> std::optional<UpdateRecord> { return record; };
  svc_.MarkUpdateReported = [&] {
    record.Reported = true;
    ++marks;
  };
  ASSERT_TRUE(svc_.Tick(ctx_));
  ASSERT_TRUE(svc_.Tick(ctx_));
  // The report goes between register and the first heartbeat, and only once: marks counts a single
  // call.
  EXPECT_EQ(ledger_->types(),
            (std::vector<std::string>{"register", "report", "heartbeat", "heartbeat"}));
  EXPECT_EQ(marks, 1);
  EXPECT_EQ(ledger_->sent[1].envelope["payload"]["body"],
            ordered_json::parse(R"({"from":"0.4.0","kind":"update","message":"0.4.0 -> 0.5.0 ok",)"
                                R"("outcome":"ok","platform":"linux","stack":"","to":"0.5.0",)"
                                R"("version":"0.5.0"})"));
  // Once a report has been accepted, the heartbeat body carries no update fields.
  EXPECT_FALSE(ledger_->sent[2].envelope["payload"]["body"].contains("updateFrom"));
}

TEST_F(ServiceTest, HeartbeatCarriesTheUpdateWhenTheReportFails) {
  UpdateRecord record{"0.4.0", "0.5.0", "rolled-back", false};
  svc_.LoadUpdate = [&]() -> std::optional<UpdateRecord> { return record; };
  svc_.MarkUpdateReported = [&] { record.Reported = true; };
  // The report is refused with 400, yet the cycle still succeeds, the heartbeat that follows
  // carries the update fields, and the record ends up marked reported.
  ledger_->answer("report", 400);
  ASSERT_TRUE(svc_.Tick(ctx_));
  EXPECT_EQ(ledger_->types(), (std::vector<std::string>{"register", "report", "heartbeat"}));
  const ordered_json& hb = ledger_->sent[2].envelope["payload"]["body"];
  EXPECT_EQ(hb["updateFrom"], "0.4.0");
  EXPECT_EQ(hb["updateTo"], "0.5.0");
  EXPECT_EQ(hb["updateOutcome"], "rolled-back");
  EXPECT_TRUE(record.Reported);
}

TEST_F(ServiceTest, AdapterFieldsInBodies) {
  svc_.Layout.Meta.GPUModel = "RTX 4090";
  svc_.Layout.Meta.GPUVramMiB = 24564;
  svc_.Layout.Meta.Ref = "r";
  // GPU fields appear in the heartbeat body only when set; with no update, only version and code
  // come with them.
  EXPECT_EQ(svc_.heartbeatBody(std::nullopt),
            ordered_json::parse(R"({"version":"0.5.0","code":"light","gpuModel":"RTX 4090",)"
                                R"("gpuVramMiB":24564})"));
  EXPECT_EQ(svc_.registerBody()["ref"], "r");
  svc_.Layout.Meta.GPUModel.clear();
  // With the model cleared, the VRAM figure is dropped as well, although GPUVramMiB is still
  // 24564.
  EXPECT_FALSE(svc_.registerBody().contains("gpuVramMiB"));
}

TEST_F(ServiceTest, UnreadableSequenceFileFailsTheCycle) {
  // A state file that is not JSON makes deliver fail before anything is sent.
  ASSERT_TRUE(base::WriteInPlace(svc_.Layout.Dir + "/state.json", "{broken", 0600));
  auto st = svc_.deliver(ctx_, "heartbeat", ordered_json::object());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "seq file is unreadable");
  EXPECT_FALSE(svc_.Tick(ctx_));
  EXPECT_TRUE(ledger_->sent.empty());
  // No ledger was contacted, so the failure line shows status 0 and an empty host.
  EXPECT_EQ(lines_.back(), "register failed status=0 ledger= error=seq file is unreadable");
}

TEST_F(ServiceTest, FallbackBaseIsPromotedForLaterMessages) {
  // Refuses every URL under the port-1 base as a transport failure and hands the rest to the
  // scripted ledger, recording each URL tried.
  struct Router : net::Transport {
    std::shared_ptr<ScriptedLedger> good;
    std::vector<std::string> urls;
    Result<net::Response> Do(const Context& c, const net::Request& r) override {
      urls.push_back(r.url);
      if (r.url.rfind("http://127.0.0.1:1/", 0) == 0) return Fail("connection refused");
      return good->Do(c, r);
    }
  };
  auto router = std::make_shared<Router>();
  router->good = ledger_;
  svc_.Client.URLs = {"http://127.0.0.1:1/api", "http://127.0.0.1:2/api"};
  svc_.Client.HTTP = router;
  // Register fails on the first base and succeeds on the second; that base then moves to the
  // front, so heartbeat goes straight to it.
  ASSERT_TRUE(svc_.Tick(ctx_));
  EXPECT_EQ(router->urls, (std::vector<std::string>{"http://127.0.0.1:1/api/register",
                                                    "http://127.0.0.1:2/api/register",
                                                    "http://127.0.0.1:2/api/heartbeat"}));
  EXPECT_EQ(svc_.Client.URLs.front(), "http://127.0.0.1:2/api");
}

TEST_F(ServiceTest, RunStopsOnCancelAndRefusesASecondService) {
  // Holding the run lock here makes Run refuse with kAgentRunning; resetting the handle releases
  // it for the second Run.
  auto lock = LockRun(svc_.Layout);
  ASSERT_TRUE(lock);
  auto refused = svc_.Run(ctx_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrorCode::kAgentRunning));
  lock->reset();

  // Cancelling from the start hook ends Run after the first accepted cycle, and Run still reports
  // success.
  svc_.OnStart = [](const Context& c) { c.cancel(); };
  EXPECT_TRUE(svc_.Run(ctx_));
  EXPECT_EQ(lines_.front(), "agent " + svc_.Layout.Meta.Address + " bookkeeping");
  // LockRun succeeds only if Run released the lock when it returned.
  EXPECT_TRUE(LockRun(svc_.Layout)) << "the run lock is released on the way out";
}

// `run` started by hand as root writes last-heartbeat and takes run.lock in a directory the
// service account owns: whatever was planted there is never written through.
TEST_F(ServiceTest, PlantedHeartbeatAndLockFilesAreNeverFollowed) {
  zarn::testing::Victim victim(tmp_);
  for (const auto& plant : zarn::testing::AllPlants()) {
    // Directory plants are skipped; every other plant kind is tried at both names.
    if (plant.kind == zarn::testing::Plant::kDirectory) continue;
    for (const char* name : {"last-heartbeat", "run.lock"}) {
      const std::string at = svc_.Layout.Dir + "/" + name;
      ASSERT_TRUE(zarn::testing::PlantAt(plant.kind, at, victim)) << plant.name;
      if (std::string(name) == "run.lock") {
        // A planted run.lock makes LockRun refuse instead of opening it.
        EXPECT_FALSE(LockRun(svc_.Layout)) << name << " over a " << plant.name;
      } else {
        EXPECT_TRUE(svc_.Tick(ctx_)) << "a heartbeat file that cannot be written fails nothing";
      }
      victim.ExpectIntact(std::string(name) + " over a " + plant.name);
      // Removing the plant lets the next kind be placed at the same path.
      std::filesystem::remove(at);
    }
  }
}

// The 64 hex digits after 0x are replaced by a marker before the line reaches the Log callback.
TEST(Service, LogRedactsKeyShapedHex) {
  Service s;
  std::string got;
  s.Log = [&](std::string_view l) { got = l; };
  s.log("error=0xAbCdEf0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789 end");
  EXPECT_EQ(got, "error=0x[key] end");
}

TEST(Service, LedgerHostOfBaseURLs) {
  // LedgerHost keeps only the host: port and path are dropped, brackets around an IPv6 literal are
  // removed, and text that does not parse as a URL comes back unchanged.
  EXPECT_EQ(LedgerHost("https://ledger.example.org:8443/agent-ledger/api"), "ledger.example.org");
  EXPECT_EQ(LedgerHost("http://[::1]:8080/x"), "::1");
  EXPECT_EQ(LedgerHost("not a url"), "not a url");
  EXPECT_EQ(LedgerHost(""), "");
}

}  // namespace
}  // namespace zarn::agent
