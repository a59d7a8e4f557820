// Our x402 payments and paywall against the reference x402 packages, settling on a local chain
// (chain id 84532, a test EIP-3009 token at the Base Sepolia USDC address). One chain, one
// facilitator and one reference paywall serve every test of this suite; each is a node process
// stopped by its PID when the suite ends, also when a test fails.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/hex.hpp"
#include "eth/key.hpp"
#include "net/http.hpp"
#include "net/server.hpp"
#include "support/dev_ledger.hpp"
#include "support/loopback.hpp"
#include "support/peers.hpp"
#include "support/port_lock.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "x402/client.hpp"
#include "x402/facilitator.hpp"
#include "x402/middleware.hpp"
#include "x402/paying.hpp"
#include "zarn_test_paths.hpp"

namespace zarn {
namespace {

using namespace std::chrono_literals;
using x402::Json;

// The token contract that every balance query, mint and challenge here points at.
constexpr char kUSDC[] = "0x036CbD53842c5426634e7929541eC2318f3dCF7e";

// Builds a 32-byte hex value of one repeated digit. Each digit gives a distinct test key and
// address. Digit 2 is the reference paywall's payee, and digits 5, 6 and 8 are payees of single
// tests. Separate payees keep each test's balance change apart on the shared chain.
std::string Repeat(char c) { return "0x" + std::string(64, c); }

// Test keys only.
const std::string kFacilitatorKey = Repeat('3');
const std::string kPayerKey = Repeat('1');     // pays with our client
const std::string kRefPayerKey = Repeat('4');  // pays with the reference client
const std::string kMinterKey = Repeat('7');    // mints test USDC to the bot wallets

// Its output matches the form eth::ChecksumAddress produces, which is why the tests compare
// normalised payers against it.
std::string AddressOfKey(const std::string& hex) { return eth::KeyFromHex(hex)->Address(); }

// A node script that prints one JSON line when it is ready.
struct Peer {
  // Owns the node process; destroying the Peer stops that process.
  std::unique_ptr<testing::Child> proc;
  Json ready;

  // Passes the script its arguments as one JSON text. It then waits up to 90 s for the first
  // newline and keeps only the text before it as the ready object, which carries values such as
  // "rpc" or "url".
  static Result<Peer> Start(const std::string& script, const Json& args) {
    Peer p;
    p.proc = std::make_unique<testing::Child>(
        "/usr/bin/env",
        std::vector<std::string>{"node", std::string(ZARN_INTEROP_DIR) + "/x402/" + script,
                                 args.dump()});
    if (!p.proc->started()) return Fail(script + ": not started");
    if (!p.proc->waitForOutput("\n", 90s)) {
      // After a timeout it waits one more second, so the error holds whatever the script wrote to
      // both streams.
      auto r = p.proc->wait(1s);
      return Fail(script + " did not get ready: " + r.out + r.err);
    }
    // Parsing without exceptions turns a non-JSON line into a discarded value, which is not an
    // object and so is refused below.
    auto j = Json::parse(p.proc->out().substr(0, p.proc->out().find('\n')), nullptr, false);
    if (!j.is_object()) return Fail(script + " printed " + p.proc->out());
    p.ready = std::move(j);
    return p;
  }
};

// Holds the chain, facilitator and paywall in static members shared by every test. SetUp turns the
// outcome of starting them into a skip or a failure for each test.
class X402Interop : public ::testing::Test {
 protected:
  // The peers start once for every suite of this binary and stop when it ends (StopPeers).
  static void SetUpTestSuite() {
    // started_ is set before the first attempt. A later suite, including AgentInterop, which
    // inherits this function, does not retry; it sees the same missing_ or error_.
    if (started_) return;
    started_ = true;
    const std::string dir = ZARN_INTEROP_DIR;
    if (!std::filesystem::exists(dir + "/node_modules/@x402/express/package.json") ||
        !std::filesystem::exists(dir + "/node_modules/ganache/package.json")) {
      missing_ = "the x402 peers are missing: run `npm ci` in tests/interop (scripts/install-deps)";
      return;
    }
    // The test deployment's paywall reaches the facilitator on its fixed port.
    facilitatorPort_ = std::make_unique<testing::PortFileLock>(ZARN_INTEROP_FACILITATOR_PORT);
    // fail only records the reason, and the return stops setup there. Each test then reports it
    // from SetUp.
    if (!facilitatorPort_->held()) return fail("the facilitator port stays taken");
    // Peers start in dependency order: the chain first, the facilitator with the chain's RPC URL,
    // then the paywall with the facilitator's URL.
    auto chain =
        Peer::Start("chain.mjs", {{"funded", {kFacilitatorKey, kMinterKey}},
                                  {"payers", {AddressOfKey(kPayerKey), AddressOfKey(kRefPayerKey)}},
                                  {"usdc", "100000000"}});
    if (!chain) return fail(chain.error().text);
    chain_ = std::make_unique<Peer>(std::move(*chain));
    rpc_ = chain_->ready["rpc"];
    auto fac = Peer::Start(
        "facilitator.mjs",
        {{"rpc", rpc_}, {"key", kFacilitatorKey}, {"port", ZARN_INTEROP_FACILITATOR_PORT}});
    if (!fac) return fail(fac.error().text);
    facilitator_ = std::make_unique<Peer>(std::move(*fac));
    facilitatorURL_ = facilitator_->ready["url"];
    auto paywall = Peer::Start(
        "paywall.mjs",
        {{"facilitator", facilitatorURL_}, {"payTo", PaywallPayee()}, {"price", "$0.01"}});
    if (!paywall) return fail(paywall.error().text);
    paywall_ = std::make_unique<Peer>(std::move(*paywall));
    paywallURL_ = paywall_->ready["url"];
  }

 public:
  // Called once from the global environment's TearDown, after all suites. The paywall is stopped
  // before the facilitator it calls, and the facilitator before the chain. The port lock is
  // dropped last, once nothing listens on that port.
  static void StopPeers() {
    // Each Child kills its own process by PID.
    paywall_.reset();
    facilitator_.reset();
    chain_.reset();
    facilitatorPort_.reset();
  }

 protected:
  void SetUp() override {
    // GTEST_SKIP or FAIL in SetUp also keeps the test body from running. In CI a missing
    // dependency is a failure rather than a skip.
    if (!missing_.empty()) {
      if (std::getenv("CI") != nullptr) FAIL() << missing_;
      GTEST_SKIP() << missing_;
    }
    ASSERT_TRUE(error_.empty()) << error_;
  }
  static void fail(std::string why) { error_ = std::move(why); }

  // The same payee is given to the reference paywall at start and read by the tests that measure
  // what it received.
  static std::string PaywallPayee() { return AddressOfKey(Repeat('2')); }

  // balanceOf(address) of the token, by JSON-RPC.
  static std::uint64_t Balance(const std::string& address) {
    // ABI call data: the selector, then the address left-padded with 24 zeros to a 64-digit word
    // (24 + 40 digits).
    const std::string data = "0x70a08231" + std::string(24, '0') + address.substr(2);
    auto r = RPC("eth_call", {{{"to", kUSDC}, {"data", data}}, "latest"});
    const std::string hex = r.value("result", "0x");
    // Keeps at most the last 16 hex digits, the low 64 bits. A 66-character result is read from
    // index 50. A missing result (RPC error) or a bare "0x" gives 0.
    return hex.size() > 2
               ? std::stoull(hex.substr(std::max<std::size_t>(2, hex.size() - 16)), nullptr, 16)
               : 0;
  }
  static std::string ReceiptStatus(const std::string& tx) {
    auto r = RPC("eth_getTransactionReceipt", {tx});
    // Empty while no receipt exists or on an RPC error; a mined successful transaction gives
    // "0x1".
    return r.contains("result") && r["result"].is_object() ? r["result"].value("status", "") : "";
  }
  // Sends one POST with a fresh transport. A transport error or a non-object answer becomes an
  // empty object, so callers then find no "result".
  static Json RPC(const std::string& method, Json params) {
    net::CurlTransport http;
    net::Request req;
    req.method = "POST";
    req.url = rpc_;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump();
    req.maxBody = 1 << 20;
    Context ctx;
    auto resp = http.Do(ctx, req);
    if (!resp) return Json::object();
    auto j = Json::parse(resp->body, nullptr, false);
    return j.is_object() ? j : Json::object();
  }

  // The cap becomes maxValiditySeconds; it is 0 unless a test passes one. The payer key is
  // registered for the single network that every challenge here names.
  static std::shared_ptr<x402::Client> OurClient(std::int64_t windowCap = 0) {
    x402::ExactEvmOptions o;
    o.maxValiditySeconds = windowCap;
    auto c = std::make_shared<x402::Client>();
    c->Register("eip155:84532", std::make_shared<x402::ExactEvm>(*eth::KeyFromHex(kPayerKey), o));
    return c;
  }

  // The reference client pays url with its key; what it saw, after checking that it got the
  // fixed paid answer with a successful settlement (null when it did not).
  static Json ReferenceClientPays(const std::string& url) {
    auto run = testing::RunProcess("/usr/bin/env",
                                   {"node", std::string(ZARN_INTEROP_DIR) + "/x402/client.mjs",
                                    Json{{"url", url}, {"key", kRefPayerKey}}.dump()});
    // EXPECT rather than ASSERT, since the helper returns a value. Callers ASSERT on the object it
    // returns instead.
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    const Json out = Json::parse(run.out, nullptr, false);
    // Counts as paid only on status 200, exactly the body both paywalls serve, and a settlement
    // object whose success is true.
    const bool paid = out.is_object() && out.value("status", 0) == 200 &&
                      out.value("body", "") == R"({"ok":true})" && out.contains("settlement") &&
                      out["settlement"].is_object() && out["settlement"].value("success", false);
    EXPECT_TRUE(paid) << run.out;
    return paid ? out : Json();
  }

  // Mints test USDC to an address, from an account no peer sends from.
  static void Mint(const std::string& to, std::uint64_t amount) {
    // 64 hex digits plus the terminating NUL. The amount is zero-padded into one ABI word; 10000
    // becomes 60 zeros followed by 2710.
    char value[65];
    std::snprintf(value, sizeof value, "%064llx", static_cast<unsigned long long>(amount));
    // Call data: the selector, the recipient padded to a word, then the amount word.
    const std::string data = "0x40c10f19" + std::string(24, '0') + to.substr(2) + value;
    auto r = RPC("eth_sendTransaction",
                 {{{"from", AddressOfKey(kMinterKey)}, {"to", kUSDC}, {"data", data}}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
    // The mint must be mined and succeed before the caller measures balances.
    ASSERT_EQ(ReceiptStatus(r["result"]), "0x1");
  }

  // Inline statics, shared by X402Interop and its subclass AgentInterop.
  static inline bool started_ = false;
  static inline std::string missing_, error_;
  static inline std::unique_ptr<testing::PortFileLock> facilitatorPort_;
  static inline std::unique_ptr<Peer> chain_, facilitator_, paywall_;
  static inline std::string rpc_, facilitatorURL_, paywallURL_;
};

// Its TearDown runs after every test, whether or not tests fail, so the node processes never
// outlive the binary's run.
class PeersEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { X402Interop::StopPeers(); }
};
// The pointer is kept only so the registration runs during static initialisation; gtest owns the
// environment.
[[maybe_unused]] const auto* const kPeers =
    ::testing::AddGlobalTestEnvironment(new PeersEnvironment);

// Builds a version 2 challenge with one exact-scheme offer on the test network. The amount is in
// token base units, and the token's name and version go in "extra". The parse result is
// dereferenced because this JSON is fixed.
x402::Challenge ChallengeFor(const std::string& payTo, const std::string& amount) {
  Json j = {{"x402Version", 2},
            {"resource", {{"url", "http://127.0.0.1/item"}, {"description", ""}, {"mimeType", ""}}},
            {"accepts",
             {{{"scheme", "exact"},
               {"network", "eip155:84532"},
               {"amount", amount},
               {"asset", kUSDC},
               {"payTo", payTo},
               {"maxTimeoutSeconds", 120},
               {"extra", {{"name", "USDC"}, {"version", "2"}}}}}}};
  return *x402::ParseChallenge(j);
}

TEST_F(X402Interop, ReferenceFacilitatorVerifiesAndSettlesOurPayment) {
  // A payee no other test pays, so the 10000 below is the only change to its balance.
  const std::string payee = AddressOfKey(Repeat('6'));
  const std::string payer = AddressOfKey(kPayerKey);
  auto client = OurClient();
  x402::HTTPFacilitator facilitator(facilitatorURL_);
  Context ctx;
  const auto challenge = ChallengeFor(payee, "10000");
  auto payment = client->CreatePayment(challenge);
  ASSERT_TRUE(payment) << payment.error().text;
  const Json& requirement = challenge.accepts[0].raw;

  // A tampered copy does not verify: the signature covers the amount.
  Json tampered = payment->payload;
  tampered["payload"]["authorization"]["value"] = "10001";
  tampered["accepted"]["amount"] = "10001";
  Json tamperedReq = requirement;
  tamperedReq["amount"] = "10001";
  auto refused = facilitator.Verify(ctx, tampered, tamperedReq);
  // The call itself succeeds; the refusal is carried in isValid and invalidReason.
  ASSERT_TRUE(refused) << refused.error().text;
  EXPECT_FALSE(refused->isValid);
  EXPECT_EQ(refused->invalidReason, "invalid_exact_evm_signature");

  // Balances are read before any settlement, so each must move by exactly 10000, once.
  const auto payeeBefore = Balance(payee);
  const auto payerBefore = Balance(payer);
  auto verified = facilitator.Verify(ctx, payment->payload, requirement);
  ASSERT_TRUE(verified) << verified.error().text;
  EXPECT_TRUE(verified->isValid) << verified->invalidReason << " " << verified->invalidMessage;
  // The facilitator's payer text is normalised before it is compared.
  EXPECT_EQ(eth::ChecksumAddress(verified->payer).value_or(""), payer);

  auto settled = facilitator.Settle(ctx, payment->payload, requirement);
  ASSERT_TRUE(settled) << settled.error().text;
  ASSERT_TRUE(settled->success) << settled->errorReason << " " << settled->errorMessage;
  EXPECT_EQ(ReceiptStatus(settled->transaction), "0x1");
  EXPECT_EQ(Balance(payee), payeeBefore + 10000);
  EXPECT_EQ(Balance(payer), payerBefore - 10000);

  // The same authorisation cannot be used twice.
  auto again = facilitator.Settle(ctx, payment->payload, requirement);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_FALSE(again->success);
  EXPECT_EQ(Balance(payee), payeeBefore + 10000);
}

TEST_F(X402Interop, OurClientPaysTheReferencePaywall) {
  const std::string payee = PaywallPayee();
  // The reference server asks for 300 s; our authorisation is valid for at most 120 s, while
  // the requirement is echoed unchanged (the server compares it member by member).
  auto client = OurClient(120);
  std::string validBefore;
  Json accepted;
  // Records what our client signed: validBefore, as a decimal string of seconds, and the accepted
  // requirement it echoes.
  client->hooks().afterCreate = [&](const x402::Requirement&, const Json& payload) -> Status {
    validBefore = payload["payload"]["authorization"]["validBefore"];
    accepted = payload["accepted"];
    return {};
  };
  std::optional<x402::PaidResponse> seen;
  client->hooks().onResponse = [&](const x402::PaidResponse& r) { seen = r; };
  // Wraps the curl transport so that one Do call is expected to pay the 402 and return the paid
  // 200 answer.
  x402::PayingTransport paying(std::make_shared<net::CurlTransport>(), client);
  net::Request req;
  req.url = paywallURL_ + "/report";
  req.headers = {{"Accept", "application/json"}};
  req.timeout = 60s;
  req.maxBody = 1 << 20;
  const auto before = Balance(payee);
  // now is taken before paying. The limit is 120 s plus one second for a clock tick: with now at
  // 1000 and signing just after the second turns, validBefore can be 1121.
  const auto now = std::time(nullptr);
  Context ctx;
  auto r = paying.Do(ctx, req);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, R"({"report":"ok"})");
  // The server's 300 s comes back unchanged in accepted, although the signed window is shorter.
  EXPECT_EQ(accepted["maxTimeoutSeconds"], 300);
  EXPECT_LE(std::stoll(validBefore), now + 121);
  ASSERT_TRUE(seen && seen->settlement);
  EXPECT_TRUE(seen->settlement->success);
  EXPECT_EQ(ReceiptStatus(seen->settlement->transaction), "0x1");
  EXPECT_EQ(Balance(payee), before + 10000);
}

TEST_F(X402Interop, ReferenceClientPaysOurPaywall) {
  const std::string payee = AddressOfKey(Repeat('5'));
  const x402::Route route = x402::PricedRoute("GET /answer", "eip155:84532", payee, "$0.01", 120,
                                              "ZARN bot answer", "application/json");
  std::vector<x402::Settlement> receipts;
  std::mutex mu;
  x402::MiddlewareOptions opts;
  opts.facilitator = std::make_shared<x402::HTTPFacilitator>(facilitatorURL_);
  // Runs on the serving thread while the test thread waits on the reference client, so receipts is
  // guarded by mu.
  opts.onSettled = [&](const net::ServerRequest&, const x402::Settlement& s,
                       const x402::Requirement&) {
    std::lock_guard<std::mutex> lock(mu);
    receipts.push_back(s);
  };
  auto mw = x402::Middleware::Create({route}, opts);
  ASSERT_TRUE(mw) << mw.error().text;
  Context ctx;
  // Syncing with the facilitator must succeed before the server starts answering.
  ASSERT_TRUE((*mw)->Sync(ctx));
  // Port 0 lets the system choose a free port, which port() reports when the URL is built.
  auto server = net::Server::Listen("127.0.0.1:0");
  ASSERT_TRUE(server) << server.error().text;
  Context serving;
  // Serve blocks until serving is cancelled; its result is not checked.
  std::thread t([&] {
    (void)(*server)->Serve(
        serving, x402::Host(**server, *mw, [](const net::ServerRequest&) {
          // The body returned after payment is the exact text ReferenceClientPays requires.
          return net::ServerResponse{200, {{"Content-Type", "application/json"}}, R"({"ok":true})"};
        }));
  });

  const auto before = Balance(payee);
  const std::string url = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/answer";
  const Json out = ReferenceClientPays(url);
  // Cancel, then join, before reading receipts, so the server thread no longer appends to them.
  serving.cancel();
  t.join();
  ASSERT_TRUE(out.is_object());
  ASSERT_EQ(receipts.size(), 1u);
  // The settlement our middleware recorded and the one the reference client saw must name the same
  // transaction.
  EXPECT_EQ(receipts[0].transaction, out["settlement"]["transaction"]);
  EXPECT_EQ(eth::ChecksumAddress(receipts[0].payer).value_or(""), AddressOfKey(kRefPayerKey));
  EXPECT_EQ(ReceiptStatus(receipts[0].transaction), "0x1");
  EXPECT_EQ(Balance(payee), before + 10000);
}

// ---- The built executables: pay, and the reference client paying serve-paywall ----

class AgentInterop : public X402Interop {
 protected:
  void SetUp() override {
    X402Interop::SetUp();
    // A skip or fatal failure in the base SetUp only leaves that function, so it is checked here
    // before a ledger is started.
    if (IsSkipped() || HasFatalFailure()) return;
    // Each test gets a fresh development ledger whose database lives in that test's temporary
    // directory. An empty URL means it did not start.
    ledger_ = std::make_unique<testing::DevLedger>(ZARN_DEVLEDGER_BIN, tmp_ / "ledger.db");
    ASSERT_FALSE(ledger_->url().empty());
  }
  testing::ProcessResult Agent(std::vector<std::string> args,
                               const std::string& binary = ZARN_AGENT_BIN) {
    args.insert(args.begin(), {"--data-dir", tmp_ / "data"});
    return testing::RunProcess(binary, args, Env());
  }
  // Empties the locale and the ZARN_AGENT_* variables, so the runner's environment does not reach
  // the agent.
  static std::map<std::string, std::string> Env() {
    return {{"LANG", ""},
            {"LC_ALL", ""},
            {"ZARN_AGENT_LEDGER", ""},
            {"ZARN_AGENT_PASSPHRASE_FILE", ""},
            {"ZARN_AGENT_DATA", ""}};
  }
  // An agent with a bot wallet bound on the development ledger and holding usdc; its wallet
  // address.
  std::string BotWithFunds(const std::string& name, std::uint64_t usdc) {
    auto init = Agent({"init", "--name", name, "--payout", AddressOfKey(Repeat('9'))});
    EXPECT_EQ(init.code, 0) << init.err;
    auto create = Agent({"wallet", "create", "--bot", name, "--ledger", ledger_->url()});
    EXPECT_EQ(create.code, 0) << create.err;
    // The address comes from the wallet file that "wallet create" wrote. That address is what gets
    // minted to and measured.
    const Json doc = Json::parse(testing::Slurp(inHome(name, "wallet.json")));
    const std::string wallet = doc["address"];
    if (usdc > 0) Mint(wallet, usdc);
    return wallet;
  }
  std::string in(const std::string& name, const std::string& file) const {
    return tmp_ / ("data/" + name + "/" + file);
  }
  std::string inHome(const std::string& name, const std::string& file) const {
    return tmp_ / ("data/wallets/" + name + "/" + file);
  }
  std::vector<Json> Spends(const std::string& name) {
    const Json meta = Json::parse(testing::Slurp(in(name, "meta.json")));
    std::string address = meta["address"];
    // Lowercased, because it is compared with the address of each ledger message.
    for (char& c : address) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<Json> out;
    for (const auto& m : ledger_->messages()) {
      if (m.type == "spend" && m.address == address) out.push_back(Json::parse(m.body));
    }
    return out;
  }

  testing::TempDir tmp_;
  std::unique_ptr<testing::DevLedger> ledger_;
};

TEST_F(AgentInterop, PayCommandPaysTheReferencePaywallAndRecordsIt) {
  // 1000000 units is 1 USDC. After one 10000-unit payment the wallet holds 990000.
  const std::string wallet = BotWithFunds("p1", 1000000);
  const std::string payee = PaywallPayee();
  const auto before = Balance(payee);
  auto r = Agent({"pay", paywallURL_ + "/report", "--bot", "p1", "--ledger", ledger_->url()});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(Balance(payee), before + 10000);
  EXPECT_EQ(Balance(wallet), 1000000u - 10000);

  const Json doc = Json::parse(testing::Slurp(inHome("p1", "wallet.json")));
  // The last* members of wallet.json describe the most recent payment; lastRecorded true means the
  // spend reached the ledger.
  const std::string tx = doc["lastTx"];
  EXPECT_EQ(ReceiptStatus(tx), "0x1");
  EXPECT_EQ(doc["lastPayTo"], payee);
  EXPECT_EQ(doc["lastAmount"], "10000");
  EXPECT_EQ(doc["lastRecorded"], true);
  // The command's output names the transaction on a line ending in "/tx/<hash>".
  EXPECT_NE(r.out.find("/tx/" + tx + "\n"), std::string::npos) << r.out;
  const Json log = Json::parse(testing::Slurp(inHome("p1", "spend-log.json")));
  ASSERT_EQ(log["entries"].size(), 1u);
  EXPECT_EQ(log["entries"][0]["state"], "settled");
  EXPECT_EQ(log["entries"][0]["tx"], tx);
  const auto spends = Spends("p1");
  ASSERT_EQ(spends.size(), 1u);
  EXPECT_EQ(spends[0]["tx"], tx);
  EXPECT_EQ(spends[0]["amount"], "10000");
  EXPECT_EQ(spends[0]["payTo"], payee);
  // The same nonce in the local spend log and in the ledger's spend message ties the two records
  // together.
  EXPECT_EQ(spends[0]["nonce"], log["entries"][0]["nonce"]);
}

TEST_F(AgentInterop, TwentyPayersAgainstAFiveDollarDailyCap) {
  // The wallet's default caps: 1 USDC per payment, 5 USDC a day.
  const std::string payee = AddressOfKey(Repeat('8'));
  // A second reference paywall at $1, used only by this test. It is stopped when dollar is
  // destroyed at the end of the test.
  auto dollar = Peer::Start(
      "paywall.mjs",
      {{"facilitator", facilitatorURL_}, {"payTo", payee}, {"price", "$1"}, {"path", "/dollar"}});
  ASSERT_TRUE(dollar) << dollar.error().text;
  const std::string url = dollar->ready["url"].get<std::string>() + "/dollar";
  // 30 USDC is more than 20 payments of $1, so only the daily cap can stop a payment.
  const std::string wallet = BotWithFunds("p20", 30000000);
  const auto before = Balance(payee);

  std::vector<std::unique_ptr<testing::Child>> runs;
  // All twenty processes start before any is waited on, so they race on the same bot's wallet
  // files.
  for (int i = 0; i < 20; ++i) {
    runs.push_back(std::make_unique<testing::Child>(
        ZARN_AGENT_BIN,
        std::vector<std::string>{"--data-dir", tmp_ / "data", "pay", url, "--bot", "p20",
                                 "--ledger", ledger_->url()},
        Env()));
  }
  int paid = 0, refused = 0;
  for (auto& c : runs) {
    auto r = c->wait(180s);
    if (r.code == 0) ++paid;
    // Exit code 3 is a policy refusal; any other non-zero code fails the test.
    if (r.code == 3) {
      ++refused;
      EXPECT_EQ(r.err,
                "Payment stopped: over today's limit\nPayment stopped: over today's limit\n");
    }
    if (r.code != 0 && r.code != 3) ADD_FAILURE() << r.code << " " << r.out << r.err;
  }
  // A 5 USDC daily cap at $1 each allows exactly 5 payments. The payee gains 5000000, the wallet
  // keeps 30000000 - 5000000 = 25000000, and only the five paid runs reach the ledger.
  EXPECT_EQ(paid, 5);
  EXPECT_EQ(refused, 15);
  EXPECT_EQ(Balance(payee), before + 5000000);
  EXPECT_EQ(Balance(wallet), 25000000u);
  EXPECT_EQ(Spends("p20").size(), 5u);
}

TEST_F(AgentInterop, PolicyRefusalsPayNothing) {
  const std::string payee = PaywallPayee();
  const std::string url = paywallURL_ + "/report";
  const auto before = Balance(payee);
  struct Case {
    const char* name;
    std::vector<std::string> setup;  // a wallet command run first, after the agent's name
    std::vector<std::string> extra;  // options of pay
    std::string refusal;
    bool unkillLocally = false;
  };
  // Each case's limit sits below what this paywall asks: a 0.001 cap and a 0.005 daily limit
  // against a 0.01 price, a payee allowlist naming only digit 6, and a domain allowlist without
  // 127.0.0.1. The last two cases turn on the kill switch and freeze the wallet on the ledger.
  const Case cases[] = {
      {"r1", {}, {"--max", "0.001"}, "amount is above the per-payment cap"},
      {"r2", {"limit", "--daily", "0.005"}, {}, "Payment stopped: over today's limit"},
      {"r3",
       {"limit", "--allow-payto", AddressOfKey(Repeat('6'))},
       {},
       "payee " + payee + " is not on the allowlist"},
      {"r4", {"limit", "--allow-domain", "example.com"}, {}, "host is not on the allowlist"},
      {"r5", {"kill", "--ledger", ledger_->url()}, {}, "wallet kill switch is on"},
      {"r6", {"freeze", "--ledger", ledger_->url()}, {}, "wallet is frozen on the ledger", true},
  };
  for (const Case& c : cases) {
    // A fresh bot per case, each with 1 USDC, so no case's setting carries into the next.
    const std::string wallet = BotWithFunds(c.name, 1000000);
    if (!c.setup.empty()) {
      std::vector<std::string> args = {"wallet"};
      args.insert(args.end(), c.setup.begin(), c.setup.end());
      // --bot comes after the setup words, for example "wallet limit --daily 0.005 --bot r2".
      args.insert(args.end(), {"--bot", c.name});
      auto s = Agent(args);
      ASSERT_EQ(s.code, 0) << c.name << ": " << s.err;
    }
    if (c.unkillLocally) {
      // The ledger answers about agents that have registered: run until it has.
      testing::Child run(
          ZARN_AGENT_BIN,
          {"--data-dir", tmp_ / "data", "run", "--name", c.name, "--ledger", ledger_->url()},
          Env());
      ASSERT_TRUE(run.waitForOutput("heartbeat ok", 30s)) << run.out();
      // The run must stop cleanly on SIGTERM, exiting with 0.
      run.signal(SIGTERM);
      ASSERT_EQ(run.wait(20s).code, 0);
      Json doc = Json::parse(testing::Slurp(inHome(c.name, "wallet.json")));
      // Removing the local "killed" member leaves the ledger's freeze as the only cause for the
      // refusal below.
      doc.erase("killed");
      testing::Put(inHome(c.name, "wallet.json"), doc.dump(2) + "\n");
    }
    std::vector<std::string> args = {"pay", url, "--bot", c.name, "--ledger", ledger_->url()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = Agent(args);
    EXPECT_EQ(r.code, 3) << c.name << ": " << r.out << r.err;
    // Every refusal is expected to begin with the same first line, followed by the case's own
    // reason. No case may move funds or leave a ledger spend.
    const std::string stop = "Payment stopped: over today's limit\n";
    EXPECT_EQ(r.err.substr(0, stop.size()), stop) << c.name;
    EXPECT_EQ(r.err, stop + c.refusal + "\n") << c.name;
    EXPECT_EQ(Balance(wallet), 1000000u) << c.name;
    EXPECT_TRUE(Spends(c.name).empty()) << c.name;
  }
  // None of the six cases may have paid the paywall's payee.
  EXPECT_EQ(Balance(payee), before);
}

TEST_F(AgentInterop, ReferenceClientPaysServePaywall) {
  ZARN_REQUIRE_PEERS(::access(ZARN_INTEROP_DEPLOY_AGENT_BIN, X_OK) == 0
                         ? ""
                         : "no test deployment build (scripts/test makes one)");
  // This bot is the payee, so it needs no funds.
  const std::string wallet = BotWithFunds("s1", 0);
  // Started as root, the paywall serves as an account of no privilege, which owns the agent
  // directory (as the service account does) and appends its receipts there.
  namespace fs = std::filesystem;
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // The iterator does not visit the directory itself, which is changed separately below. lchown
  // changes links, not their targets.
  for (const auto& e : fs::recursive_directory_iterator(tmp_ / "data/s1")) {
    ASSERT_EQ(::lchown(e.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0) << e.path();
  }
  ASSERT_EQ(::chown((tmp_ / "data/s1").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  // 0 means no free loopback port was found.
  const int port = testing::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  testing::Child serve(ZARN_INTEROP_DEPLOY_AGENT_BIN,
                       {"--data-dir", tmp_ / "data", "serve-paywall", "--bot", "s1", "--price",
                        "0.01", "--port", std::to_string(port), "--user", "nobody"},
                       Env());
  // The first line comes out just before listening starts; its exact text is checked.
  ASSERT_TRUE(serve.waitForOutput("\n", 30s)) << serve.out();
  EXPECT_EQ(serve.out(), "Paywall for s1 at 0.01 USDC on /answer port " + std::to_string(port) +
                             ". Facilitator: " + facilitatorURL_ + "\n");
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/answer";
  // Listening begins just after the line.
  for (int i = 0; i < 100; ++i) {
    net::CurlTransport http;
    net::Request probe;
    probe.url = url;
    probe.method = "HEAD";
    if (auto r = http.Do(Context(), probe); r && r->status == 402) break;
    std::this_thread::sleep_for(100ms);
  }
  const auto before = Balance(wallet);
  const Json out = ReferenceClientPays(url);
  ASSERT_TRUE(out.is_object());
  EXPECT_EQ(Balance(wallet), before + 10000);

  const std::string text = testing::Slurp(in("s1", "receipts.jsonl"));
  // One payment must append exactly one receipt line.
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  const Json receipt = Json::parse(text);
  EXPECT_EQ(receipt["tx"], out["settlement"]["transaction"]);
  EXPECT_EQ(receipt["network"], "eip155:84532");
  EXPECT_EQ(receipt["amount"], "10000");
  EXPECT_EQ(receipt["resource"], "/answer");
  EXPECT_EQ(eth::ChecksumAddress(receipt["payer"].get<std::string>()).value_or(""),
            AddressOfKey(kRefPayerKey));
  EXPECT_EQ(ReceiptStatus(receipt["tx"]), "0x1");
  // The receipts file must be readable and writable by its owner only.
  EXPECT_EQ(testing::ModeOf(in("s1", "receipts.jsonl")), 0600u);

  // After SIGTERM the paywall must exit with 0 in under 3 s.
  const auto start = std::chrono::steady_clock::now();
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(20s).code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace zarn
