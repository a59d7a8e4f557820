/*
 * Drives PayingTransport over a scripted lower transport to check the x402 flow. On a 402 carrying
 * a challenge, the client signs a payment with the ExactEvm scheme registered for the challenge's
 * network. The same request is then resent once with a PAYMENT-SIGNATURE header, and the
 * onResponse hook reports the outcome and any decoded settlement. The tests also cover answers
 * that need no payment, refusals before paying, transport failures, receipts that fail to decode
 * and hook vetoes.
 */
#include "x402/paying.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>

#include "base/hex.hpp"

namespace zarn::x402 {
namespace {

using namespace std::chrono_literals;

constexpr char kUSDC[] = "0x036CbD53842c5426634e7929541eC2318f3dCF7e";
constexpr char kPayee[] = "0x1563915e194D8CfBA1943570603F7606A3115508";

// Answers from a script and keeps every request it was given.
class Scripted : public net::Transport {
 public:
  // Consumed front first, one per request; each test queues exactly the answers it expects to be
  // asked for.
  std::deque<Result<net::Response>> answers;
  std::vector<net::Request> seen;
  // One entry per request, so a test can compare the deadline seen by the first request with the
  // one seen by the paid retry.
  std::vector<std::optional<Context::Clock::time_point>> deadlines;

  Result<net::Response> Do(const Context& ctx, const net::Request& req) override {
    seen.push_back(req);
    deadlines.push_back(ctx.deadline());
    // An extra request the script did not plan for shows up as this failure, not as a silent
    // success.
    if (answers.empty()) return Fail("no more answers");
    auto a = std::move(answers.front());
    answers.pop_front();
    return a;
  }
};

// The amount can be overridden to probe the client's per-payment cap: 10000 passes it and 1000001
// is refused.
Json ChallengeJSON(std::string amount = "10000") {
  return {{"x402Version", 2},
          {"error", "Payment required"},
          {"resource", {{"url", "http://shop/item"}, {"description", ""}, {"mimeType", ""}}},
          {"accepts",
           {{{"scheme", "exact"},
             {"network", "eip155:84532"},
             {"amount", amount},
             {"asset", kUSDC},
             {"payTo", kPayee},
             {"maxTimeoutSeconds", 300},
             {"extra", {{"name", "USDC"}, {"version", "2"}}}}}}};
}

net::Response Answer402(const Json& challenge) {
  net::Response r;
  r.status = 402;
  // Lower-case here and upper-case in the failure cases' badHeader; both are found, so the
  // challenge header is looked up without regard to case.
  r.headers = {{"payment-required", EncodeHeader(challenge)}};
  r.body = "{}";
  return r;
}

// Without a settlement no Payment-Response header is set, which models a paid answer that carries
// no receipt.
net::Response Paid(std::optional<Json> settlement, int status = 200) {
  net::Response r;
  r.status = status;
  r.body = R"({"ok":true})";
  if (settlement) r.headers = {{"Payment-Response", EncodeHeader(*settlement)}};
  return r;
}

// "0x" followed by 64 hex digits, the hash shape a successful settlement must carry.
const std::string kTx = "0x" + std::string(64, 'b');

struct Fixture {
  std::shared_ptr<Scripted> lower = std::make_shared<Scripted>();
  std::shared_ptr<Client> client = std::make_shared<Client>();
  std::vector<PaidResponse> responses;
  PayingTransport paying{lower, client};

  Fixture() {
    // Registered only for eip155:84532, so a challenge that asks for any other network finds no
    // supported scheme.
    client->Register("eip155:84532",
                     std::make_shared<ExactEvm>(*eth::KeyFromHex(std::string(64, '1'))));
    // Records one PaidResponse per attempted payment, so an empty list shows that the flow stopped
    // before signing or sending.
    client->hooks().onResponse = [this](const PaidResponse& r) { responses.push_back(r); };
  }
  net::Request Get() {
    net::Request r;
    r.url = "http://shop/item";
    r.headers = {{"Accept", "application/json"}};
    r.timeout = 5s;
    r.followRedirects = true;  // the paying layer never follows them
    return r;
  }
};

TEST(Paying, PaysOnceWithTheSignatureHeader) {
  Fixture f;
  f.lower->answers.push_back(Answer402(ChallengeJSON()));
  f.lower->answers.push_back(Paid(Json{
      {"success", true}, {"transaction", kTx}, {"network", "eip155:84532"}, {"payer", "0xp"}}));
  Context ctx;
  auto r = f.paying.Do(ctx, f.Get());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  ASSERT_EQ(f.lower->seen.size(), 2u);
  const auto& first = f.lower->seen[0];
  const auto& second = f.lower->seen[1];
  // Both requests go out with redirects off, although Get asked for them.
  EXPECT_FALSE(first.followRedirects);
  EXPECT_FALSE(second.followRedirects);
  EXPECT_FALSE(net::FindHeader(first.headers, "PAYMENT-SIGNATURE"));
  // The same request again, with the payment.
  EXPECT_EQ(second.url, first.url);
  EXPECT_EQ(second.method, first.method);
  EXPECT_EQ(net::FindHeader(second.headers, "Accept"), "application/json");
  const auto sig = net::FindHeader(second.headers, "PAYMENT-SIGNATURE");
  ASSERT_TRUE(sig);
  auto payload = DecodeHeader(*sig);
  ASSERT_TRUE(payload);
  // The payload echoes the chosen requirement exactly and signs for its amount.
  EXPECT_EQ((*payload)["accepted"], ChallengeJSON()["accepts"][0]);
  EXPECT_EQ((*payload)["payload"]["authorization"]["value"], "10000");
  // One deadline over both requests.
  ASSERT_TRUE(f.lower->deadlines[0] && f.lower->deadlines[1]);
  // The caller's Context sets no deadline, yet both requests see the same one, so the paying layer
  // fixes it once from the 5s timeout and the retry gets at most what remains of it.
  EXPECT_EQ(*f.lower->deadlines[0], *f.lower->deadlines[1]);
  EXPECT_LE(second.timeout, 5s);

  ASSERT_EQ(f.responses.size(), 1u);
  ASSERT_TRUE(f.responses[0].settlement);
  EXPECT_EQ(f.responses[0].settlement->transaction, kTx);
  EXPECT_EQ(f.responses[0].status, 200);
}

TEST(Paying, AnswersThatNeedNoPayment) {
  // The Location header on a 301 must not be followed, and no status other than 402 triggers
  // payment, so exactly one request is sent.
  for (const int status : {200, 301, 404, 500}) {
    Fixture f;
    net::Response r;
    r.status = status;
    r.headers = {{"Location", "http://elsewhere/"}};
    f.lower->answers.push_back(r);
    Context ctx;
    auto got = f.paying.Do(ctx, f.Get());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, status);
    EXPECT_EQ(f.lower->seen.size(), 1u);
    EXPECT_TRUE(f.responses.empty());
  }
}

TEST(Paying, FailuresAndRefusals) {
  // Each case gives the scripted answers, the error substring to expect (or a status when a
  // response comes back), how many requests reached the lower transport and whether a settlement
  // is reported.
  struct Case {
    std::string name;
    std::vector<Result<net::Response>> answers;
    std::string error;     // empty: a response is returned
    int status = 0;        // of that response
    std::size_t sent = 0;  // requests that reached the lower transport
    bool settled = false;
  };
  net::Response noChallenge;
  noChallenge.status = 402;
  noChallenge.body = "<html>pay me</html>";
  net::Response badHeader = noChallenge;
  badHeader.headers = {{"PAYMENT-REQUIRED", "%%%"}};
  Json otherNet = ChallengeJSON();
  otherNet["accepts"][0]["network"] = "eip155:1";
  // A sent count of 1 means the flow stopped at the challenge. A count of 2 means a payment was
  // sent: a second 402 or a failed settlement is still returned as a response, not as an error.
  const std::vector<Case> cases = {
      {"no challenge", {noChallenge}, "payment requirements: no x402 challenge", 0, 1},
      {"undecodable challenge", {badHeader}, "payment requirements: not base64", 0, 1},
      {"unsupported network", {Answer402(otherNet)}, "no supported payment schemes", 0, 1},
      {"over the cap", {Answer402(ChallengeJSON("1000001"))}, "maxAmountPerPayment", 0, 1},
      {"transport failure first",
       {Result<net::Response>(Fail("Get \"u\": refused"))},
       "Get \"u\": refused",
       0,
       1},
      {"transport failure after paying",
       {Answer402(ChallengeJSON()), Result<net::Response>(Fail("Get \"u\": reset"))},
       "Get \"u\": reset",
       0,
       2},
      {"402 again after paying",
       {Answer402(ChallengeJSON()), Answer402(ChallengeJSON())},
       "",
       402,
       2},
      {"settlement failed",
       {Answer402(ChallengeJSON()), Paid(Json{{"success", false},
                                              {"errorReason", "insufficient_funds"},
                                              {"transaction", ""},
                                              {"network", "eip155:84532"}},
                                         402)},
       "",
       402,
       2},
      {"paid without receipt", {Answer402(ChallengeJSON()), Paid(std::nullopt)}, "", 200, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const auto& a : c.answers) f.lower->answers.push_back(a);
    Context ctx;
    auto got = f.paying.Do(ctx, f.Get());
    EXPECT_EQ(f.lower->seen.size(), c.sent);
    // Every error case must leave the response hook uncalled, including a transport failure after
    // the signed request went out.
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().text.find(c.error), std::string::npos) << got.error().text;
      EXPECT_TRUE(f.responses.empty());
      continue;
    }
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->status, c.status);
    ASSERT_EQ(f.responses.size(), 1u);
    EXPECT_EQ(f.responses[0].status, c.status);
    // Only the failed settlement carries a receipt, and its success flag is false with the
    // facilitator's reason kept; the other response cases have none.
    if (c.name == "settlement failed") {
      ASSERT_TRUE(f.responses[0].settlement);
      EXPECT_FALSE(f.responses[0].settlement->success);
      EXPECT_EQ(f.responses[0].settlement->errorReason, "insufficient_funds");
    } else {
      EXPECT_FALSE(f.responses[0].settlement);
    }
  }
}

// A receipt whose transaction is not a 64-digit hash is dropped: the response still comes back,
// but the hook gets no settlement and a settlementError naming the bad settlement.
TEST(Paying, ReceiptsThatLie) {
  Fixture f;
  f.lower->answers.push_back(Answer402(ChallengeJSON()));
  f.lower->answers.push_back(
      Paid(Json{{"success", true}, {"transaction", "0xnot-a-hash"}, {"network", "eip155:84532"}}));
  Context ctx;
  auto got = f.paying.Do(ctx, f.Get());
  ASSERT_TRUE(got);
  ASSERT_EQ(f.responses.size(), 1u);
  EXPECT_FALSE(f.responses[0].settlement);
  EXPECT_NE(f.responses[0].settlementError.find("bad settlement"), std::string::npos);
}

TEST(Paying, NeverPaysTwice) {
  Fixture f;
  auto req = f.Get();
  // A mixed-case Payment-Signature already on the request makes the layer refuse before anything
  // is sent.
  req.headers.emplace_back("Payment-Signature", "abc");
  Context ctx;
  auto got = f.paying.Do(ctx, req);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "payment already attempted");
  EXPECT_TRUE(f.lower->seen.empty());

  // A before-hook veto leaves the paid request unsent.
  Fixture g;
  // A failing beforeCreate hook aborts with its own error code after the 402, so only the first
  // request reaches the lower transport.
  g.client->hooks().beforeCreate = [](const Challenge&, const Requirement&) -> Status {
    return Fail(ErrorCode::kPolicy, "wallet kill switch is on");
  };
  g.lower->answers.push_back(Answer402(ChallengeJSON()));
  auto vetoed = g.paying.Do(ctx, g.Get());
  ASSERT_FALSE(vetoed);
  EXPECT_TRUE(vetoed.error().Is(ErrorCode::kPolicy));
  EXPECT_EQ(g.lower->seen.size(), 1u);
}

}  // namespace
}  // namespace zarn::x402
