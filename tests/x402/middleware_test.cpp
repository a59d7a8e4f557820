/*
 * Tests the server-side Middleware that guards priced routes. An unpaid request gets a 402 with
 * the challenge in PAYMENT-REQUIRED. A paid request is decoded, its accepted must equal the
 * route's requirement, and it is checked locally for recipient, value, validity window, signature
 * and nonce reuse. It is then verified with the facilitator, passed to the handler and settled,
 * and the receipt goes in PAYMENT-RESPONSE. FakeFacilitator scripts answers and records calls,
 * SignedJSON signs payments as a payer would with hooks to alter them, and Guarded and Hosted run
 * the middleware in process or behind a real server.
 */
#include "x402/middleware.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/hex.hpp"
#include "base/random.hpp"
#include "eth/eip712.hpp"
#include "x402/client.hpp"
#include "x402/paying.hpp"

namespace zarn::x402 {
namespace {

using namespace std::chrono_literals;

constexpr char kUSDC[] = "0x036CbD53842c5426634e7929541eC2318f3dCF7e";
constexpr char kPayee[] = "0x1563915e194D8CfBA1943570603F7606A3115508";
// A hash of 0x plus 64 hex digits, returned by the fake facilitators on success.
const std::string kTx = "0x" + std::string(64, 'c');
// The middleware's clock in these tests, unix seconds.
constexpr std::int64_t kNow = 1767225000;
const std::string kPayerKey = std::string(64, '1');  // 0x19E7E376E7C213B7E7e7e46cc70A5dD086DAff2A

// A facilitator whose answers the test sets, and which checks what it is asked.
class FakeFacilitator : public Facilitator {
 public:
  // Tests overwrite verify, settles and supported to script outcomes; the defaults let a payment
  // through.
  FacilitatorResult<VerifyResponse> verify = VerifyResponse{true, "", "", "0xpayer"};
  // Each Settle takes the front entry; once the list is empty, every call succeeds with kTx on
  // eip155:84532.
  std::vector<FacilitatorResult<Settlement>> settles;
  // Version 2 exact on eip155:84532 is what PaidRoute needs, so synchronisation succeeds by
  // default.
  FacilitatorResult<std::vector<SupportedKind>> supported =
      std::vector<SupportedKind>{{2, "exact", "eip155:84532"}};
  int verifyCalls = 0, settleCalls = 0, supportedCalls = 0;
  Json lastRequirement;
  Json lastPayload;

  // The payload and requirement are kept so tests can check that the middleware verifies its own
  // requirement, not the payer's copy.
  FacilitatorResult<VerifyResponse> Verify(const Context&, const Json& payload,
                                           const Json& requirement) override {
    ++verifyCalls;
    lastPayload = payload;
    lastRequirement = requirement;
    return verify;
  }
  FacilitatorResult<Settlement> Settle(const Context&, const Json&, const Json&) override {
    ++settleCalls;
    if (settles.empty()) {
      Settlement s;
      s.success = true;
      s.transaction = kTx;
      s.network = "eip155:84532";
      s.payer = "0xpayer";
      return s;
    }
    auto s = settles.front();
    settles.erase(settles.begin());
    return s;
  }
  FacilitatorResult<std::vector<SupportedKind>> Supported(const Context&) override {
    ++supportedCalls;
    return supported;
  }
};

// $0.01 appears in the challenge as 10000 atomic units of kUSDC, the asset filled in for
// eip155:84532. The 120 is the requirement's maxTimeoutSeconds.
Route PaidRoute(std::string key = "GET /answer", std::string price = "$0.01") {
  return PricedRoute(std::move(key), "eip155:84532", kPayee, std::move(price), 120,
                     "ZARN bot answer", "application/json");
}

net::ServerRequest Req(std::string method, std::string target,
                       std::optional<std::string> payment = std::nullopt) {
  net::ServerRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  // The Host value becomes the host of the challenge's resource url.
  r.headers = {{"Host", "127.0.0.1:8410"}};
  // The header name is in lower case, so the middleware must find it regardless of case.
  if (payment) r.headers.emplace_back("payment-signature", *payment);
  return r;
}

net::ServerResponse Ok(const net::ServerRequest&) {
  return {200, {{"Content-Type", "application/json"}}, R"({"ok":true})"};
}

// Each Guarded owns its own fake facilitator, and the clock is pinned at kNow. onSettled records
// every receipt and the amount paid, and the tests expect one new entry per 200 answer only.
struct Guarded {
  std::shared_ptr<FakeFacilitator> fac = std::make_shared<FakeFacilitator>();
  std::shared_ptr<Middleware> mw;
  std::vector<Settlement> receipts;
  std::vector<std::string> paidAmounts;

  explicit Guarded(std::vector<Route> routes = {PaidRoute()}) {
    MiddlewareOptions o;
    o.facilitator = fac;
    o.now = [] { return kNow; };
    o.onSettled = [this](const net::ServerRequest&, const Settlement& s, const Requirement& r) {
      receipts.push_back(s);
      paidAmounts.push_back(r.amount);
    };
    // If Create fails, the failure is recorded and mw stays null, so Handle must not be called.
    auto m = Middleware::Create(std::move(routes), o);
    EXPECT_TRUE(m) << (m ? "" : m.error().text);
    if (m) mw = *m;
  }
  net::ServerResponse Handle(const net::ServerRequest& r) {
    Context ctx;
    return mw->Handle(ctx, r, Ok);
  }
};

// Returns JSON null when the header is absent or does not decode, so callers can index it without
// a check.
Json ChallengeOf(const net::ServerResponse& r) {
  const auto h = net::FindHeader(r.headers, "PAYMENT-REQUIRED");
  if (!h) return nullptr;
  auto j = DecodeHeader(*h);
  return j ? *j : Json(nullptr);
}

// What a payer signs: the domain, the authorisation's members as texts, and the signing key.
struct Signing {
  eth::TypedDomain domain;
  Json authorization;
  std::string key = kPayerKey;
};

// 32 random bytes as 0x plus hex; a failing random source is recorded as a test failure.
std::string FreshNonce() {
  eth::Word n{};
  EXPECT_TRUE(base::RandomBytes(n));
  return "0x" + base::HexEncode(n);
}

// A payment for requirement signed as a payer does (valid from 0 to kNow + 120, a fresh nonce),
// after edit changed what is signed; then the whole payment as after leaves it.
Json SignedJSON(const Json& requirement, const std::function<void(Signing&)>& edit = {},
                const std::function<void(Json&)>& after = {}) {
  // The domain is taken from the requirement: name and version from extra, the chain id from the
  // network, and the verifying contract from the asset.
  Signing s;
  s.domain.name = requirement["extra"]["name"];
  s.domain.version = requirement["extra"]["version"];
  s.domain.chainId = *EvmChainId(requirement["network"].get<std::string>());
  s.domain.verifyingContract = *eth::ParseAddress(requirement["asset"].get<std::string>());
  s.authorization = {{"from", eth::KeyFromHex(kPayerKey)->Address()},
                     {"to", requirement["payTo"]},
                     {"value", requirement["amount"]},
                     {"validAfter", "0"},
                     {"validBefore", std::to_string(kNow + 120)},
                     {"nonce", FreshNonce()}};
  // edit runs before signing, so what it changes is signed; after runs on the finished payment, so
  // changes there are not covered by the signature.
  if (edit) edit(s);
  const Json& a = s.authorization;
  eth::TransferWithAuthorization m;
  m.from = *eth::ParseAddress(a["from"].get<std::string>());
  m.to = *eth::ParseAddress(a["to"].get<std::string>());
  m.value = *eth::ParseUint256(a["value"].get<std::string>());
  m.validAfter = *eth::ParseUint256(a["validAfter"].get<std::string>());
  m.validBefore = *eth::ParseUint256(a["validBefore"].get<std::string>());
  // The nonce is decoded without its 0x and copied into a fixed 32-byte field, so it must be 64
  // hex digits here.
  const auto nonce = base::HexDecode(a["nonce"].get<std::string>().substr(2));
  std::copy(nonce->begin(), nonce->end(), m.nonce.begin());
  const auto sig = eth::SignTransferWithAuthorization(*eth::KeyFromHex(s.key), s.domain, m);
  Json p = {{"x402Version", 2},
            {"payload", {{"authorization", a}, {"signature", "0x" + base::HexEncode(*sig)}}},
            {"accepted", requirement}};
  if (after) after(p);
  return p;
}

std::string Signed(const Json& requirement, const std::function<void(Signing&)>& edit = {},
                   const std::function<void(Json&)>& after = {}) {
  return EncodeHeader(SignedJSON(requirement, edit, after));
}

// A good payment for the route's requirement, with `accepted` changed by edit.
std::string PaymentFor(const Json& requirement, const std::function<void(Json&)>& edit = {}) {
  // Only accepted is edited, after signing, so the authorisation and signature stay valid.
  return Signed(requirement, {}, [&](Json& p) {
    if (edit) edit(p["accepted"]);
  });
}

TEST(Middleware, ChallengesUnpaidRequests) {
  Guarded s;
  auto r = s.Handle(Req("GET", "/answer?q=1"));
  // A challenge is a 402 that must not be cached and is sent as UTF-8 JSON.
  EXPECT_EQ(r.status, 402);
  EXPECT_EQ(net::FindHeader(r.headers, "Cache-Control"), "no-store");
  EXPECT_EQ(net::FindHeader(r.headers, "Content-Type"), "application/json; charset=utf-8");
  const Json c = ChallengeOf(r);
  // The url keeps the target's query, and amount is the route's $0.01 in atomic units.
  const Json want = {{"x402Version", 2},
                     {"error", "Payment required"},
                     {"resource",
                      {{"url", "http://127.0.0.1:8410/answer?q=1"},
                       {"description", "ZARN bot answer"},
                       {"mimeType", "application/json"}}},
                     {"accepts",
                      {{{"scheme", "exact"},
                        {"network", "eip155:84532"},
                        {"amount", "10000"},
                        {"asset", kUSDC},
                        {"payTo", kPayee},
                        {"maxTimeoutSeconds", 120},
                        {"extra", {{"name", "USDC"}, {"version", "2"}}}}}}};
  EXPECT_EQ(c, want) << c.dump();
  // A challenge needs neither verify nor the supported list.
  EXPECT_EQ(s.fac->verifyCalls + s.fac->supportedCalls, 0);  // no network for a challenge

  // A hostile Host header does not reach the challenge.
  auto hostile = Req("GET", "/answer");
  // A Host value that is not a plain host is replaced by localhost in the resource url.
  hostile.headers = {{"Host", "evil\"}, \"x\":\"y"}};
  EXPECT_EQ(ChallengeOf(s.Handle(hostile))["resource"]["url"], "http://localhost/answer");
}

TEST(Middleware, RouteMatching) {
  Guarded s({PaidRoute("GET /answer"), PaidRoute("/any/:id/x"), PaidRoute("POST /files/*"),
             PaidRoute("GET /glob*end")});
  struct Case {
    std::string method, target;
    bool priced;
  };
  const Case cases[] = {
      {"GET", "/answer", true},
      {"GET", "/ANSWER", true},
      {"GET", "//answer//", true},
      {"GET", "/answer/?x=1", true},
      {"GET", "/%61nswer", true},
      {"HEAD", "/answer", true},
      {"POST", "/answer", false},
      {"GET", "/answer/more", false},
      {"GET", "/answerx", false},
      {"GET", "/", false},
      {"DELETE", "/any/7/x", true},
      {"GET", "/any/7/8/x", false},
      {"GET", "/any//x", false},
      {"POST", "/files", true},
      {"POST", "/files/a/b", true},
      {"POST", "/filesystem", false},
      {"GET", "/files/a", false},
      {"GET", "/glob/a/b/end", true},
      {"GET", "/globend", true},
      {"GET", "/glob/a/b/en", false},
      {"GET", "/" + std::string(5000, '*'), false},
  };
  for (const auto& c : cases) {
    // Screen classifies a request without calling the facilitator or the handler.
    const auto screened = s.mw->Screen(Req(c.method, c.target));
    EXPECT_EQ(screened.kind != Middleware::Screened::Kind::kPassThrough, c.priced)
        << c.method << " " << c.target;
  }
  // A request matching no route goes to the handler untouched.
  auto r = s.Handle(Req("POST", "/answer"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
}

// accepted must equal the route's requirement as a JSON value. Member order and additional members
// inside extra are allowed. A change of type, value or address case, or a missing or added
// top-level member, gets "No matching payment requirements" before any verify.
TEST(Middleware, MatchesAcceptedExactly) {
  Guarded s;
  const Json req = ChallengeOf(s.Handle(Req("GET", "/answer")))["accepts"][0];
  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    bool matches;
  };
  const Case cases[] = {
      {"as sent", {}, true},
      {"extra holds more", [](Json& a) { a["extra"]["feePayer"] = "0x1"; }, true},
      {"members reordered",
       [](Json& a) {
         // Rebuilds accepted with its members inserted in reverse order, leaving every value
         // unchanged.
         Json b;
         for (auto it = a.items().begin(); it != a.items().end(); ++it) {
         }
         b["extra"] = a["extra"];
         b["payTo"] = a["payTo"];
         b["maxTimeoutSeconds"] = a["maxTimeoutSeconds"];
         b["asset"] = a["asset"];
         b["amount"] = a["amount"];
         b["network"] = a["network"];
         b["scheme"] = a["scheme"];
         a = b;
       },
       true},
      {"timeout as text", [](Json& a) { a["maxTimeoutSeconds"] = "120"; }, false},
      {"timeout rewritten", [](Json& a) { a["maxTimeoutSeconds"] = 300; }, false},
      {"payee lower case",
       [](Json& a) { a["payTo"] = "0x1563915e194d8cfba1943570603f7606a3115508"; }, false},
      {"amount changed", [](Json& a) { a["amount"] = "1"; }, false},
      {"extra lacks version", [](Json& a) { a["extra"].erase("version"); }, false},
      {"no extra", [](Json& a) { a.erase("extra"); }, false},
      {"member of its own", [](Json& a) { a["discount"] = true; }, false},
      {"member missing", [](Json& a) { a.erase("asset"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.fac->verifyCalls = 0;
    auto r = s.Handle(Req("GET", "/answer", PaymentFor(req, c.edit)));
    if (c.matches) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(s.fac->verifyCalls, 1);
      // The facilitator is asked with the server's requirement even when the payer's copy held
      // more in extra.
      EXPECT_EQ(s.fac->lastRequirement, req);  // the server's own requirement is verified
    } else {
      EXPECT_EQ(r.status, 402);
      EXPECT_EQ(ChallengeOf(r)["error"], "No matching payment requirements");
      EXPECT_EQ(s.fac->verifyCalls, 0);
    }
  }
  // Undecodable payments are no payment at all; another version is refused.
  for (const std::string bad : {"", "%%%", "e30=" /* {} */}) {
    auto r = s.Handle(Req("GET", "/answer", bad));
    EXPECT_EQ(ChallengeOf(r)["error"], bad == "e30=" ? "invalid_x402_version" : "Payment required");
  }
}

TEST(Middleware, VerifyHandlerSettle) {
  Guarded s;
  const Json req = ChallengeOf(s.Handle(Req("GET", "/answer")))["accepts"][0];
  const std::string pay = PaymentFor(req);

  // Paid: the handler's answer with the receipt.
  auto r = s.Handle(Req("GET", "/answer", pay));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(net::FindHeader(r.headers, "Cache-Control"), "private");
  auto receipt = DecodeSettlement(*net::FindHeader(r.headers, "PAYMENT-RESPONSE"));
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->transaction, kTx);
  ASSERT_EQ(s.receipts.size(), 1u);
  EXPECT_EQ(s.paidAmounts[0], "10000");
  // The first paid request synchronises with the facilitator.
  EXPECT_EQ(s.fac->supportedCalls, 1);  // synchronised on first use

  struct Case {
    std::string name;
    FacilitatorResult<VerifyResponse> verify;
    std::vector<FacilitatorResult<Settlement>> settles;
    int status;
    std::string error;   // the challenge's or the JSON body's error
    std::string reason;  // PAYMENT-RESPONSE errorReason after a failed settlement
    int settleCalls;
  };
  Settlement refused;
  refused.errorReason = "invalid_exact_evm_insufficient_balance";
  refused.network = "eip155:84532";
  Settlement pending;
  pending.errorReason = "settlement_pending";
  Settlement done;
  done.success = true;
  done.transaction = kTx;
  const auto unreachable = tl::unexpected<FacilitatorError>(
      FacilitatorError{FacilitatorError::Kind::kUnreachable, "Post \"f/verify\": refused"});
  const auto garbled = tl::unexpected<FacilitatorError>(
      FacilitatorError{FacilitatorError::Kind::kBadAnswer, "facilitator response error: verify"});
  // An invalid verdict or an unreachable verify gives a 402 with that text as the challenge's
  // error; a garbled verify gives a 502. A settle failure gives a 402 with a failed receipt. A
  // transport failure there reads "unexpected_settle_error". A pending settlement is tried once
  // more: pending then done is paid, but pending twice is not.
  const std::vector<Case> cases = {
      {"invalid",
       VerifyResponse{false, "invalid_exact_evm_signature", "", ""},
       {},
       402,
       "invalid_exact_evm_signature",
       "",
       0},
      {"verify unreachable", unreachable, {}, 402, "Post \"f/verify\": refused", "", 0},
      {"verify garbled", garbled, {}, 502, "facilitator response error: verify", "", 0},
      {"settle refused",
       VerifyResponse{true, "", "", "0xp"},
       {refused},
       402,
       "",
       "invalid_exact_evm_insufficient_balance",
       1},
      {"settle unreachable",
       VerifyResponse{true, "", "", "0xp"},
       {unreachable},
       402,
       "",
       "unexpected_settle_error",
       1},
      {"settle pending, then done",
       VerifyResponse{true, "", "", "0xp"},
       {pending, done},
       200,
       "",
       "",
       2},
      {"settle pending twice",
       VerifyResponse{true, "", "", "0xp"},
       {pending, pending},
       402,
       "",
       "settlement_pending",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.fac->verify = c.verify;
    s.fac->settles = c.settles;
    s.fac->settleCalls = 0;
    const std::size_t before = s.receipts.size();
    auto got = s.Handle(Req("GET", "/answer", PaymentFor(req)));
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(s.fac->settleCalls, c.settleCalls);
    if (!c.error.empty()) {
      const Json challenge = ChallengeOf(got);
      // The 502 carries no challenge, so its error is read from the JSON body instead.
      const std::string error = challenge.is_object()
                                    ? challenge["error"].get<std::string>()
                                    : Json::parse(got.body)["error"].get<std::string>();
      EXPECT_EQ(error, c.error);
    }
    if (!c.reason.empty()) {
      auto failed = DecodeSettlement(*net::FindHeader(got.headers, "PAYMENT-RESPONSE"));
      ASSERT_TRUE(failed);
      EXPECT_FALSE(failed->success);
      EXPECT_EQ(failed->errorReason, c.reason);
      // The failed receipt names the network even when the fake's pending Settlement had none.
      EXPECT_EQ(failed->network, "eip155:84532");
      // After a failed settlement, the handler has run but its answer is replaced by an empty
      // object.
      EXPECT_EQ(got.body, "{}");  // the handler's answer is withheld
      EXPECT_FALSE(net::FindHeader(got.headers, "PAYMENT-REQUIRED"));
      EXPECT_EQ(net::FindHeader(got.headers, "Cache-Control"), "no-store");
    }
    EXPECT_EQ(s.receipts.size(), before + (c.status == 200 ? 1 : 0));
  }
}

// HEAD gets the challenge even with a valid payment attached.
TEST(Middleware, HeadLearnsThePriceAndIsNeverCharged) {
  Guarded s;
  const Json req = ChallengeOf(s.Handle(Req("GET", "/answer")))["accepts"][0];
  auto r = s.Handle(Req("HEAD", "/answer", PaymentFor(req)));
  EXPECT_EQ(r.status, 402);
  EXPECT_EQ(ChallengeOf(r)["accepts"][0], req);
  EXPECT_EQ(s.fac->verifyCalls + s.fac->settleCalls, 0);
  EXPECT_TRUE(s.receipts.empty());
}

TEST(Middleware, FailingHandlersAreNotCharged) {
  Guarded s;
  const Json req = ChallengeOf(s.Handle(Req("GET", "/answer")))["accepts"][0];
  Context ctx;
  // Handler statuses 400, 404 and 500 pass through unchanged, with nothing settled and no receipt.
  for (const int status : {400, 404, 500}) {
    auto r =
        s.mw->Handle(ctx, Req("GET", "/answer", PaymentFor(req)), [&](const net::ServerRequest&) {
          return net::ServerResponse{status, {{"Cache-Control", "max-age=5"}}, "nope"};
        });
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, "nope");
    EXPECT_FALSE(net::FindHeader(r.headers, "PAYMENT-RESPONSE"));
  }
  auto thrown = s.mw->Handle(
      ctx, Req("GET", "/answer", PaymentFor(req)),
      [](const net::ServerRequest&) -> net::ServerResponse { throw std::runtime_error("boom"); });
  // A handler that throws gives a 500, and no settle follows.
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(s.fac->settleCalls, 0);
  // A handler's own Cache-Control is kept and marked private.
  auto cached =
      s.mw->Handle(ctx, Req("GET", "/answer", PaymentFor(req)), [](const net::ServerRequest&) {
        return net::ServerResponse{200, {{"cache-control", "max-age=5"}}, "x"};
      });
  // The handler's lower-case cache-control is kept, and ", private" is appended to it.
  EXPECT_EQ(net::FindHeader(cached.headers, "Cache-Control"), "max-age=5, private");
}

TEST(Middleware, SynchronisesWithTheFacilitator) {
  Guarded s;
  Context ctx;
  // Neither entry matches: one is version 1 on the right network, the other version 2 on another
  // network.
  s.fac->supported =
      std::vector<SupportedKind>{{1, "exact", "eip155:84532"}, {2, "exact", "eip155:8453"}};
  auto st = s.mw->Sync(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "facilitator does not support exact on eip155:84532 (x402 version 2)");

  s.fac->supported = tl::unexpected<FacilitatorError>(
      FacilitatorError{FacilitatorError::Kind::kUnreachable, "down"});
  const Json req = ChallengeOf(s.Handle(Req("GET", "/answer")))["accepts"][0];
  // With the supported list unreachable, a paid request is a 500 and is never verified.
  auto r = s.Handle(Req("GET", "/answer", PaymentFor(req)));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(s.fac->verifyCalls, 0);

  s.fac->supported = std::vector<SupportedKind>{{2, "exact", "eip155:84532"}};
  EXPECT_EQ(s.Handle(Req("GET", "/answer", PaymentFor(req))).status, 200);
  EXPECT_TRUE(s.mw->Sync(ctx));
  // The three calls are the failed Sync, the paid request that failed, and the paid request that
  // synchronised; the last Sync is answered from the stored result.
  EXPECT_EQ(s.fac->supportedCalls, 3);  // no further call once synchronised
}

TEST(Middleware, RefusesBadConfiguration) {
  auto make = [](Route r) {
    MiddlewareOptions o;
    o.facilitator = std::make_shared<FakeFacilitator>();
    return Middleware::Create({std::move(r)}, o);
  };
  struct Case {
    std::string name;
    std::function<void(Route&)> edit;
    std::string error;
  };
  // A route key needs an upper-case method, a leading slash and no spaces. The price must be a
  // dollar amount and payTo an address, and the scheme must be exact. Without an asset, the
  // network needs a default one.
  const Case cases[] = {
      {"no slash", [](Route& r) { r.key = "GET answer"; }, "bad route GET answer"},
      {"space in path", [](Route& r) { r.key = "GET /a b"; }, "bad route GET /a b"},
      {"lower-case method", [](Route& r) { r.key = "get /a"; }, "bad route get /a"},
      {"bad price", [](Route& r) { r.accepts[0].price = "0.01 EUR"; }, "bad price 0.01 EUR"},
      {"bad payee", [](Route& r) { r.accepts[0].payTo = "me"; }, "payTo is not an address: me"},
      {"other scheme", [](Route& r) { r.accepts[0].scheme = "upto"; }, "unsupported scheme upto"},
      {"no default asset", [](Route& r) { r.accepts[0].network = "eip155:1"; },
       "no default asset for eip155:1"},
      {"nothing accepted", [](Route& r) { r.accepts.clear(); },
       "route GET /answer accepts no payment"},
  };
  for (const auto& c : cases) {
    Route r = PaidRoute();
    c.edit(r);
    auto m = make(r);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().text, c.error);
  }
  // Prices are cut, not rounded; an atomic amount of a given asset is taken as it is.
  Route r = PaidRoute("GET /a", "$0.0000019");
  PaymentOption atomic = r.accepts[0];
  atomic.price.clear();
  atomic.amount = "42";
  atomic.asset = "0x0000000000000000000000000000000000000001";
  atomic.extra = {{"name", "Token"}, {"version", "1"}};
  r.accepts.push_back(atomic);
  Guarded s({r});
  const Json c = ChallengeOf(s.Handle(Req("GET", "/a")));
  EXPECT_EQ(c["accepts"][0]["amount"], "1");
  EXPECT_EQ(c["accepts"][1]["amount"], "42");
  EXPECT_EQ(c["accepts"][1]["extra"]["name"], "Token");
}

// The whole loop in one process: our paying client against our middleware on our server.
TEST(Middleware, OurClientPaysOurServer) {
  auto fac = std::make_shared<FakeFacilitator>();
  MiddlewareOptions o;
  o.facilitator = fac;
  auto mw = *Middleware::Create({PaidRoute()}, o);
  auto listening = net::Server::Listen("127.0.0.1:0");
  ASSERT_TRUE(listening);
  std::unique_ptr<net::Server> server = std::move(*listening);
  Context serveCtx;
  std::thread t([&] { (void)server->Serve(serveCtx, Host(*server, mw, Ok)); });

  auto client = std::make_shared<Client>();
  client->Register("eip155:84532",
                   std::make_shared<ExactEvm>(*eth::KeyFromHex(std::string(64, '1'))));
  // onResponse receives the final answer together with the decoded settlement.
  std::optional<PaidResponse> seen;
  client->hooks().onResponse = [&](const PaidResponse& r) { seen = r; };
  PayingTransport paying(std::make_shared<net::CurlTransport>(), client);
  net::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/answer";
  req.timeout = 10s;
  Context ctx;
  auto r = paying.Do(ctx, req);
  // The server is stopped and joined before any assertion, so a failed ASSERT cannot leave the
  // thread running.
  serveCtx.cancel();
  t.join();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"ok":true})");
  ASSERT_TRUE(seen && seen->settlement);
  EXPECT_EQ(seen->settlement->transaction, kTx);
  // What reached the facilitator: our signed authorisation for the route's requirement.
  const Json auth = fac->lastPayload["payload"]["authorization"];
  EXPECT_EQ(auth["from"], "0x19E7E376E7C213B7E7e7e46cc70A5dD086DAff2A");
  EXPECT_EQ(auth["to"], kPayee);
  EXPECT_EQ(auth["value"], "10000");
  // The payer's accepted reached the facilitator equal to the route's requirement.
  EXPECT_EQ(fac->lastPayload["accepted"], fac->lastRequirement);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The same signature in its high-S form: s replaced by n - s and v flipped.
std::string HighS(const std::string& sig) {
  const eth::U256 n("0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141");
  auto raw = *base::HexDecode(sig.substr(2));
  // Bytes 32 to 63 of the 65-byte signature are s, big-endian.
  const eth::U256 s = *eth::FromBigEndian(std::span<const std::uint8_t>(raw.data() + 32, 32));
  const eth::Word high = eth::ToWord(n - s);
  std::copy(high.begin(), high.end(), raw.begin() + 32);
  // Byte 64 is v, switched between 27 and 28.
  raw[64] = raw[64] == 27 ? 28 : 27;
  return "0x" + base::HexEncode(raw);
}

// Every local check refuses on its own, with its reason, and nothing reaches the facilitator.
TEST(Middleware, ChecksPaymentsBeforeTheFacilitator) {
  Guarded s;
  const Json req = ChallengeOf(s.Handle(Req("GET", "/answer")))["accepts"][0];
  // A second key's address, used as a wrong payee or payer.
  const std::string other = eth::KeyFromHex(std::string(64, '3'))->Address();
  ASSERT_NE(other, kPayee);
  using Edit = std::function<void(Signing&)>;
  using After = std::function<void(Json&)>;
  // sign alters a field before signing, change alters it afterwards, signature rewrites the
  // signature text, and erase drops a member of payload.
  auto sign = [](const char* key, Json value) -> Edit {
    return [=](Signing& g) { g.authorization[key] = value; };
  };
  auto change = [](const char* key, Json value) -> After {
    return [=](Json& p) { p["payload"]["authorization"][key] = value; };
  };
  auto signature = [](std::function<std::string(const std::string&)> f) -> After {
    return [=](Json& p) { p["payload"]["signature"] = f(p["payload"]["signature"]); };
  };
  auto erase = [](const char* key) -> After { return [=](Json& p) { p["payload"].erase(key); }; };
  struct Case {
    std::string name;
    Edit edit;               // what the payer signs
    After after;             // the payment once signed
    std::string_view error;  // empty: put to the facilitator
  };
  // Local rules shown by the cases: payTo is compared without case here, and value must equal the
  // amount. validAfter may be up to 5 seconds ahead (kNow + 5 passes, kNow + 6 fails). validBefore
  // must be after kNow. Any change to the signed domain or fields is kBadSignature.
  const Case cases[] = {
      {"as a payer signs it", {}, {}, ""},
      {"payee in lower case", sign("to", Lower(kPayee)), {}, ""},
      {"another payee", sign("to", other), {}, kRecipientMismatch},
      {"one unit less", sign("value", "9999"), {}, kValueMismatch},
      {"one unit more", sign("value", "10001"), {}, kValueMismatch},
      {"valid from the slack ahead", sign("validAfter", std::to_string(kNow + 5)), {}, ""},
      {"valid only later", sign("validAfter", std::to_string(kNow + 6)), {}, kNotYetValid},
      {"valid one second more", sign("validBefore", std::to_string(kNow + 1)), {}, ""},
      {"expiring now", sign("validBefore", std::to_string(kNow)), {}, kExpired},
      {"expired long ago", sign("validBefore", "1"), {}, kExpired},
      {"signed by another key",
       [](Signing& g) { g.key = std::string(64, '3'); },
       {},
       kBadSignature},
      {"signed for another token",
       [](Signing& g) { g.domain.verifyingContract[19] ^= 1; },
       {},
       kBadSignature},
      {"signed on another chain",
       [](Signing& g) { g.domain.chainId = eth::WordFromU64(8453); },
       {},
       kBadSignature},
      {"signed under another token name",
       [](Signing& g) { g.domain.name = "USD Coin"; },
       {},
       kBadSignature},
      {"nonce changed after signing", {}, change("nonce", FreshNonce()), kBadSignature},
      {"window widened after signing",
       {},
       change("validBefore", std::to_string(kNow + 3600)),
       kBadSignature},
      {"payer changed after signing", {}, change("from", other), kBadSignature},
      {"v as 0 or 1",
       {},
       signature([](const std::string& sig) {
         // The first 130 characters are 0x and the 64 bytes of r and s, and the rest is v. 1b
         // becomes 00 and any other v becomes 01, and that form is accepted.
         return sig.substr(0, 130) + (sig.substr(130) == "1b" ? "00" : "01");
       }),
       ""},
      {"high S", {}, signature(HighS), kBadSignature},
      {"a byte short",
       {},
       signature([](const std::string& sig) { return sig.substr(0, 130); }),
       kBadSignature},
      {"garbage",
       {},
       signature([](const std::string&) { return "0x" + std::string(130, 'f'); }),
       kBadSignature},
      {"no signature", {}, erase("signature"), kInvalidPayload},
      {"no authorisation", {}, erase("authorization"), kInvalidPayload},
      {"value as a number", {}, change("value", 10000), kInvalidPayload},
      {"nonce too short", {}, change("nonce", "0x1234"), kInvalidPayload},
      {"payer not an address", {}, change("from", "me"), kInvalidPayload},
      {"negative value", {}, change("value", "-10000"), kInvalidPayload},
  };
  // A case with no error must reach verify exactly once; any other must be refused before the
  // facilitator is called.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.fac->verifyCalls = 0;
    s.fac->settleCalls = 0;
    auto r = s.Handle(Req("GET", "/answer", Signed(req, c.edit, c.after)));
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(s.fac->verifyCalls, 1);
    } else {
      EXPECT_EQ(r.status, 402);
      EXPECT_EQ(ChallengeOf(r)["error"], std::string(c.error));
      EXPECT_EQ(s.fac->verifyCalls + s.fac->settleCalls, 0);
    }
  }
}

// An authorisation is put to the facilitator once: again after its verdict it is refused here,
// and it is let go only when no verdict came or nothing was sold.
TEST(Middleware, AnAuthorisationIsTakenOnOnce) {
  Guarded s;
  const Json req = ChallengeOf(s.Handle(Req("GET", "/answer")))["accepts"][0];
  // A used authorisation gets a 402 with kNonceUsed, and the facilitator call counts do not
  // change.
  auto expectUsed = [&](const std::string& pay) {
    const int calls = s.fac->verifyCalls + s.fac->settleCalls;
    auto r = s.Handle(Req("GET", "/answer", pay));
    EXPECT_EQ(r.status, 402);
    EXPECT_EQ(ChallengeOf(r)["error"], std::string(kNonceUsed));
    EXPECT_EQ(s.fac->verifyCalls + s.fac->settleCalls, calls);
  };

  const Json paid = SignedJSON(req);
  const std::string pay = EncodeHeader(paid);
  EXPECT_EQ(s.Handle(Req("GET", "/answer", pay)).status, 200);
  expectUsed(pay);
  // Also with the rest of the payment changed around the same signed authorisation.
  Json dressed = paid;
  // Changing only resource leaves the same signed authorisation, so it is still refused as used.
  dressed["resource"] = {{"url", "http://elsewhere/"}};
  expectUsed(EncodeHeader(dressed));

  // The nonce is one-time per payer: another payer's authorisation with it is new.
  const std::string nonce = paid["payload"]["authorization"]["nonce"];
  // The same nonce from another payer's key and address is accepted, so used nonces are kept per
  // payer.
  EXPECT_EQ(s.Handle(Req("GET", "/answer",
                         Signed(req,
                                [&](Signing& g) {
                                  g.key = std::string(64, '4');
                                  g.authorization["from"] = eth::KeyFromHex(g.key)->Address();
                                  g.authorization["nonce"] = nonce;
                                })))
                .status,
            200);

  struct Case {
    std::string name;
    FacilitatorResult<VerifyResponse> verify;
    std::vector<FacilitatorResult<Settlement>> settles;
    int handlerStatus;
    int status;
    bool again;  // the same payment is taken on again
  };
  Settlement refused;
  refused.errorReason = "invalid_exact_evm_insufficient_balance";
  const VerifyResponse valid{true, "", "", "0xp"};
  const auto unreachable = tl::unexpected<FacilitatorError>(
      FacilitatorError{FacilitatorError::Kind::kUnreachable, "refused"});
  const auto garbled = tl::unexpected<FacilitatorError>(
      FacilitatorError{FacilitatorError::Kind::kBadAnswer, "facilitator response error: verify"});
  // After a verdict (invalid, or verified and then settled or failed to settle) the authorisation
  // stays used. With no verdict (verify unreachable or garbled) or a handler failure, it is let go
  // and the same payment succeeds later.
  const Case cases[] = {
      {"judged invalid",
       VerifyResponse{false, "invalid_exact_evm_insufficient_balance", "", ""},
       {},
       200,
       402,
       false},
      {"settlement refused", valid, {refused}, 200, 402, false},
      {"settlement unreachable", valid, {unreachable}, 200, 402, false},
      {"verify unreachable", unreachable, {}, 200, 402, true},
      {"verify garbled", garbled, {}, 200, 502, true},
      {"handler failed", valid, {}, 503, 503, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.fac->verify = c.verify;
    s.fac->settles = c.settles;
    const std::string p = PaymentFor(req);
    Context ctx;
    auto r = s.mw->Handle(ctx, Req("GET", "/answer", p), [&](const net::ServerRequest& q) {
      return c.handlerStatus == 200 ? Ok(q) : net::ServerResponse{c.handlerStatus, {}, "down"};
    });
    EXPECT_EQ(r.status, c.status);
    // The facilitator is reset to succeed, so the retry's outcome depends only on whether the
    // nonce was kept.
    s.fac->verify = valid;
    s.fac->settles.clear();
    if (c.again) {
      EXPECT_EQ(s.Handle(Req("GET", "/answer", p)).status, 200);
    } else {
      expectUsed(p);
    }
  }
  // A facilitator that cannot be synchronised gives no verdict either.
  Guarded fresh;
  // If synchronisation fails, the payment is a 500 and its nonce is not kept, so the same p is
  // paid once the list is available.
  fresh.fac->supported = tl::unexpected<FacilitatorError>(
      FacilitatorError{FacilitatorError::Kind::kUnreachable, "down"});
  const std::string p = PaymentFor(req);
  EXPECT_EQ(fresh.Handle(Req("GET", "/answer", p)).status, 500);
  fresh.fac->supported = std::vector<SupportedKind>{{2, "exact", "eip155:84532"}};
  EXPECT_EQ(fresh.Handle(Req("GET", "/answer", p)).status, 200);
}

// A facilitator that takes its time and counts its calls from any thread; started tells when
// the first verify began.
class SlowFacilitator : public Facilitator {
 public:
  explicit SlowFacilitator(std::chrono::milliseconds delay) : delay_(delay) {}
  // Atomics, because Verify and Settle run on the server's worker threads while the test thread
  // reads them.
  std::atomic<int> verifies{0}, settles{0};
  std::atomic<bool> started{false};

  FacilitatorResult<VerifyResponse> Verify(const Context&, const Json&, const Json&) override {
    ++verifies;
    // Set before sleeping, so a waiting test knows a verify is in progress.
    started = true;
    std::this_thread::sleep_for(delay_);
    return VerifyResponse{true, "", "", "0xpayer"};
  }
  FacilitatorResult<Settlement> Settle(const Context&, const Json&, const Json&) override {
    ++settles;
    Settlement s;
    s.success = true;
    s.transaction = kTx;
    s.network = "eip155:84532";
    return s;
  }
  FacilitatorResult<std::vector<SupportedKind>> Supported(const Context&) override {
    return std::vector<SupportedKind>{{2, "exact", "eip155:84532"}};
  }

 private:
  std::chrono::milliseconds delay_;
};

// Our middleware on our server, for requests over the network.
struct Hosted {
  std::shared_ptr<SlowFacilitator> fac;
  std::shared_ptr<Middleware> mw;
  std::unique_ptr<net::Server> server;
  Context serving;
  std::thread thread;
  Json requirement;

  // Sync runs before serving so that no request has to wait for it; the requirement comes from a
  // challenge handled directly.
  Hosted(std::chrono::milliseconds delay, net::ServerOptions so = {})
      : fac(std::make_shared<SlowFacilitator>(delay)) {
    MiddlewareOptions o;
    o.facilitator = fac;
    o.now = [] { return kNow; };
    mw = *Middleware::Create({PaidRoute()}, o);
    Context ctx;
    EXPECT_TRUE(mw->Sync(ctx));
    requirement = ChallengeOf(mw->Handle(ctx, Req("GET", "/answer"), Ok))["accepts"][0];
    server = std::move(*net::Server::Listen("127.0.0.1:0", so));
    // Serve runs until serving is cancelled, which the destructor does before joining.
    thread = std::thread([this] { (void)server->Serve(serving, Host(*server, mw, Ok)); });
  }
  ~Hosted() {
    serving.cancel();
    thread.join();
  }
  // Each call builds its own transport, so concurrent callers share none. A failed request yields
  // an empty Response after recording the failure.
  net::Response Get(const std::string& payment) const {
    net::CurlTransport http;
    net::Request r;
    r.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/answer";
    r.headers = {{"PAYMENT-SIGNATURE", payment}};
    r.timeout = 10s;
    auto got = http.Do(Context(), r);
    EXPECT_TRUE(got) << got.error().text;
    return got ? *got : net::Response{};
  }
};

// The error of the challenge in the answer, or "" when there is no challenge or no error.
std::string ErrorOf(const net::Response& r) {
  const auto h = net::FindHeader(r.headers, "PAYMENT-REQUIRED");
  if (!h) return "";
  auto j = DecodeHeader(*h);
  return j && j->contains("error") ? (*j)["error"].get<std::string>() : "";
}

// Four threads send one payment while the first verify takes 300 ms. Only one is verified, settled
// and paid; the others get kNonceUsed, so the nonce is taken before verify returns.
TEST(Middleware, TheSamePaymentAtOnceIsSettledOnce) {
  Hosted h(300ms);
  const std::string pay = PaymentFor(h.requirement);
  std::vector<net::Response> got(4);
  std::vector<std::thread> payers;
  for (auto& r : got) payers.emplace_back([&] { r = h.Get(pay); });
  for (auto& t : payers) t.join();
  int paid = 0;
  for (const auto& r : got) {
    if (r.status == 200) {
      ++paid;
      EXPECT_TRUE(net::FindHeader(r.headers, "PAYMENT-RESPONSE"));
    } else {
      EXPECT_EQ(r.status, 402);
      EXPECT_EQ(ErrorOf(r), std::string(kNonceUsed));
    }
  }
  EXPECT_EQ(paid, 1);
  EXPECT_EQ(h.fac->verifies, 1);
  EXPECT_EQ(h.fac->settles, 1);
}

// A client waits for the facilitator with a few payments at most: one more is a 429 with
// Retry-After, not taken on, so that it may come again as it is.
TEST(Middleware, AClientHasItsShareOfTheFacilitator) {
  net::ServerOptions so;
  so.maxJobsPerClient = 1;
  so.exemptLoopback = false;
  Hosted h(500ms, so);
  const std::string first = PaymentFor(h.requirement);
  const std::string second = PaymentFor(h.requirement);
  net::Response firstGot;
  std::thread t([&] { firstGot = h.Get(first); });
  while (!h.fac->started) std::this_thread::sleep_for(5ms);
  const net::Response over = h.Get(second);
  t.join();
  EXPECT_EQ(firstGot.status, 200);
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(net::FindHeader(over.headers, "Retry-After"), "1");
  // The refused second payment was never verified, so its nonce is still free.
  EXPECT_EQ(h.fac->verifies, 1);
  // The worker gives the share back just after it hands the first answer over: the client may
  // read that answer a moment before.
  int status = 0;
  // Up to 200 tries 10 ms apart, about 2 seconds in all, until the share is returned.
  for (int i = 0; i < 200; ++i) {
    status = h.Get(second).status;
    if (status != 429) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, 200);

  // Loopback clients are exempt unless told otherwise.
  Hosted exempt(500ms, [] {
    net::ServerOptions o;
    o.maxJobsPerClient = 1;
    return o;
  }());
  std::vector<net::Response> both(2);
  std::thread a([&] { both[0] = exempt.Get(PaymentFor(exempt.requirement)); });
  std::thread b([&] { both[1] = exempt.Get(PaymentFor(exempt.requirement)); });
  a.join();
  b.join();
  EXPECT_EQ(both[0].status, 200);
  EXPECT_EQ(both[1].status, 200);
}

}  // namespace
}  // namespace zarn::x402
