// Creating and binding a wallet, signed wallet messages, the overview and the policy changes,
// against a scripted loopback ledger.
#include "wallet/wallet.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "agent/layout.hpp"
#include "base/time.hpp"
#include "ledger/envelope.hpp"
#include "support/loopback.hpp"
#include "support/script_server.hpp"
#include "support/temp_dir.hpp"
#include "wallet/bot_fixture.hpp"
#include "wallet/store.hpp"

namespace zarn::wallet {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ModeOf;
using testing::Put;
using testing::Slurp;

// Lower-case form of the test address; Create stores and sends it in mixed-case checksum form.
constexpr const char* kPayout = "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";

class WalletTest : public testbot::AgentTest {
 protected:
  // Options binding agent "b1" as bot "bot-1" to the script server; the trailing slash must not
  // double in the returned ledger link.
  CreateOptions create() const {
    CreateOptions o;
    o.Root = root_;
    o.Name = "b1";
    o.BotID = "bot-1";
    o.LedgerURLs = {ledger_.base() + "/"};
    return o;
  }
  // The last envelope the ledger received, verified.
  ledger::Envelope lastEnvelope() {
    const auto hits = ledger_.hits();
    EXPECT_FALSE(hits.empty());
    auto env = ledger::ParseEnvelope(hits.back().body);
    EXPECT_TRUE(env) << hits.back().body;
    EXPECT_TRUE(ledger::VerifyEnvelope(*env));
    return *env;
  }

  // Answers every request as scripted with always() and records each hit's path, body and arrival
  // time.
  testing::ScriptServer ledger_;
};

TEST_F(WalletTest, CreateBindsWithAProofOfTheWalletKey) {
  CreateOptions o = create();
  // Spaces and capitals in the email must not make Create fail; the commitment it returns is the
  // one stored in the document.
  o.Email = " Op@Example.com ";
  o.Operator = kPayout;
  o.Platform = "grok";
  o.Clock = [] { return *base::ParseRFC3339("2025-03-04T10:00:00Z"); };
  auto res = Create(Context(), o);
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->Agent, layout_.Meta.Address);
  EXPECT_EQ(res->BotID, "bot-1");
  EXPECT_EQ(res->Network, "eip155:84532");
  EXPECT_EQ(res->Ledger, ledger_.base() + "/agents/" + layout_.Meta.Address);

  const ledger::Envelope env = lastEnvelope();
  EXPECT_EQ(ledger_.hits().back().path, "/bind");
  EXPECT_EQ(env.payload.Type, "bind");
  EXPECT_EQ(env.payload.Agent, res->Agent);
  EXPECT_EQ(env.payload.TS, 1741082400000);
  const auto& b = env.payload.Body;
  EXPECT_EQ(b["botId"], "bot-1");
  EXPECT_EQ(b["platform"], "grok");
  EXPECT_EQ(b["custody"], "self");
  EXPECT_EQ(b["wallets"]["eip155:84532"], res->Wallet);
  EXPECT_EQ(b["wallets"]["eip155:5680"], res->Agent);
  EXPECT_EQ(b["operator"], "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed");
  EXPECT_EQ(b["emailCommit"], res->EmailCommit);
  // The proof's nonce is 32 characters; the signature must recover to the wallet address over a
  // message naming agent, bot, network and nonce.
  const std::string nonce = b["walletProofs"]["eip155:84532"]["nonce"];
  EXPECT_EQ(nonce.size(), 32u);
  auto signer = eth::RecoverPersonal(
      ledger::WalletProofMessage(res->Agent, std::string("bot-1"), "eip155:84532", nonce),
      b["walletProofs"]["eip155:84532"]["sig"].get<std::string>());
  ASSERT_TRUE(signer);
  EXPECT_EQ(*signer, res->Wallet);

  // With no limits given, the stored commitment equals that of a default Doc and matches the one
  // sent in the binding.
  auto doc = DecodeDoc(Slurp(inHome("wallet.json")));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->BotID, "bot-1");
  EXPECT_EQ(doc->Address, res->Wallet);
  EXPECT_EQ(doc->LimitsCommit, b["limitsCommit"]);
  EXPECT_EQ(doc->LimitsCommit, *limitsCommit(Doc{}));
  EXPECT_EQ(doc->EmailCommit, res->EmailCommit);
  EXPECT_EQ(ModeOf(inHome("wallet.json")), 0600u);
  EXPECT_EQ(ModeOf(inHome("email.salt")), 0600u);
  EXPECT_EQ(ModeOf(inHome("keys/wallet.key")), 0600u);
}

TEST_F(WalletTest, CreateAgainKeepsTheKeyTheKillSwitchAndGivenLimits) {
  CreateOptions o = create();
  // Surrounding spaces are trimmed; the value is stored as given in atomic units.
  o.MaxAtomic = " 2 ";
  o.Payees = {"0xabc"};
  auto first = Create(Context(), o);
  ASSERT_TRUE(first) << first.error().text;
  // Operator changes made between the two binds must survive the second bind.
  ASSERT_TRUE(updateDoc(home(), [](Doc& d) -> Status {
    d.Killed = true;
    d.Domains = {"a.test"};
    return {};
  }));
  const std::string firstNonce =
      lastEnvelope().payload.Body["walletProofs"]["eip155:84532"]["nonce"];
  // The second Create passes no limits at all, so everything kept comes from the stored document.
  auto again = Create(Context(), create());
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->Wallet, first->Wallet);
  const ledger::Envelope env = lastEnvelope();
  // Each bind signs a fresh proof nonce, though the wallet key and address stay the same.
  EXPECT_NE(env.payload.Body["walletProofs"]["eip155:84532"]["nonce"], firstNonce);
  auto doc = DecodeDoc(Slurp(inHome("wallet.json")));
  EXPECT_TRUE(doc->Killed);
  EXPECT_EQ(doc->MaxAtomic, "2");  // atomic units, stored as given
  EXPECT_EQ(doc->Payees, std::vector<std::string>{"0xabc"});
  EXPECT_EQ(doc->Domains, std::vector<std::string>{"a.test"});
  // The commitment is recomputed over the kept limits, so it no longer matches the default one.
  EXPECT_EQ(doc->LimitsCommit, env.payload.Body["limitsCommit"]);
  EXPECT_NE(doc->LimitsCommit, *limitsCommit(Doc{}));
}

// An operator's kill switch and limits, set while the binding was on its way to the ledger,
// survive the binding's own write of the document.
TEST_F(WalletTest, CreateKeepsChangesMadeWhileTheLedgerWasAsked) {
  // A ledger that accepts one connection and, before replying, changes the document as an operator
  // would.
  testing::LoopbackListener slow;
  std::thread ledger([&] {
    const int fd = ::accept(slow.fd(), nullptr, nullptr);
    if (fd < 0) return;
    testing::ReadRequest(fd);
    // Runs while Create waits for the ledger's reply, so Create must write its result on top of
    // the document as it stands afterwards.
    EXPECT_TRUE(updateDoc(home(), [](Doc& d) -> Status {
      d.Killed = true;
      d.DailyAtomic = "42";
      return {};
    }));
    const std::string body = R"({"ok":true})";
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)!::write(fd, reply.data(), reply.size());
    ::close(fd);
  });
  CreateOptions o = create();
  o.LedgerURLs = {slow.url("")};
  o.MaxAtomic = "3";
  auto res = Create(Context(), o);
  ledger.join();
  ASSERT_TRUE(res) << res.error().text;
  auto doc = DecodeDoc(Slurp(inHome("wallet.json")));
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->Killed);
  EXPECT_EQ(doc->DailyAtomic, "42");
  EXPECT_EQ(doc->MaxAtomic, "3");
  EXPECT_EQ(doc->BotID, "bot-1");
  // The commitment covers the merged document, the operator's daily cap included.
  EXPECT_EQ(doc->LimitsCommit, *limitsCommit(*doc));
}

TEST_F(WalletTest, CreateRefusalsLeaveTheDocumentUnwritten) {
  struct Case {
    const char* name;
    std::function<void(CreateOptions&)> change;
    const char* want;
  };
  // Each bad option fails with an exact text before any document is written.
  const Case cases[] = {
      {"blank bot", [](CreateOptions& o) { o.BotID = "  "; }, "bot id is required"},
      {"platform case", [](CreateOptions& o) { o.Platform = "Grok"; }, "platform"},
      {"operator", [](CreateOptions& o) { o.Operator = "0x12"; }, "payout must be a 0x address"},
      {"email", [](CreateOptions& o) { o.Email = "a@b@c"; }, "email"},
      {"no agent", [](CreateOptions& o) { o.Name = "nobody"; }, "agent nobody is not initialised"},
  };
  for (const auto& c : cases) {
    CreateOptions o = create();
    c.change(o);
    auto res = Create(Context(), o);
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().text, c.want) << c.name;
    EXPECT_FALSE(std::filesystem::exists(inHome("wallet.json"))) << c.name;
  }
  // All refusals happen before the ledger is contacted.
  EXPECT_TRUE(ledger_.hits().empty());
}

TEST_F(WalletTest, LedgerRefusalKeepsKeyAndSaltButWritesNoDocument) {
  // A 409 reply's error text is returned unchanged, and the bind is not retried.
  ledger_.always(409, R"({"ok":false,"error":"seq is not above the last accepted one"})");
  CreateOptions o = create();
  o.Email = "a@b.c";
  auto res = Create(Context(), o);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text, "seq is not above the last accepted one");
  // The key and salt are made before the ledger is asked, so they remain; the document is written
  // only after the ledger accepts.
  EXPECT_FALSE(std::filesystem::exists(inHome("wallet.json")));
  EXPECT_TRUE(std::filesystem::exists(inHome("keys/wallet.key")));
  EXPECT_TRUE(std::filesystem::exists(inHome("email.salt")));
  EXPECT_EQ(ledger_.hits().size(), 1u);  // posted once
}

TEST_F(WalletTest, ShortSaltFailsEmailCommitment) {
  makeHome();
  // A 31-byte salt is refused with the same text the store gives, and the file is left as it was.
  Put(inHome("email.salt"), std::string(31, 's'));
  CreateOptions o = create();
  o.Email = "a@b.c";
  auto res = Create(Context(), o);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text, "email salt");
  EXPECT_EQ(Slurp(inHome("email.salt")), std::string(31, 's'));
}

TEST_F(WalletTest, SameKeyForWalletAndLedgerSendsNoProof) {
  makeHome();
  ASSERT_TRUE(std::filesystem::copy_file(in("keys/ledger.key"), inHome("keys/wallet.key")));
  // The copy names the ledger purpose; rewrite it as a wallet key file of the same scalar.
  std::string text = Slurp(inHome("keys/wallet.key"));
  // Eight characters is the length of "\"ledger\"" with its quotes.
  text.replace(text.find("\"ledger\""), 8, "\"wallet\"");
  Put(inHome("keys/wallet.key"), text);
  auto res = Create(Context(), create());
  ASSERT_TRUE(res) << res.error().text;
  // One key serves both roles, so there is no second key to prove and walletProofs is left out.
  EXPECT_EQ(res->Wallet, res->Agent);
  EXPECT_FALSE(lastEnvelope().payload.Body.contains("walletProofs"));
}

TEST_F(WalletTest, SpendIsRetriedFourTimesOtherMessagesOnce) {
  // Every request gets 503; a spend is tried four times and other messages once.
  ledger_.always(503, R"({"ok":false,"error":"busy"})");
  auto key = agent::OpenKey(layout_, nullptr);
  ASSERT_TRUE(key);
  const std::vector<std::string> urls = {ledger_.base()};
  const auto start = std::chrono::steady_clock::now();
  auto spend = postSigned(Context(), layout_, *key, "spend", {{"tx", "0x1"}}, urls);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(spend);
  EXPECT_EQ(spend.error().text, "busy");
  auto hits = ledger_.hits();
  ASSERT_EQ(hits.size(), 4u);
  for (std::size_t i = 1; i < hits.size(); ++i) {
    // Gaps grow by 200 ms per attempt (at least 200, 400, 600 ms) and every attempt resends the
    // same signed bytes.
    EXPECT_GE(hits[i].at - hits[i - 1].at, std::chrono::milliseconds(200 * i)) << i;
    EXPECT_EQ(hits[i].body, hits[0].body);  // one signed envelope for every attempt
  }
  // 200 + 400 + 600 + 800 = 2000 ms, so the wait after the fourth attempt is counted.
  EXPECT_GE(took, 2000ms);  // the wait after the fourth attempt too

  auto freeze = postSigned(Context(), layout_, *key, "freeze", json::object(), urls);
  ASSERT_FALSE(freeze);
  EXPECT_EQ(ledger_.hits().size(), 5u);

  // A 409 is not retried even for a spend: one more hit, six in all.
  ledger_.always(409, R"({"ok":false,"error":"seq"})");
  EXPECT_FALSE(postSigned(Context(), layout_, *key, "spend", {{"tx", "0x2"}}, urls));
  EXPECT_EQ(ledger_.hits().size(), 6u);
}

TEST_F(WalletTest, CancellationEndsTheRetryWaits) {
  ledger_.always(503, R"({"ok":false})");
  auto key = agent::OpenKey(layout_, nullptr);
  Context ctx;
  std::thread canceller([&] {
    // Cancels once the first attempt has arrived, so the call is waiting between retries.
    ledger_.waitForHits(1, 10s);
    ctx.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto st = postSigned(ctx, layout_, *key, "spend", {{"tx", "0x1"}}, {ledger_.base()});
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorCode::kCancelled)) << st.error().text;
  // Far less than the 2000 ms the retries would take uncancelled.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST_F(WalletTest, PostSignedGivesTheAgentLink) {
  auto key = agent::OpenKey(layout_, nullptr);
  // A base ending in "//" still yields a link with a single slash before "agents".
  auto link =
      postSigned(Context(), layout_, *key, "unfreeze", json::object(), {ledger_.base() + "//"});
  ASSERT_TRUE(link) << link.error().text;
  EXPECT_EQ(*link, ledger_.base() + "/agents/" + layout_.Meta.Address);
  // The first message signed with this key carries sequence number 1.
  EXPECT_EQ(lastEnvelope().payload.Seq, 1);
}

TEST(Lookup, FirstBaseOrTheDefault) {
  // Only the first base is used, with its trailing slashes trimmed; an empty list or an empty
  // first base gives the default base.
  EXPECT_EQ(lookup({"https://l.test/api//", "https://other"}, "0xA"),
            "https://l.test/api/agents/0xA");
  EXPECT_NE(lookup({}, "0xA").find("/agent-ledger/api/agents/0xA"), std::string::npos);
  EXPECT_EQ(lookup({""}, "0xA"), lookup({}, "0xA"));
}

TEST_F(WalletTest, SetKilledChangesTheSwitchBeforeAskingTheLedger) {
  // Creates the wallet key SetKilled needs, without binding.
  ASSERT_TRUE(agent::EnsureWallet(layout_, nullptr));
  const std::vector<std::string> urls = {ledger_.base()};
  ASSERT_TRUE(SetKilled(Context(), root_, "b1", nullptr, urls, true));
  EXPECT_TRUE(DecodeDoc(Slurp(inHome("wallet.json")))->Killed);
  EXPECT_EQ(ledger_.hits().back().path, "/freeze");
  EXPECT_TRUE(lastEnvelope().payload.Body.empty());

  ledger_.always(500, R"({"ok":false,"error":"down"})");
  // Unfreezing saves Killed = false before asking the ledger, so the ledger's 500 does not undo
  // the local change and the request is sent once.
  auto st = SetKilled(Context(), root_, "b1", nullptr, urls, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "down");
  EXPECT_FALSE(DecodeDoc(Slurp(inHome("wallet.json")))->Killed);
  EXPECT_EQ(ledger_.hits().back().path, "/unfreeze");
  EXPECT_EQ(ledger_.hits().size(), 2u);
}

TEST_F(WalletTest, SetKilledNeedsBothKeys) {
  // With no wallet key the call fails before writing the document or contacting the ledger.
  auto st = SetKilled(Context(), root_, "b1", nullptr, {ledger_.base()}, true);
  ASSERT_FALSE(st);  // no wallet key yet
  EXPECT_FALSE(std::filesystem::exists(inHome("wallet.json")));
  EXPECT_TRUE(ledger_.hits().empty());
}

TEST_F(WalletTest, ApplyLimitAddsCheckedEntriesOnce) {
  LimitOptions o;
  // "0.5" becomes 500000 and "$2" becomes 2000000 atomic units, at six decimals.
  o.PerPayment = "0.5";
  o.Daily = "$2";
  // One address in two cases is stored once, in checksum form.
  o.AddPayees = {"0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed",
                 "0x5AAEB6053F3E94C9B9A09F33669435E7EF1BEAED"};
  // The URL is reduced to its lower-case host, which then matches the next entry and is kept only
  // once; the wildcard is kept as given.
  o.AddDomains = {"HTTPS://API.Example.com/x", "api.example.com", "*.other.test"};
  auto doc = ApplyLimit(root_, "b1", o);
  ASSERT_TRUE(doc) << doc.error().text;
  EXPECT_EQ(doc->MaxAtomic, "500000");
  EXPECT_EQ(doc->DailyAtomic, "2000000");
  EXPECT_EQ(doc->Payees, std::vector<std::string>{"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed"});
  EXPECT_EQ(doc->Domains, (std::vector<std::string>{"api.example.com", "*.other.test"}));
  // The commitment is recomputed over the new limits and saved with them.
  EXPECT_EQ(doc->LimitsCommit, *limitsCommit(*doc));
  EXPECT_EQ(*DecodeDoc(Slurp(inHome("wallet.json"))), *doc);

  LimitOptions replace;
  // ReplaceDomains drops the existing list before adding.
  replace.ReplaceDomains = true;
  replace.AddDomains = {"b.test"};
  EXPECT_EQ(ApplyLimit(root_, "b1", replace)->Domains, std::vector<std::string>{"b.test"});
}

// Builds options from a per-payment cap, a daily cap, and payees and domains to add.
LimitOptions Limits(std::string per, std::string daily, std::vector<std::string> payees = {},
                    std::vector<std::string> domains = {}) {
  LimitOptions o;
  o.PerPayment = std::move(per);
  o.Daily = std::move(daily);
  o.AddPayees = std::move(payees);
  o.AddDomains = std::move(domains);
  return o;
}

TEST_F(WalletTest, ApplyLimitSavesNothingWhenAnyValueIsRefused) {
  // A saved baseline whose bytes every refused change must leave intact.
  ASSERT_TRUE(ApplyLimit(root_, "b1", Limits("1", "")));
  const std::string before = Slurp(inHome("wallet.json"));
  // Each case fails on one value while the others are valid, and nothing is saved.
  const struct {
    LimitOptions opts;
    const char* want;
  } cases[] = {
      {Limits("0.0000001", ""), "USDC supports 6 decimals"},
      {Limits("2", "1e3"), "bad amount"},
      {Limits("2", "", {"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAeD"}),
       "payout checksum does not match"},
      {Limits("", "", {"nobody"}), "payout must be a 0x address"},
      {Limits("2", "", {}, {"exa mple.com"}), "domain"},
  };
  for (const auto& c : cases) {
    auto doc = ApplyLimit(root_, "b1", c.opts);
    ASSERT_FALSE(doc) << c.want;
    EXPECT_EQ(doc.error().text, c.want);
    EXPECT_EQ(Slurp(inHome("wallet.json")), before) << c.want;
  }
}

TEST_F(WalletTest, AllowPayeeChecksumsAndKeepsTheCommitment) {
  // Unlike ApplyLimit, allowing a payee leaves LimitsCommit empty rather than recomputing it.
  auto doc = AllowPayee(root_, "b1", "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed");
  ASSERT_TRUE(doc) << doc.error().text;
  // Spaces and upper case are normalised to the same checksum address, so the list keeps one
  // entry.
  auto again = AllowPayee(root_, "b1", " 0x5AAEB6053F3E94C9B9A09F33669435E7EF1BEAED ");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Payees, std::vector<std::string>{"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed"});
  EXPECT_TRUE(again->LimitsCommit.empty());
  EXPECT_EQ(AllowPayee(root_, "b1", "0x1").error().text, "payout must be a 0x address");
}

TEST_F(WalletTest, ShowUsesTheRollingTotalOnceTheLogHasEntries) {
  const Time now = *base::ParseRFC3339("2025-03-04T10:00:00Z");
  // A fresh wallet shows the defaults, 1 per payment and 5 a day, in six-decimal form.
  auto fresh = Show(root_, "b1", now);
  ASSERT_TRUE(fresh) << fresh.error().text;
  EXPECT_EQ(fresh->Agent, layout_.Meta.Address);
  EXPECT_EQ(fresh->Per, "1.000000");
  EXPECT_EQ(fresh->Daily, "5.000000");
  EXPECT_EQ(fresh->Spent, "0.000000");

  auto dir = agent::OpenWalletHome(layout_, nullptr, /*create=*/true);
  ASSERT_TRUE(dir) << dir.error().text;
  ASSERT_TRUE(updateDoc(*dir, [](Doc& d) -> Status {
    d.SpentDay = "2025-03-04";
    d.SpentAtomic = "1500000";
    return {};
  }));
  // With no log entries, spent comes from the day counter: 1500000 atomic units is 1.5.
  EXPECT_EQ(Show(root_, "b1", now)->Spent, "1.500000");
  ASSERT_TRUE(withSpendLock(*dir, [&](spendLog& log) -> Status {
    reservePending(log, "aaaaaaaaaaaaaaaa", "250000", now);
    return {};
  }));
  // Once the log has an entry, spent is the log's 250000 and the day counter is ignored.
  EXPECT_EQ(Show(root_, "b1", now)->Spent, "0.250000");
  Put(inHome("spend-log.json"), "garbage");
  // An unreadable log reads as empty, so the day counter applies again.
  EXPECT_EQ(Show(root_, "b1", now)->Spent, "1.500000");
  // A log that the archive emptied has paid before: the day counter does not come back.
  Put(inHome("spend-log.json"), "{\"v\": 1, \"entries\": null, \"archived\": 4}");
  // Archived 4 shows the wallet has paid before, so an empty log gives zero, not the counter.
  EXPECT_EQ(Show(root_, "b1", now)->Spent, "0.000000");
  Put(inHome("wallet.json"), "{");
  // A malformed document makes Show fail rather than show defaults.
  EXPECT_FALSE(Show(root_, "b1", now));
}

}  // namespace
}  // namespace zarn::wallet
