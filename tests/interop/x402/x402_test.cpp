// Our x402 payments and paywall against the reference x402 packages, settling on a local chain
// (chain id 84532, a test EIP-3009 token at the Base Sepolia USDC address). One chain, one
// facilitator and one reference paywall serve every test of this suite; each is a node process
// stopped by its PID when the suite ends, also when a test fails.
#include <gtest/gtest.h>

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
#include "support/process.hpp"
#include "x402/client.hpp"
#include "x402/facilitator.hpp"
#include "x402/middleware.hpp"
#include "x402/paying.hpp"

namespace zarn {
namespace {

using namespace std::chrono_literals;
using x402::Json;

constexpr char kUSDC[] = "0x036CbD53842c5426634e7929541eC2318f3dCF7e";

std::string Repeat(char c) { return "0x" + std::string(64, c); }

// Test keys only.
const std::string kFacilitatorKey = Repeat('3');
const std::string kPayerKey = Repeat('1');     // pays with our client
const std::string kRefPayerKey = Repeat('4');  // pays with the reference client

std::string AddressOfKey(const std::string& hex) { return eth::KeyFromHex(hex)->Address(); }

// A node script that prints one JSON line when it is ready.
struct Peer {
  std::unique_ptr<testing::Child> proc;
  Json ready;

  static Result<Peer> Start(const std::string& script, const Json& args) {
    Peer p;
    p.proc = std::make_unique<testing::Child>(
        "/usr/bin/env",
        std::vector<std::string>{"node", std::string(ZARN_INTEROP_DIR) + "/x402/" + script,
                                 args.dump()});
    if (!p.proc->started()) return Fail(script + ": not started");
    if (!p.proc->waitForOutput("\n", 90s)) {
      auto r = p.proc->wait(1s);
      return Fail(script + " did not get ready: " + r.out + r.err);
    }
    auto j = Json::parse(p.proc->out().substr(0, p.proc->out().find('\n')), nullptr, false);
    if (!j.is_object()) return Fail(script + " printed " + p.proc->out());
    p.ready = std::move(j);
    return p;
  }
};

class X402Interop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string dir = ZARN_INTEROP_DIR;
    if (!std::filesystem::exists(dir + "/node_modules/@x402/express/package.json") ||
        !std::filesystem::exists(dir + "/node_modules/ganache/package.json")) {
      missing_ = "the x402 peers are missing: run `npm ci` in tests/interop (scripts/install-deps)";
      return;
    }
    auto chain =
        Peer::Start("chain.mjs", {{"funded", {kFacilitatorKey}},
                                  {"payers", {AddressOfKey(kPayerKey), AddressOfKey(kRefPayerKey)}},
                                  {"usdc", "100000000"}});
    if (!chain) return fail(chain.error().text);
    chain_ = std::make_unique<Peer>(std::move(*chain));
    rpc_ = chain_->ready["rpc"];
    auto fac = Peer::Start("facilitator.mjs", {{"rpc", rpc_}, {"key", kFacilitatorKey}});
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
  static void TearDownTestSuite() {
    // Each Child kills its own process by PID.
    paywall_.reset();
    facilitator_.reset();
    chain_.reset();
  }
  void SetUp() override {
    if (!missing_.empty()) {
      if (std::getenv("CI") != nullptr) FAIL() << missing_;
      GTEST_SKIP() << missing_;
    }
    ASSERT_TRUE(error_.empty()) << error_;
  }
  static void fail(std::string why) { error_ = std::move(why); }

  static std::string PaywallPayee() { return AddressOfKey(Repeat('2')); }

  // balanceOf(address) of the token, by JSON-RPC.
  static std::uint64_t Balance(const std::string& address) {
    const std::string data = "0x70a08231" + std::string(24, '0') + address.substr(2);
    auto r = RPC("eth_call", {{{"to", kUSDC}, {"data", data}}, "latest"});
    const std::string hex = r.value("result", "0x");
    return hex.size() > 2
               ? std::stoull(hex.substr(std::max<std::size_t>(2, hex.size() - 16)), nullptr, 16)
               : 0;
  }
  static std::string ReceiptStatus(const std::string& tx) {
    auto r = RPC("eth_getTransactionReceipt", {tx});
    return r.contains("result") && r["result"].is_object() ? r["result"].value("status", "") : "";
  }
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

  static std::shared_ptr<x402::Client> OurClient(std::int64_t windowCap = 0) {
    x402::ExactEvmOptions o;
    o.maxValiditySeconds = windowCap;
    auto c = std::make_shared<x402::Client>();
    c->Register("eip155:84532", std::make_shared<x402::ExactEvm>(*eth::KeyFromHex(kPayerKey), o));
    return c;
  }

  static inline std::string missing_, error_;
  static inline std::unique_ptr<Peer> chain_, facilitator_, paywall_;
  static inline std::string rpc_, facilitatorURL_, paywallURL_;
};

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
  ASSERT_TRUE(refused) << refused.error().text;
  EXPECT_FALSE(refused->isValid);
  EXPECT_EQ(refused->invalidReason, "invalid_exact_evm_signature");

  const auto payeeBefore = Balance(payee);
  const auto payerBefore = Balance(payer);
  auto verified = facilitator.Verify(ctx, payment->payload, requirement);
  ASSERT_TRUE(verified) << verified.error().text;
  EXPECT_TRUE(verified->isValid) << verified->invalidReason << " " << verified->invalidMessage;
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
  client->hooks().afterCreate = [&](const x402::Requirement&, const Json& payload) {
    validBefore = payload["payload"]["authorization"]["validBefore"];
    accepted = payload["accepted"];
  };
  std::optional<x402::PaidResponse> seen;
  client->hooks().onResponse = [&](const x402::PaidResponse& r) { seen = r; };
  x402::PayingTransport paying(std::make_shared<net::CurlTransport>(), client);
  net::Request req;
  req.url = paywallURL_ + "/report";
  req.headers = {{"Accept", "application/json"}};
  req.timeout = 60s;
  req.maxBody = 1 << 20;
  const auto before = Balance(payee);
  const auto now = std::time(nullptr);
  Context ctx;
  auto r = paying.Do(ctx, req);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, R"({"report":"ok"})");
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
  opts.onSettled = [&](const net::ServerRequest&, const x402::Settlement& s,
                       const x402::Requirement&) {
    std::lock_guard<std::mutex> lock(mu);
    receipts.push_back(s);
  };
  auto mw = x402::Middleware::Create({route}, opts);
  ASSERT_TRUE(mw) << mw.error().text;
  Context ctx;
  ASSERT_TRUE((*mw)->Sync(ctx));
  auto server = net::Server::Listen("127.0.0.1:0");
  ASSERT_TRUE(server) << server.error().text;
  Context serving;
  std::thread t([&] {
    (void)(*server)->Serve(
        serving, x402::Host(**server, *mw, [](const net::ServerRequest&) {
          return net::ServerResponse{200, {{"Content-Type", "application/json"}}, R"({"ok":true})"};
        }));
  });

  const auto before = Balance(payee);
  const std::string url = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/answer";
  auto run = testing::RunProcess("/usr/bin/env",
                                 {"node", std::string(ZARN_INTEROP_DIR) + "/x402/client.mjs",
                                  Json{{"url", url}, {"key", kRefPayerKey}}.dump()});
  serving.cancel();
  t.join();
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  const Json out = Json::parse(run.out, nullptr, false);
  ASSERT_TRUE(out.is_object()) << run.out;
  EXPECT_EQ(out["status"], 200);
  EXPECT_EQ(out["body"], R"({"ok":true})");
  ASSERT_TRUE(out["settlement"].is_object()) << run.out;
  EXPECT_EQ(out["settlement"]["success"], true);
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].transaction, out["settlement"]["transaction"]);
  EXPECT_EQ(eth::ChecksumAddress(receipts[0].payer).value_or(""), AddressOfKey(kRefPayerKey));
  EXPECT_EQ(ReceiptStatus(receipts[0].transaction), "0x1");
  EXPECT_EQ(Balance(payee), before + 10000);
}

}  // namespace
}  // namespace zarn
