/*
 * Exercises the development ledger end to end: path routing, envelope checks, sequence numbers,
 * spend deduplication, size limits, lookups, freezing, wallet binding, concurrency and store
 * schema versions. Helpers sign real envelopes with freshly generated keys. The LedgerTest fixture
 * then submits them to a Ledger backed by a SQLite store in a temporary directory. Most tests post
 * through post(), which picks the endpoint for a type and signs with the fixture key. They then
 * read state back through Lookup or the store's message counts. reopen() closes and reopens the
 * same database file, so the tests can check which state survives a restart.
 */
#include "ledger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "eth/key.hpp"
#include "ledger/envelope.hpp"
#include "ledger_store.hpp"
#include "support/temp_dir.hpp"

namespace zarn::devledger {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Fixed receive time in milliseconds, passed as "now" so signing time and ledger time agree and
// online checks are deterministic.
constexpr std::int64_t kNow = 1'700'000'000'000;

// ASCII lowercasing; the cast to unsigned char keeps std::tolower defined for bytes above 127.
// Store queries take the lowercased address as their key.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Serializes an envelope to its wire text, recording a test failure and returning an empty string
// if that fails.
std::string Wire(const ledger::Envelope& env) {
  auto text = ledger::EnvelopeJSON(env);
  EXPECT_TRUE(text) << text.error().text;
  return text ? *text : std::string();
}

// Signs a body with the shared timestamp kNow and returns wire text; an empty string on failure
// makes the later Submit fail visibly.
std::string Signed(const eth::Key& key, std::string_view type, std::int64_t seq,
                   const ordered_json& body = ordered_json::object()) {
  auto env = ledger::Sign(key, type, seq, body, kNow);
  EXPECT_TRUE(env) << env.error().text;
  return env ? Wire(*env) : std::string();
}

// A payload signed exactly as given, v and chainId included.
std::string SignedRaw(const eth::Key& key, const ledger::Payload& p) {
  // Builds the signed text from the payload fields as set, so out-of-range v or chainId values
  // still carry a valid signature and only the envelope checks can reject them.
  auto text = ledger::MessageText(p);
  EXPECT_TRUE(text);
  auto sig = key.SignPersonal(*text);
  EXPECT_TRUE(sig);
  return Wire(ledger::Envelope{p, *sig});
}

class LedgerTest : public ::testing::Test {
 protected:
  // reopen() runs before key generation, so the ledger already exists when a test body starts.
  void SetUp() override {
    reopen();
    auto k = eth::Generate();
    ASSERT_TRUE(k);
    key_ = std::move(*k);
  }
  // Closes the ledger and its database before the temporary directory is removed.
  void TearDown() override { ledger_.reset(); }
  void reopen() {
    // Resets first so the previous store releases the file before it is opened again; the same
    // path is reused, so accepted sequence numbers persist across reopen.
    ledger_.reset();
    auto store = Store::Open(dir_ + "/ledger.db");
    ASSERT_TRUE(store) << store.error().text;
    ledger_ = std::make_unique<Ledger>(std::move(*store));
  }

  Reply post(std::string_view type, std::int64_t seq, const ordered_json& body = {},
             std::int64_t now = kNow) {
    // Signs with the fixture key on every call, so each post carries a new signature even when
    // type and seq repeat.
    return ledger_->Submit(EndpointFor(type), Signed(key_, type, seq, body), now);
  }
  // Maps a message type to the endpoint it must be posted to. Types with no special route use
  // their own name, e.g. "heartbeat" posts to "heartbeat".
  static std::string EndpointFor(std::string_view type) {
    if (type == "spend") return "ledger/spend";
    if (type == "xrevoke") return "bind/x/revoke";
    if (type == "batch") return "operator/batch";
    return std::string(type);
  }
  json summary(std::int64_t now = kNow) {
    // Looks up the fixture agent at the given time, since "online" depends on now versus the last
    // heartbeat.
    const Reply r = ledger_->Lookup(key_.Address(), now);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).at("summary");
  }

  zarn::testing::TempDir tmp_;
  // Binds to tmp_'s path, which requires tmp_ to be declared before this member; reordering them
  // would read an unconstructed object.
  const std::string& dir_ = tmp_.path();
  std::unique_ptr<Ledger> ledger_;
  eth::Key key_;
};

const std::string kOK = R"({"ok":true})";

// Shows that a path routes only with the "/agent-ledger/api" prefix or a bare leading slash.
// Doubled prefixes, a missing slash, a trailing slash and type names that differ from their route
// all give an empty type.
TEST(DevLedgerRoutes, EndpointsUnderBothPrefixes) {
  const struct {
    std::string_view path, type;
  } cases[] = {
      {"/heartbeat", "heartbeat"},
      {"/agent-ledger/api/heartbeat", "heartbeat"},
      {"/agent-ledger/api/ledger/spend", "spend"},
      {"/ledger/spend", "spend"},
      {"/bind/x/revoke", "xrevoke"},
      {"/agent-ledger/api/operator/batch", "batch"},
      {"/agent-ledger/api/bind", "bind"},
      {"/spend", ""},
      {"/xrevoke", ""},
      {"/batch", ""},
      {"/agent-ledger/api", ""},
      {"/agent-ledger/api/", ""},
      {"/agent-ledger/apiheartbeat", ""},
      {"/agent-ledger/api/agent-ledger/api/heartbeat", ""},
      {"heartbeat", ""},
      {"/heartbeat/", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TypeOfEndpoint(EndpointOf(c.path)), c.type) << c.path;
  }
  // Every path the server registers for POST must resolve to a type; the count pins the registered
  // set at 20.
  const auto paths = PostPaths();
  EXPECT_EQ(paths.size(), 20u);
  for (const auto& p : paths) EXPECT_FALSE(TypeOfEndpoint(EndpointOf(p)).empty()) << p;

  // Agent lookups keep the address's letter case and accept exactly one segment after "agents/".
  EXPECT_EQ(LookupAddress(EndpointOf("/agent-ledger/api/agents/0xAbC")), "0xAbC");
  EXPECT_EQ(LookupAddress(EndpointOf("/agents/0xabc")), "0xabc");
  EXPECT_EQ(LookupAddress(EndpointOf("/agents/")), "");
  EXPECT_EQ(LookupAddress(EndpointOf("/agents/0xabc/x")), "");
  EXPECT_EQ(LookupAddress(EndpointOf("/agent/0xabc")), "");
}

// A bind body as the wallet sends it, its proof signed by wallet.
ordered_json BindBody(const eth::Key& agent, const eth::Key& wallet,
                      std::string_view nonce = "n1") {
  // Lists the agent's own address under a second chain id; the ledger must see it there, as the
  // "ledger address" refusal case shows.
  ordered_json b = {
      {"botId", "bot-7"},
      {"platform", "other"},
      {"custody", "self"},
      {"wallets", {{"eip155:84532", wallet.Address()}, {"eip155:5680", agent.Address()}}},
      {"limitsCommit", "0x" + std::string(64, 'a')}};
  // A proof is needed only when the wallet differs from the agent, compared case-insensitively.
  // With the agent's own key the body has no walletProofs at all.
  if (Lower(wallet.Address()) != Lower(agent.Address())) {
    // The proof covers agent address, bot id, chain id and nonce, so changing any of them in the
    // body invalidates it.
    auto proof =
        ledger::WalletProof(wallet, agent.Address(), std::string("bot-7"), "eip155:84532", nonce);
    EXPECT_TRUE(proof);
    b["walletProofs"] = {{"eip155:84532", {{"nonce", std::string(nonce)}, {"sig", proof->second}}}};
  }
  return b;
}

TEST_F(LedgerTest, AcceptsEveryTypeAtItsEndpointAndStoresIt) {
  std::int64_t seq = 0;
  auto wallet = eth::Generate();
  ASSERT_TRUE(wallet);
  // Seq rises by one per type so no post collides with an earlier number.
  for (const auto type : ledger::kMessageTypes) {
    const ordered_json body =
        type == "bind" ? BindBody(key_, *wallet) : ordered_json{{"note", std::string(type)}};
    const Reply r = post(type, ++seq, body);
    EXPECT_EQ(r.status, 200) << type << ": " << r.body;
    EXPECT_EQ(r.body, kOK);
  }
  // An empty type counts all of the agent's messages: one per entry of kMessageTypes, which this
  // expects to be 10.
  auto total = ledger_->store().CountMessages(Lower(key_.Address()), "");
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 10);
  auto spends = ledger_->store().CountMessages(Lower(key_.Address()), "spend");
  ASSERT_TRUE(spends);
  EXPECT_EQ(*spends, 1);
}

// The service and the wallet commands of one agent sign independently, so their numbers can
// arrive out of order: any number the agent has not used is accepted, a reuse never is.
TEST_F(LedgerTest, SeqIsNeverReusedButMayArriveOutOfOrder) {
  // The accepted set after these posts is {4, 5, 7}; 6 stays free and is accepted after the reopen
  // below.
  EXPECT_EQ(post("heartbeat", 5).status, 200);
  const Reply replay = post("heartbeat", 5);
  EXPECT_EQ(replay.status, 409);
  EXPECT_EQ(json::parse(replay.body).at("ok"), false);
  EXPECT_EQ(post("heartbeat", 4).status, 200) << "a lower number not used before";
  EXPECT_EQ(post("heartbeat", 4).status, 409);
  EXPECT_EQ(post("register", 5).status, 409) << "seq is per agent, not per type";
  EXPECT_EQ(post("heartbeat", 7).status, 200);

  reopen();
  EXPECT_EQ(post("heartbeat", 7).status, 409);
  EXPECT_EQ(post("heartbeat", 4).status, 409);
  EXPECT_EQ(post("heartbeat", 6).status, 200);

  // Another agent has its own sequence.
  auto other = eth::Generate();
  ASSERT_TRUE(other);
  // The second agent's seq 5 succeeds although the fixture agent already used 5.
  EXPECT_EQ(ledger_->Submit("heartbeat", Signed(*other, "heartbeat", 5), kNow).status, 200);
}

// A payment is booked once per agent, however often its spend is posted (with new numbers).
TEST_F(LedgerTest, ASpendIsRecordedOncePerTransaction) {
  // The same tx hash reposted under a new seq is refused with 409, even though seq 2 itself is
  // unused.
  const ordered_json spend = {{"network", "eip155:84532"},
                              {"amount", "10000"},
                              {"payTo", "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed"},
                              {"tx", "0x" + std::string(64, 'a')}};
  EXPECT_EQ(post("spend", 1, spend).status, 200);
  const Reply again = post("spend", 2, spend);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(json::parse(again.body).at("error"), "spend was recorded before");
  ordered_json other = spend;
  other["tx"] = "0x" + std::string(64, 'b');
  EXPECT_EQ(post("spend", 3, other).status, 200);
  // Another agent's payment of the same hash is its own.
  auto agent = eth::Generate();
  ASSERT_TRUE(agent);
  // Signed by a different agent, so the same hash is a separate booking; the fixture agent still
  // has exactly two spends, txs a and b.
  EXPECT_EQ(ledger_->Submit(EndpointFor("spend"), Signed(*agent, "spend", 1, spend), kNow).status,
            200);
  auto spends = ledger_->store().CountMessages(Lower(key_.Address()), "spend");
  ASSERT_TRUE(spends);
  EXPECT_EQ(*spends, 2);
}

TEST_F(LedgerTest, RefusesMalformedOrForgedEnvelopes) {
  // Each variant below is derived from this one valid envelope, so each case differs from an
  // accepted message in exactly one way.
  const std::string good = Signed(key_, "heartbeat", 1, {{"code", "light"}});
  ordered_json tampered = ordered_json::parse(good);
  tampered["payload"]["body"]["code"] = "gpu";
  ordered_json otherSeq = ordered_json::parse(good);
  otherSeq["payload"]["seq"] = 2;
  ordered_json seqText = ordered_json::parse(good);
  seqText["payload"]["seq"] = "1";
  ordered_json seqFloat = ordered_json::parse(good);
  seqFloat["payload"]["seq"] = 1.5;
  ordered_json lowerAgent = ordered_json::parse(good);
  lowerAgent["payload"]["agent"] = Lower(key_.Address());

  auto impostor = eth::Generate();
  ASSERT_TRUE(impostor);
  // The impostor's valid signature is kept while the claimed agent is swapped, so only the
  // signer-to-agent check can catch it.
  ordered_json foreign = ordered_json::parse(Signed(*impostor, "heartbeat", 1));
  foreign["payload"]["agent"] = key_.Address();

  ledger::Payload p;
  p.Type = "heartbeat";
  p.Agent = key_.Address();
  p.Seq = 1;
  p.TS = kNow;
  ledger::Payload v2 = p;
  v2.V = 2;
  ledger::Payload chain1 = p;
  chain1.ChainID = 1;

  std::string dupKey = good;
  // Inserts a second "v" key at the start of the payload object by replacing the 7-character
  // prefix {"v":1,. A parser that kept the last value would see an unchanged envelope, so only
  // duplicate-key detection rejects it.
  dupKey.replace(dupKey.find("{\"v\":1,"), 7, "{\"v\":1,\"v\":1,");
  std::string dupBodyKey = Signed(key_, "heartbeat", 1, {{"a", 1}});
  // The first "a" carries 2, so a parser keeping the first value would change the signed body.
  dupBodyKey.replace(dupBodyKey.find("{\"a\":1}"), 7, "{\"a\":2,\"a\":1}");

  const struct {
    const char* what;
    std::string endpoint, body, error;
  } cases[] = {
      {"type of another endpoint", "register", good, "type does not match endpoint"},
      {"body changed after signing", "heartbeat", tampered.dump(), ""},
      {"seq changed after signing", "heartbeat", otherSeq.dump(), ""},
      {"signed by someone else", "heartbeat", foreign.dump(), "signature does not match agent"},
      {"agent not in checksum form", "heartbeat", lowerAgent.dump(), ""},
      {"v 2", "heartbeat", SignedRaw(key_, v2), "bad envelope: v must be 1"},
      {"chain 1", "heartbeat", SignedRaw(key_, chain1), "bad envelope: chainId must be 5680"},
      {"duplicated payload key", "heartbeat", dupKey, "bad envelope: duplicate key"},
      {"duplicated body key", "heartbeat", dupBodyKey, "bad envelope: duplicate key"},
      {"seq as text", "heartbeat", seqText.dump(), ""},
      {"fractional seq", "heartbeat", seqFloat.dump(), ""},
      {"not JSON", "heartbeat", "{\"payload\":", ""},
      {"empty", "heartbeat", "", ""},
      {"array", "heartbeat", "[]", ""},
      {"deep nesting", "heartbeat", std::string(1000, '[') + std::string(1000, ']'),
       "bad envelope: nested too deeply"},
  };
  for (const auto& c : cases) {
    const Reply r = ledger_->Submit(c.endpoint, c.body, kNow);
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
    // Parses without exceptions, so a non-JSON reply fails the is_object assertion instead of
    // aborting the test.
    const json answer = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << c.what;
    EXPECT_EQ(answer.value("ok", true), false) << c.what;
    const std::string error = answer.value("error", "");
    EXPECT_FALSE(error.empty()) << c.what;
    // An empty expected error only requires some error text, leaving the exact wording free.
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error) << c.what;
    }
  }
  // Nothing refused consumed the sequence number.
  EXPECT_EQ(ledger_->Submit("heartbeat", good, kNow).status, 200);
}

TEST_F(LedgerTest, UnknownEndpointIsNotFound) {
  // The payload is correctly typed, but "xrevoke" is not a route name; its endpoint is
  // "bind/x/revoke", so this is 404 rather than a type mismatch.
  const Reply r = ledger_->Submit("xrevoke", Signed(key_, "xrevoke", 1), kNow);
  EXPECT_EQ(r.status, 404);
}

TEST_F(LedgerTest, BodySizeLimit) {
  // Pad a signed message to exactly the limit, then one byte over it.
  auto padded = [&](std::size_t wireSize, std::int64_t seq) {
    std::string text = Signed(key_, "report", seq, {{"pad", ""}});
    const std::size_t grow = wireSize - text.size();
    return Signed(key_, "report", seq, {{"pad", std::string(grow, 'x')}});
  };
  const std::string atLimit = padded(kMaxBodyBytes, 1);
  ASSERT_EQ(atLimit.size(), kMaxBodyBytes);
  EXPECT_EQ(ledger_->Submit("report", atLimit, kNow).status, 200);

  const std::string over = padded(kMaxBodyBytes + 1, 2);
  ASSERT_EQ(over.size(), kMaxBodyBytes + 1);
  const Reply r = ledger_->Submit("report", over, kNow);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(json::parse(r.body).at("ok"), false);
}

TEST_F(LedgerTest, LookupFollowsRegisterAndHeartbeats) {
  const std::string addr = key_.Address();
  auto lookup = [&](std::string_view a) { return ledger_->Lookup(a, kNow); };
  Reply r = lookup(addr);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"ok":false,"error":"not registered"})");
  // A wrong length ("0x1234") and non-hex characters ("0xZZ" plus 38 zeros, 42 characters) are
  // both rejected as bad requests, not looked up.
  EXPECT_EQ(lookup("0x1234").status, 400);
  EXPECT_EQ(lookup("0xZZ" + std::string(38, '0')).status, 400);

  // A heartbeat alone does not make an agent known.
  ASSERT_EQ(post("heartbeat", 1, {{"code", "light"}, {"version", "0.4.0"}}).status, 200);
  EXPECT_EQ(lookup(addr).status, 404);

  ASSERT_EQ(post("register", 2,
                 {{"version", "0.5.0"},
                  {"platform", "linux"},
                  {"payout", "0x00000000000000000000000000000000000000aa"},
                  {"label", "x"},
                  {"role", "light-node"}})
                .status,
            200);
  json s = summary();
  EXPECT_EQ(s.at("agent"), addr);
  EXPECT_EQ(s.at("platform"), "linux");
  EXPECT_EQ(s.at("payout"), "0x00000000000000000000000000000000000000aa");
  EXPECT_EQ(s.at("version"), "0.5.0");
  // code came from the earlier heartbeat and stays in the summary after register, though it is not
  // a register field.
  EXPECT_EQ(s.at("code"), "light");
  EXPECT_FALSE(s.contains("frozen"));

  // The heartbeat time is the ledger's receive time, whatever the agent's ts says.
  const std::int64_t seen = kNow + 5000;
  ASSERT_EQ(post("heartbeat", 3, {{"code", "gpu"}, {"version", "0.6.0"}}, seen).status, 200);
  s = summary(seen);
  EXPECT_EQ(s.at("online"), true);
  EXPECT_EQ(s.at("lastSeen"), seen);
  EXPECT_EQ(s.at("code"), "gpu");
  EXPECT_EQ(s.at("version"), "0.6.0");
  EXPECT_EQ(s.at("platform"), "linux");

  // The online window is inclusive: exactly kOnlineMillis after the last heartbeat is still
  // online, one millisecond later is not.
  EXPECT_EQ(summary(seen + kOnlineMillis).at("online"), true);
  EXPECT_EQ(summary(seen + kOnlineMillis + 1).at("online"), false);

  // Any letter case finds the agent.
  EXPECT_EQ(lookup(Lower(addr)).status, 200);
  std::string upper = addr;
  // Starts at index 2 so the "0x" prefix stays lowercase and only the hex digits change case.
  for (std::size_t i = 2; i < upper.size(); ++i) {
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  }
  EXPECT_EQ(lookup(upper).status, 200);
}

TEST_F(LedgerTest, FreezeHoldsUntilUnfreeze) {
  ASSERT_EQ(post("register", 1, {{"version", "0.5.0"}}).status, 200);
  ASSERT_EQ(post("freeze", 2).status, 200);
  EXPECT_EQ(summary().at("frozen"), true);
  // A heartbeat while frozen is accepted but does not clear the freeze; only unfreeze does.
  ASSERT_EQ(post("heartbeat", 3, {{"code", "light"}}).status, 200);
  EXPECT_EQ(summary().at("frozen"), true);
  ASSERT_EQ(post("unfreeze", 4).status, 200);
  EXPECT_FALSE(summary().contains("frozen"));
}

TEST_F(LedgerTest, BindRecordsTheWalletAfterCheckingItsProof) {
  auto wallet = eth::Generate();
  ASSERT_TRUE(wallet);
  ASSERT_EQ(post("register", 1).status, 200);
  const Reply r = post("bind", 2, BindBody(key_, *wallet));
  ASSERT_EQ(r.status, 200) << r.body;
  const json s = summary();
  EXPECT_EQ(s.at("botId"), "bot-7");
  EXPECT_EQ(s.at("wallet"), wallet->Address());
  // A wallet that is the agent's own key needs no proof.
  EXPECT_EQ(post("bind", 3, BindBody(key_, key_)).status, 200);
}

TEST_F(LedgerTest, BindRefusesBadBodiesAndForeignProofs) {
  auto wallet = eth::Generate();
  auto stranger = eth::Generate();
  ASSERT_TRUE(wallet && stranger);
  const ordered_json good = BindBody(key_, *wallet);
  const ordered_json foreign = BindBody(key_, *stranger);
  const struct {
    const char* name;
    std::function<void(ordered_json&)> change;
    const char* want;
  } cases[] = {
      {"no bot", [](ordered_json& b) { b.erase("botId"); }, "bad bind: botId"},
      {"platform", [](ordered_json& b) { b["platform"] = "Grok"; }, "bad bind: platform"},
      {"custody", [](ordered_json& b) { b["custody"] = "ledger"; }, "bad bind: custody"},
      {"wallet", [](ordered_json& b) { b["wallets"]["eip155:84532"] = "0x12"; },
       "bad bind: wallet address"},
      {"ledger address",
       [&](ordered_json& b) { b["wallets"]["eip155:5680"] = stranger->Address(); },
       "bad bind: ledger address"},
      {"limits", [](ordered_json& b) { b["limitsCommit"] = "0xABC"; }, "bad bind: limitsCommit"},
      {"email", [](ordered_json& b) { b["emailCommit"] = 5; }, "bad bind: emailCommit"},
      {"operator", [](ordered_json& b) { b["operator"] = "nobody"; }, "bad bind: operator"},
      {"no proof", [](ordered_json& b) { b.erase("walletProofs"); }, "bad bind: walletProofs"},
      {"proof for another bot", [](ordered_json& b) { b["botId"] = "bot-8"; },
       "bad bind: wallet proof is not signed by the wallet"},
      {"proof with another nonce",
       [](ordered_json& b) { b["walletProofs"]["eip155:84532"]["nonce"] = "n2"; },
       "bad bind: wallet proof is not signed by the wallet"},
      {"proof by another key",
       [&](ordered_json& b) { b["walletProofs"] = foreign["walletProofs"]; },
       "bad bind: wallet proof is not signed by the wallet"},
  };
  std::int64_t seq = 0;
  // Every attempt takes a new seq, so a reuse conflict cannot stand in for the expected 400.
  for (const auto& c : cases) {
    ordered_json body = good;
    c.change(body);
    const Reply r = post("bind", ++seq, body);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(json::parse(r.body).value("error", ""), c.want) << c.name;
  }
  EXPECT_EQ(post("bind", ++seq, good).status, 200);
}

TEST_F(LedgerTest, ConcurrentReplaysAcceptOnce) {
  const std::string env = Signed(key_, "heartbeat", 1);
  std::atomic<int> accepted{0}, conflicts{0};
  std::vector<std::thread> threads;
  threads.reserve(8);
  // Eight threads submit the identical envelope at once. Exactly one 200 and seven 409s means the
  // seq check and the write act as one step, and no other status appeared.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      const int status = ledger_->Submit("heartbeat", env, kNow).status;
      if (status == 200) ++accepted;
      if (status == 409) ++conflicts;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(conflicts, 7);
}

TEST(DevLedgerStore, UpgradesAVersionOneDatabase) {
  zarn::testing::TempDir tmp;
  const std::string path = tmp / "ledger.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Builds a schema that Open must treat as version 1: an agents table with no bot id column, one
  // row with last_seq 4, and user_version 1.
  const char* v1 =
      "CREATE TABLE agents (address TEXT PRIMARY KEY, agent TEXT NOT NULL, last_seq INTEGER NOT "
      "NULL, registered INTEGER NOT NULL DEFAULT 0, frozen INTEGER NOT NULL DEFAULT 0, last_seen "
      "INTEGER NOT NULL DEFAULT 0, code TEXT, platform TEXT, payout TEXT, version TEXT) STRICT;"
      "INSERT INTO agents (address, agent, last_seq, registered) VALUES ('0xab', '0xAb', 4, 1);"
      "PRAGMA user_version = 1;";
  ASSERT_EQ(sqlite3_exec(db, v1, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto st = Store::Open(path);
  ASSERT_TRUE(st) << st.error().text;
  auto rec = (*st)->Agent("0xab");
  // Agent returns a result wrapping an optional record; both layers must be set for the row to
  // exist.
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->lastSeq, 4);
  // A column missing from the old schema reads back as empty after Open.
  EXPECT_TRUE((*rec)->botId.empty());
  // Closes the upgraded store, then opens it again to show the upgraded file passes Open's version
  // check.
  st->reset();
  auto again = Store::Open(path);
  EXPECT_TRUE(again) << again.error().text;
}

TEST(DevLedgerStore, RefusesUnknownSchemaVersion) {
  zarn::testing::TempDir tmp;
  const std::string path = tmp / "ledger.db";
  {
    // The scope closes the first store before sqlite3 opens the same file to change its version.
    auto st = Store::Open(path);
    ASSERT_TRUE(st) << st.error().text;
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Forces a schema version Open does not know, which it must refuse rather than migrate.
  EXPECT_EQ(sqlite3_exec(db, "PRAGMA user_version = 9", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto st = Store::Open(path);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text, ::testing::HasSubstr("unknown schema version 9"));
}

}  // namespace
}  // namespace zarn::devledger
