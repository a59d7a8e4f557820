// The challenge handling of the pay flow, and the flow itself against a paid resource on
// loopback (our x402 middleware with a facilitator the test scripts) and a scripted ledger.
#include "wallet/pay.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "agent/layout.hpp"
#include "base/hex.hpp"
#include "base/time.hpp"
#include "ledger/envelope.hpp"
#include "net/server.hpp"
#include "support/fs_plant.hpp"
#include "support/paid_resource.hpp"
#include "support/script_server.hpp"
#include "support/temp_dir.hpp"
#include "wallet/bot_fixture.hpp"
#include "wallet/store.hpp"
#include "wallet/wallet.hpp"

namespace zarn::wallet {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using x402::Json;

using testbot::kPayout;
// The payee the loopback resource is built with; the flow tests expect it back as PayTo, in the
// document and in every posted spend.
constexpr char kPayee[] = "0x1563915e194D8CfBA1943570603F7606A3115508";

// Builds a hash-shaped text: "0x" followed by 64 copies of c, so TxOf('a') is 66 characters long.
// The scripted facilitator settles as TxOf('a') unless a test sets its settlement.transaction to
// another letter.
std::string TxOf(char c) { return "0x" + std::string(64, c); }

// ---- Challenge handling ----

TEST(CapChallenge, CapsOnlyNumbersAboveTheCap) {
  // One capping case. An empty out means the text must come back byte for byte, with its spacing
  // and member order as given.
  struct Case {
    const char* name;
    std::string in;
    std::string out;  // empty: unchanged
  };
  // Only numbers above 120 change, and fractions and exponents count: 120.5 and 9e9 both become
  // 120. Once anything changes, the result is written out again with sorted members and no
  // spacing. When nothing changes, the input is returned untouched: string numbers, non-list
  // accepts, non-object entries, nested lists, non-object roots, non-JSON text and the empty
  // string.
  const Case cases[] = {
      {"300 becomes 120, members sorted",
       R"({"x402Version":2,"accepts":[{"scheme":"exact","maxTimeoutSeconds":300}]})",
       R"({"accepts":[{"maxTimeoutSeconds":120,"scheme":"exact"}],"x402Version":2})"},
      {"a fraction above the cap", R"({"accepts":[{"maxTimeoutSeconds":120.5}]})",
       R"({"accepts":[{"maxTimeoutSeconds":120}]})"},
      {"every entry", R"({"accepts":[{"maxTimeoutSeconds":121},"x",{"maxTimeoutSeconds":9e9}]})",
       R"({"accepts":[{"maxTimeoutSeconds":120},"x",{"maxTimeoutSeconds":120}]})"},
      {"60 stays, spacing kept", R"({ "accepts" : [ {"maxTimeoutSeconds": 60} ] })", ""},
      {"120 stays, spacing kept", R"({"x":1, "accepts":[{"maxTimeoutSeconds":120}]})", ""},
      {"text stays", R"({"accepts":[{"maxTimeoutSeconds":"300"}]})", ""},
      {"accepts not a list", R"({"accepts":{"maxTimeoutSeconds":300}})", ""},
      {"entries not objects", R"({"accepts":[300,[{"maxTimeoutSeconds":300}]]})", ""},
      {"not an object", R"([{"accepts":[{"maxTimeoutSeconds":300}]}])", ""},
      {"not JSON", "maxTimeoutSeconds: 300", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    // The expected text is out, or the unchanged input when out is empty.
    EXPECT_EQ(capChallenge(c.in), c.out.empty() ? c.in : c.out) << c.name;
  }
}

// The choice is made in two passes. First comes an exact entry on eip155:84532 with the named
// asset. Failing that, it is the first entry whose scheme is exactly "exact", whatever its
// network. No exact entry is a policy refusal; a challenge that cannot be read is a plain error.
TEST(PickAccept, ChoosesBaseSepoliaUSDCThenAnyExactEntry) {
  const std::string usdcLower = "0x036cbd53842c5426634e7929541ec2318f3dcf7e";
  struct Case {
    const char* name;
    std::string challenge;
    // With error empty, Network and PayTo are compared even when empty: an entry whose members are
    // numbers or lists is still chosen, and reads as empty texts.
    std::string network;  // of the chosen entry; empty: an error
    std::string payTo;
    std::string error;
    // Whether the error must carry kPolicy. Network refusals do, and "payment requirements" parse
    // failures do not.
    bool policy = false;
  };
  // For example, the first case skips the eip155:8453 entry (amount 5) for the later eip155:84532
  // one, giving payTo 0x2. The "upto" entry in the second case is skipped even though its network
  // matches.
  const Case cases[] = {
      {"Base Sepolia USDC after another network",
       R"({"accepts":[{"scheme":"exact","network":"eip155:8453","asset":"0xa","payTo":"0x1","amount":"5"},
                      {"scheme":"exact","network":"eip155:84532","asset":")" +
           usdcLower + R"(","payTo":"0x2","amount":"7"}]})",
       "eip155:84532", "0x2", ""},
      {"the first exact entry when none fits",
       R"({"accepts":[{"scheme":"upto","network":"eip155:84532"},{"scheme":"exact","network":"eip155:1","payTo":"0x3"},
                      {"scheme":"exact","network":"eip155:8453"}]})",
       "eip155:1", "0x3", ""},
      {"scheme compared exactly",
       R"({"accepts":[{"scheme":"Exact","network":"eip155:84532","asset":")" + usdcLower +
           R"("}]})",
       "", "", "only Base Sepolia (eip155:84532) payments are enabled", true},
      {"members that are not texts read as empty",
       R"({"accepts":[{"scheme":"exact","network":84532,"payTo":["0x4"],"amount":1}]})", "", "",
       ""},
      {"empty accepts", R"({"accepts":[]})", "", "",
       "only Base Sepolia (eip155:84532) payments are enabled", true},
      {"accepts not a list", R"({"accepts":{}})", "", "", "payment requirements"},
      {"an entry that is not an object", R"({"accepts":[1]})", "", "", "payment requirements"},
      {"no accepts", R"({"x402Version":2})", "", "", "payment requirements"},
      {"not JSON", "{", "", "", "payment requirements"},
  };
  for (const Case& c : cases) {
    auto got = pickAccept(c.challenge);
    // Error cases check the exact text and whether it is a policy error, then skip the success
    // checks.
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text, c.error) << c.name;
      EXPECT_EQ(got.error().Is(ErrorCode::kPolicy), c.policy) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().text;
    EXPECT_EQ(got->Network, c.network) << c.name;
    EXPECT_EQ(got->PayTo, c.payTo) << c.name;
  }
  // The first case is run again to show that Asset and Amount also come from the chosen entry: "7"
  // from the second entry, not "5" from the first.
  auto full = pickAccept(cases[0].challenge);
  EXPECT_EQ(full->Asset, usdcLower);
  EXPECT_EQ(full->Amount, "7");
}

// A remembered refusal takes precedence over any client failure. Otherwise client texts are mapped
// by their content: ones mentioning maxAmountPerPayment or spendControls become the per-payment
// cap refusal; "no supported payment schemes" and "no client registered for network" become the
// network refusal. Any other failure passes through unchanged and is not a policy error.
TEST(ClassifyPay, RefusalsFirstThenTheClientsTexts) {
  const Error refusal = policyError("host is not on the allowlist");
  struct Case {
    const char* name;
    std::optional<Error> failure;
    std::optional<Error> remembered;
    std::string text;  // empty: no error
    bool policy;
  };
  const Case cases[] = {
      {"remembered refusal wins", Error{ErrorCode::kFailed, "Post: refused"}, refusal, refusal.text,
       true},
      {"nothing failed", std::nullopt, std::nullopt, "", false},
      {"spend control", Error{ErrorCode::kFailed, "x exceeds maxAmountPerPayment $1"}, std::nullopt,
       "amount is above the per-payment cap", true},
      {"spend control by name", Error{ErrorCode::kFailed, "refused by spendControls"}, std::nullopt,
       "amount is above the per-payment cap", true},
      {"no scheme", Error{ErrorCode::kFailed, "no supported payment schemes: none"}, std::nullopt,
       "only Base Sepolia (eip155:84532) payments are enabled", true},
      {"no network", Error{ErrorCode::kFailed, "no client registered for network eip155:1"},
       std::nullopt, "only Base Sepolia (eip155:84532) payments are enabled", true},
      {"other failures unchanged", Error{ErrorCode::kFailed, "Get: connection refused"},
       std::nullopt, "Get: connection refused", false},
  };
  for (const Case& c : cases) {
    // With neither a failure nor a refusal, the status is a success.
    const Status st = classifyPay(c.failure, c.remembered);
    if (c.text.empty()) {
      EXPECT_TRUE(st) << c.name;
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text, c.text) << c.name;
    EXPECT_EQ(st.error().Is(ErrorCode::kPolicy), c.policy) << c.name;
  }
}

// tighterCap returns the smaller of the wallet cap and the requested amount. Both are compared as
// whole numbers: wallet 1000000 and request 2000000 give 1000000. A request must be plain positive
// digits ("0", "-5", " 5" and "0.5" fail as "bad amount"). An unreadable or empty wallet cap fails
// as "bad spend cap", and both failures are policy errors.
TEST(Caps, TighterCapAndItsDollarText) {
  struct Case {
    std::string wallet, requested, cap, error, dollars;
  };
  // USDCap prints atomic units with six decimals and trailing zeros dropped: 500000 gives $0.5,
  // and 1 gives $0.000001.
  const Case cases[] = {
      {"1000000", "500000", "500000", "", "$0.5"}, {"1000000", "2000000", "1000000", "", "$1"},
      {"1000000", "1000000", "1000000", "", "$1"}, {"1000000", "10000", "10000", "", "$0.01"},
      {"1000000", "1", "1", "", "$0.000001"},      {"1000000", "0", "", "bad amount", ""},
      {"1000000", "-5", "", "bad amount", ""},     {"1000000", " 5", "", "bad amount", ""},
      {"1000000", "0.5", "", "bad amount", ""},    {"lots", "500000", "", "bad spend cap", ""},
      {"", "500000", "", "bad spend cap", ""},
  };
  for (const Case& c : cases) {
    auto got = tighterCap(c.wallet, c.requested);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.wallet << " " << c.requested;
      EXPECT_EQ(got.error().text, c.error);
      EXPECT_TRUE(got.error().Is(ErrorCode::kPolicy));
      continue;
    }
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, c.cap);
    EXPECT_EQ(USDCap(*got), c.dollars);
  }
  // USDCap on its own: surrounding spaces are ignored (" 10000 " gives $0.01), and negative,
  // non-numeric or empty input prints $1. The 27-digit value shows numbers beyond 64 bits are
  // printed exactly: 21 integer digits, then .000001.
  const std::pair<const char*, const char*> dollars[] = {
      {"0", "$0"},
      {"2000000", "$2"},
      {"1500000", "$1.5"},
      {" 10000 ", "$0.01"},
      {"-1", "$1"},
      {"many", "$1"},
      {"", "$1"},
      {"123456789", "$123.456789"},
      {"100000000000000000000000001", "$100000000000000000000.000001"},
  };
  for (const auto& [in, out] : dollars) EXPECT_EQ(USDCap(in), out) << in;
}

// A transport that records the request and answers as told.
class Canned : public net::Transport {
 public:
  // Every request passed to Do, in order, including ones that got no scripted answer.
  std::vector<net::Request> seen;
  // Answers are used front to back, one per request.
  std::vector<net::Response> answers;
  // The context is ignored. Once the answers run out, each call fails with "no answer scripted"
  // but is still recorded in seen.
  Result<net::Response> Do(const Context&, const net::Request& req) override {
    seen.push_back(req);
    if (answers.empty()) return Fail("no answer scripted");
    auto r = answers.front();
    answers.erase(answers.begin());
    return r;
  }
};

// payTransport wraps a lower transport. It lowers each request's body limit to kAnswerLimit and
// copies Payment-Signature into X-Payment, unless the request already carries its own X-Payment.
// Three answers are scripted for the three calls below.
TEST(PayTransport, SendsThePaymentUnderBothNamesAndReadsAtMostOneMebibyte) {
  auto lower = std::make_shared<Canned>();
  net::Response challenge;
  challenge.status = 402;
  challenge.body = R"({"accepts":[{"maxTimeoutSeconds":300}]})";
  challenge.headers = {{"PAYMENT-REQUIRED", "e30="}};
  lower->answers = {challenge, challenge, challenge};
  payTransport t(lower);
  net::Request req;
  req.maxBody = 64u << 20;
  req.headers = {{"Payment-Signature", "abc"}};
  auto r = t.Do(Context(), req);
  ASSERT_TRUE(r);
  // The challenge reaches the client as sent: it echoes the requirement back unchanged.
  EXPECT_EQ(r->body, challenge.body);
  EXPECT_EQ(r->header("PAYMENT-REQUIRED"), "e30=");
  EXPECT_EQ(lower->seen[0].maxBody, kAnswerLimit);
  // Only Payment-Signature was set, so X-Payment carries its value.
  EXPECT_EQ(net::FindHeader(lower->seen[0].headers, "X-Payment"), "abc");

  req.headers = {{"Payment-Signature", "abc"}, {"X-Payment", "own"}};
  ASSERT_TRUE(t.Do(Context(), req));
  // An X-Payment already present wins over the copied signature.
  EXPECT_EQ(net::FindHeader(lower->seen[1].headers, "X-Payment"), "own");
  req.headers = {};
  ASSERT_TRUE(t.Do(Context(), req));
  // With neither header, no X-Payment is added.
  EXPECT_FALSE(net::FindHeader(lower->seen[2].headers, "X-Payment"));
}

// ---- The flow ----

class PayFlow : public testbot::BotTest {
 protected:
  // The wallet address is stored in the document first, because the tests expect the flow to
  // report and sign as wallet_.
  void SetUp() override {
    BotTest::SetUp();
    ASSERT_TRUE(update([&](Doc& d) { d.Address = wallet_; }));
  }
  // Wraps updateDoc with an edit that cannot fail, so tests can change fields in one lambda. It
  // returns updateDoc's result.
  Result<Doc> update(const std::function<void(Doc&)>& f) {
    return updateDoc(home(), [&](Doc& d) -> Status {
      f(d);
      return {};
    });
  }
  Doc doc() const { return *loadDoc(home()); }
  spendLog log() const { return readSpend(home()); }
  // Every run sees the fixed time now_ and posts to the scripted ledger, so day keys and spend
  // windows in the assertions line up with now_.
  PayOptions opts(std::string url) const {
    PayOptions o;
    o.Root = root_;
    o.Name = "b1";
    o.URL = std::move(url);
    o.LedgerURLs = {ledger_.base()};
    // now_ is captured by value, so the clock never moves during a run unless a test replaces Now.
    o.Now = [t = now_] { return t; };
    o.Timeout = 20s;
    return o;
  }
  // The spend messages the ledger received, verified.
  std::vector<json> spends() {
    std::vector<json> out;
    for (const auto& hit : ledger_.hits()) {
      if (hit.path != "/ledger/spend") continue;
      auto env = ledger::ParseEnvelope(hit.body);
      EXPECT_TRUE(env && ledger::VerifyEnvelope(*env));
      if (env) out.push_back(json::parse(env->payload.Body.dump()));
    }
    return out;
  }

  // Truncated to whole seconds so that comparisons with UTCText and with validBefore, which are in
  // seconds, match exactly.
  const Time now_ =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  testing::ScriptServer ledger_;
  // The paid resource answers with kPayee as the payee. Its fac member counts verifies and
  // settles, and keeps each payload it received, for the tests to inspect.
  testing::PaidResource resource_{kPayee};
};

TEST_F(PayFlow, PaysBooksAndRecords) {
  // Unix seconds of the run's time. They give the upper bound for the signed validBefore below.
  const std::int64_t before = std::chrono::system_clock::to_time_t(now_);
  const PayOutcome run = Pay(Context(), opts(resource_.url("/paid")));
  ASSERT_TRUE(run.Err) << run.Err.error().text;
  const PayResult& r = run.Result;
  EXPECT_EQ(r.Agent, agent_);
  EXPECT_EQ(r.Wallet, wallet_);
  EXPECT_EQ(r.Tx, TxOf('a'));
  EXPECT_EQ(r.PayTo, kPayee);
  EXPECT_EQ(r.Amount, "10000");
  EXPECT_EQ(r.Resource, resource_.url("/paid"));
  EXPECT_EQ(r.Ledger, ledger_.base() + "/agents/" + agent_);
  EXPECT_EQ(r.Explorer, explorerLink(TxOf('a')));
  // The explorer link must contain the transaction hash under /tx/.
  EXPECT_NE(r.Explorer.find("/tx/" + TxOf('a')), std::string::npos);

  // The requirement is echoed as the server sent it; the authorisation lasts 120 s at most.
  ASSERT_EQ(resource_.fac->payloads.size(), 1u);
  const Json& paid = resource_.fac->payloads[0];
  EXPECT_EQ(paid["accepted"]["maxTimeoutSeconds"], 300);
  const auto& auth = paid["payload"]["authorization"];
  // The authorisation's end is taken from the system clock, as the timing test shows, not from
  // now_. The bound is therefore now_ plus the 120 s cap plus 5 s, for the time the test has been
  // running.
  EXPECT_LE(std::stoll(auth["validBefore"].get<std::string>()), before + 120 + 5);
  EXPECT_EQ(auth["from"], wallet_);
  // The nonce signed for the facilitator must be the one later kept in the document, in the spend
  // log and in the posted spend.
  const std::string nonce = auth["nonce"];

  const Doc d = doc();
  EXPECT_EQ(d.LastTx, TxOf('a'));
  EXPECT_EQ(d.LastPayTo, kPayee);
  EXPECT_EQ(d.LastAmount, "10000");
  EXPECT_EQ(d.LastResource, resource_.url("/paid"));
  EXPECT_EQ(d.LastNonce, nonce);
  EXPECT_TRUE(d.LastRecorded);
  // The day counter holds the price of 10000 under now_'s day key.
  EXPECT_EQ(d.SpentAtomic, "10000");
  EXPECT_EQ(d.SpentDay, DayKey(now_));

  const spendLog l = log();
  ASSERT_EQ(l.Entries.size(), 1u);
  EXPECT_EQ(l.Entries[0].State, "settled");
  EXPECT_EQ(l.Entries[0].Tx, TxOf('a'));
  EXPECT_EQ(l.Entries[0].Nonce, nonce);
  EXPECT_EQ(l.Entries[0].Amount, "10000");

  const auto posted = spends();
  ASSERT_EQ(posted.size(), 1u);
  // The posted spend holds exactly these six members; the test expects nothing more.
  EXPECT_EQ(posted[0], (json{{"amount", "10000"},
                             {"network", "eip155:84532"},
                             {"nonce", nonce},
                             {"payTo", kPayee},
                             {"resource", resource_.url("/paid")},
                             {"tx", TxOf('a')}}));
  // The frozen mark was asked about before paying.
  ASSERT_FALSE(ledger_.gets().empty());
  // The first GET goes to the agent's ledger page, which is where the freeze is read.
  EXPECT_EQ(ledger_.gets()[0], "/agents/" + agent_);
}

// A dry run reads the challenge and reports payee and amount. It reaches no facilitator
// verification and writes no spend-log entry.
TEST_F(PayFlow, PreviewReportsThePaymentWithoutReservingOrSigning) {
  PayOptions o = opts(resource_.url("/paid"));
  o.DryRun = true;
  const PayOutcome run = Pay(Context(), o);
  ASSERT_TRUE(run.Err) << run.Err.error().text;
  EXPECT_EQ(run.Result.Agent, agent_);
  EXPECT_EQ(run.Result.Wallet, wallet_);
  EXPECT_EQ(run.Result.PayTo, kPayee);
  EXPECT_EQ(run.Result.Amount, "10000");
  EXPECT_TRUE(run.Result.Tx.empty());
  EXPECT_EQ(resource_.fac->verifies, 0);
  EXPECT_TRUE(log().Entries.empty());

  // Not a 402, a redirect included: nothing to preview.
  for (const char* path : {"/free", "/moved"}) {
    const PayOutcome free = Preview(Context(), opts(resource_.url(path)));
    ASSERT_FALSE(free.Err) << path;
    EXPECT_EQ(free.Err.error().text, "resource did not return HTTP 402");
  }
}

// Challenge reading order: a base64 PAYMENT-REQUIRED header is used first, and the body is read
// only if the header is absent or not base64. A readable header naming another network is refused
// even when the body holds a Sepolia offer.
TEST_F(PayFlow, PreviewReadsTheChallengeItWasGiven) {
  const std::string usdc = std::string(kUSDC);
  const std::string other =
      R"({"x402Version":2,"accepts":[{"scheme":"exact","network":"eip155:8453","asset":")" + usdc +
      R"(","payTo":")" + kPayee + R"(","amount":"5","maxTimeoutSeconds":300}]})";
  const std::string sepolia = R"({"x402Version":2,"accepts":[{"scheme":"exact","network":)"
                              R"("eip155:84532","asset":")" +
                              usdc + R"(","payTo":")" + std::string(kPayout) +
                              R"(","amount":"7","maxTimeoutSeconds":300}]})";
  // Encodes the text's raw bytes as base64 for the challenge header.
  const auto b64 = [](const std::string& s) {
    return base::Base64Encode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  };
  struct Case {
    const char* name;
    std::string header;  // PAYMENT-REQUIRED
    std::string body;
    std::string error;  // empty: the sepolia payment to kPayout
  };
  const Case cases[] = {
      {"header first", b64(sepolia), other, ""},
      {"body without a header", "", sepolia, ""},
      {"a header that is not base64: the body", "%%%", sepolia, ""},
      {"another network", b64(other), sepolia,
       "only Base Sepolia (eip155:84532) payments are enabled"},
      {"no exact entry", "", R"({"accepts":[]})",
       "only Base Sepolia (eip155:84532) payments are enabled"},
      {"not a challenge", "", "<html>", "payment requirements"},
  };
  for (const Case& c : cases) {
    auto canned = std::make_shared<Canned>();
    net::Response a;
    a.status = 402;
    a.body = c.body;
    // The header is spelt Payment-Required here and PAYMENT-REQUIRED elsewhere, and the test
    // expects it to be found either way.
    if (!c.header.empty()) a.headers = {{"Payment-Required", c.header}};
    canned->answers = {a};
    // The URL is never contacted: o.HTTP replaces the transport with the canned one.
    PayOptions o = opts("https://api.example.com/x");
    o.HTTP = canned;
    const PayOutcome run = Preview(Context(), o);
    // Preview sends exactly one request, which asks for JSON and must not follow redirects.
    ASSERT_EQ(canned->seen.size(), 1u) << c.name;
    EXPECT_EQ(net::FindHeader(canned->seen[0].headers, "Accept"), "application/json");
    EXPECT_FALSE(canned->seen[0].followRedirects);
    if (!c.error.empty()) {
      ASSERT_FALSE(run.Err) << c.name;
      EXPECT_EQ(run.Err.error().text, c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(run.Err) << c.name << ": " << run.Err.error().text;
    // On success it is always the Sepolia offer that is reported: its payee and its amount 7.
    EXPECT_EQ(run.Result.PayTo, "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed") << c.name;
    EXPECT_EQ(run.Result.Amount, "7") << c.name;
  }
}

TEST_F(PayFlow, PolicyRefusalsPayNothing) {
  struct Case {
    const char* name;
    std::function<void(Doc&)> doc;
    std::string max;
    std::string frozen;  // the ledger summary's frozen member; empty: not registered
    std::string text;    // empty: the payment goes through
  };
  const Case cases[] = {
      {"kill switch", [](Doc& d) { d.Killed = true; }, "", "", "wallet kill switch is on"},
      {"frozen false counts", {}, "", "false", "wallet is frozen on the ledger"},
      {"frozen true", {}, "", "true", "wallet is frozen on the ledger"},
      {"run cap below the price", {}, "9999", "", "amount is above the per-payment cap"},
      {"run cap not a positive integer", {}, "0", "", "bad amount"},
      {"wallet cap below the price", [](Doc& d) { d.MaxAtomic = "9999"; }, "", "",
       "amount is above the per-payment cap"},
      {"unreadable wallet cap with a run cap", [](Doc& d) { d.MaxAtomic = "x"; }, "5", "",
       "bad spend cap"},
      {"daily cap", [](Doc& d) { d.DailyAtomic = "9999"; }, "", "",
       "Payment stopped: over today's limit"},
      {"payee allowlist", [](Doc& d) { d.Payees = {kPayout}; }, "", "",
       std::string("payee ") + kPayee + " is not on the allowlist"},
      {"host allowlist", [](Doc& d) { d.Domains = {"example.com"}; }, "", "",
       "host is not on the allowlist"},
      {"frozen null is not frozen", {}, "", "null", ""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(update([&](Doc& d) {
      // The document is reset to defaults, so no cap or allowlist from an earlier case carries
      // over. The address is restored because the flow needs it.
      d = Doc{};
      d.Address = wallet_;
      if (c.doc) c.doc(d);
    }));
    // Earlier settled entries are cleared so that they do not count against a daily cap in a later
    // case.
    ASSERT_TRUE(withSpendLock(home(), [](spendLog& l) -> Status {
      l.Entries.clear();
      return {};
    }));
    // 404 means the agent is unknown to the ledger. Otherwise the summary carries the frozen
    // member verbatim: true and false both refuse, and null does not.
    ledger_.onGet(c.frozen.empty() ? 404 : 200,
                  c.frozen.empty()
                      ? "{}"
                      : R"({"ok":true,"summary":{"agent":"a","frozen":)" + c.frozen + "}}");
    // The settle count is read before each run, so each case checks only its own settlements.
    const int settledBefore = resource_.fac->settles;
    PayOptions o = opts(resource_.url("/paid"));
    o.MaxAtomic = c.max;
    const PayOutcome run = Pay(Context(), o);
    if (c.text.empty()) {
      EXPECT_TRUE(run.Err) << c.name << ": " << run.Err.error().text;
      EXPECT_EQ(resource_.fac->settles, settledBefore + 1) << c.name;
      continue;
    }
    ASSERT_FALSE(run.Err) << c.name;
    EXPECT_EQ(run.Err.error().text, c.text) << c.name;
    EXPECT_TRUE(run.Err.error().Is(ErrorCode::kPolicy)) << c.name;
    EXPECT_EQ(resource_.fac->settles, settledBefore) << c.name;
    // A refused payment must leave no reservation counted at now_.
    EXPECT_EQ(window(log(), now_), 0) << c.name;
    EXPECT_TRUE(run.Result.Tx.empty()) << c.name;
  }
  EXPECT_EQ(resource_.fac->verifies, 1);  // only the payment that went through was signed
}

TEST_F(PayFlow, ASettledPaymentIsBookedWhateverTheAnswer) {
  // Settled, but the answer is a redirect: booked, posted and shown, and reported.
  const PayOutcome run = Pay(Context(), opts(resource_.url("/odd")));
  // /odd settles and then answers 302. The run reports the status as an error but still books,
  // records and posts the payment, because money moved.
  ASSERT_FALSE(run.Err);
  EXPECT_EQ(run.Err.error().text, "payment HTTP 302");
  EXPECT_EQ(run.Result.Tx, TxOf('a'));
  EXPECT_EQ(run.Result.Ledger, ledger_.base() + "/agents/" + agent_);
  EXPECT_EQ(doc().LastTx, TxOf('a'));
  EXPECT_TRUE(doc().LastRecorded);
  EXPECT_EQ(log().Entries.at(0).State, "settled");
  EXPECT_EQ(spends().size(), 1u);
}

// /again verifies the payment and then answers 402 without settling. No transaction is booked, but
// the signed authorisation leaves a pending reservation carrying its nonce.
TEST_F(PayFlow, NoSettlementNoBookingButASignedReservationCounts) {
  // Paid, then answered 402 again: the payee holds a signed authorisation.
  const PayOutcome again = Pay(Context(), opts(resource_.url("/again")));
  ASSERT_FALSE(again.Err);
  EXPECT_EQ(again.Err.error().text, "payment HTTP 402");
  EXPECT_TRUE(again.Result.Tx.empty());
  EXPECT_TRUE(doc().LastTx.empty());
  ASSERT_EQ(log().Entries.size(), 1u);
  EXPECT_EQ(log().Entries[0].State, "pending");
  EXPECT_FALSE(log().Entries[0].Nonce.empty());
  // The pending 10000 is still counted an hour after now_.
  EXPECT_EQ(window(log(), now_ + 1h), 10000);
  EXPECT_TRUE(spends().empty());

  // Free, and a redirect that is not followed: nothing signed, nothing reserved.
  for (const char* path : {"/free", "/moved"}) {
    const PayOutcome run = Pay(Context(), opts(resource_.url(path)));
    ASSERT_FALSE(run.Err);
    EXPECT_EQ(run.Err.error().text, std::string(path) == "/free"
                                        ? "payment response missing a transaction"
                                        : "payment HTTP 302");
  }
  EXPECT_EQ(resource_.fac->verifies, 1);
  EXPECT_EQ(log().Entries.size(), 1u);
}

TEST_F(PayFlow, AnUnrecordedPaymentIsPostedLaterAndBeforeTheNextOne) {
  // Every ledger call answers 503. The payment still settles and is kept in the document with
  // LastRecorded false, and no ledger link is given.
  ledger_.always(503, R"({"ok":false,"error":"down"})");
  const PayOutcome run = Pay(Context(), opts(resource_.url("/paid")));
  ASSERT_FALSE(run.Err);
  EXPECT_EQ(run.Result.Tx, TxOf('a'));
  EXPECT_EQ(run.Result.Explorer, explorerLink(TxOf('a')));
  EXPECT_TRUE(run.Result.Ledger.empty());
  EXPECT_FALSE(doc().LastRecorded);
  EXPECT_EQ(doc().LastTx, TxOf('a'));

  // The next payment may not take the unrecorded one's place while the ledger is down.
  resource_.fac->settlement.transaction = TxOf('b');
  // The blocked run must stop before signing (verifies stays 1). Its error must mention "wallet
  // record", so the user can post the earlier payment first.
  const PayOutcome blocked = Pay(Context(), opts(resource_.url("/paid")));
  ASSERT_FALSE(blocked.Err);
  EXPECT_NE(blocked.Err.error().text.find("wallet record"), std::string::npos)
      << blocked.Err.error().text;
  EXPECT_EQ(resource_.fac->verifies, 1);

  // Once the ledger is back, the next payment records the old one first.
  ledger_.always(200, R"({"ok":true})");
  const PayOutcome next = Pay(Context(), opts(resource_.url("/paid")));
  ASSERT_TRUE(next.Err) << next.Err.error().text;
  // The ledger refused every attempt of the failed posts (each is tried up to four times).
  auto posted = spends();
  // The failed attempts are among the spends, so only the last two are checked: the old payment is
  // posted before the new one.
  ASSERT_GE(posted.size(), 2u);
  EXPECT_EQ(posted[posted.size() - 2]["tx"], TxOf('a'));
  EXPECT_EQ(posted.back()["tx"], TxOf('b'));
  // Both payments count: 10000 + 10000 = 20000.
  EXPECT_EQ(doc().SpentAtomic, "20000");

  // Record on a recorded document posts nothing and repeats the links.
  const auto hits = ledger_.hits().size();
  const PayOutcome again = Record(Context(), opts(""));
  ASSERT_TRUE(again.Err);
  EXPECT_EQ(again.Result.Tx, TxOf('b'));
  EXPECT_EQ(again.Result.Wallet, wallet_);
  EXPECT_EQ(again.Result.Ledger, ledger_.base() + "/agents/" + agent_);
  EXPECT_EQ(ledger_.hits().size(), hits);
}

TEST_F(PayFlow, RecordPostsTheLastSettledPayment) {
  // With no LastTx, Record fails with "no payment to record".
  const PayOutcome none = Record(Context(), opts(""));
  ASSERT_FALSE(none.Err);
  EXPECT_EQ(none.Err.error().text, "no payment to record");

  // The last payment is set by hand, with no LastResource, so the posted spend must leave out the
  // resource member.
  ASSERT_TRUE(update([&](Doc& d) {
    d.LastTx = TxOf('c');
    d.LastPayTo = kPayee;
    d.LastAmount = "42";
    d.LastNonce = std::string(81, 'n');  // not one the pay flow keeps, but sent as it stands
  }));
  const PayOutcome run = Record(Context(), opts(""));
  ASSERT_TRUE(run.Err) << run.Err.error().text;
  EXPECT_EQ(run.Result.Tx, TxOf('c'));
  EXPECT_EQ(run.Result.PayTo, kPayee);
  EXPECT_EQ(run.Result.Amount, "42");
  EXPECT_EQ(run.Result.Explorer, explorerLink(TxOf('c')));
  EXPECT_TRUE(run.Result.Resource.empty());
  EXPECT_TRUE(doc().LastRecorded);
  const auto posted = spends();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_FALSE(posted[0].contains("resource"));
}

TEST_F(PayFlow, LongURLsAreNotKeptAndEachReservationIsBookedOnce) {
  // A query of 600 'q's makes the URL too long to keep. The payment still goes through, but no
  // resource is stored or posted.
  const std::string url = resource_.url("/paid?") + std::string(600, 'q');
  const PayOutcome first = Pay(Context(), opts(url));
  ASSERT_TRUE(first.Err) << first.Err.error().text;
  EXPECT_TRUE(first.Result.Resource.empty());
  EXPECT_TRUE(doc().LastResource.empty());
  EXPECT_FALSE(spends().at(0).contains("resource"));

  // A second payment whose answer names the same hash was still a payment of its own.
  const PayOutcome second = Pay(Context(), opts(resource_.url("/paid")));
  ASSERT_TRUE(second.Err) << second.Err.error().text;
  EXPECT_EQ(doc().SpentAtomic, "20000");
  const spendLog l = log();
  ASSERT_EQ(l.Entries.size(), 2u);
  EXPECT_EQ(l.Entries[0].State, "settled");
  EXPECT_EQ(l.Entries[1].State, "settled");
  EXPECT_EQ(window(l, now_), 20000);
}

TEST_F(PayFlow, APayeeThatCannotBeRecordedIsRefusedBeforeSigning) {
  // Differs from kPayee only in its last character, so its mixed-case form no longer checks out as
  // an address checksum.
  const std::string badSum = "0x1563915e194D8CfBA1943570603F7606A3115509";
  const std::string challenge =
      R"({"x402Version":2,"accepts":[{"scheme":"exact","network":"eip155:84532","asset":")" +
      std::string(kUSDC) + R"(","payTo":")" + badSum +
      R"(","amount":"5","maxTimeoutSeconds":60,"extra":{"name":"USDC","version":"2"}}]})";
  auto canned = std::make_shared<Canned>();
  net::Response a;
  a.status = 402;
  // The body is "{}", so the challenge comes from the header alone.
  a.body = "{}";
  a.headers = {{"PAYMENT-REQUIRED",
                base::Base64Encode(
                    {reinterpret_cast<const std::uint8_t*>(challenge.data()), challenge.size()})}};
  canned->answers = {a};
  // Nothing listens at this address; the canned transport answers instead.
  PayOptions o = opts("http://127.0.0.1:1/x");
  o.HTTP = canned;
  const PayOutcome run = Pay(Context(), o);
  ASSERT_FALSE(run.Err);
  EXPECT_EQ(run.Err.error().text, "payout checksum does not match");
  // The refusal comes after the challenge and before any paid request or reservation.
  EXPECT_EQ(canned->seen.size(), 1u);  // no paid request
  EXPECT_TRUE(log().Entries.empty());
}

// A scripted resource for one payment: the challenge as given, then (for a payment) 200 with
// the settlement; the paid request's payload is kept.
std::shared_ptr<Canned> Scripted(const std::string& header, const std::string& body,
                                 const std::string& settlementHeader) {
  // The answers are the 402 challenge followed by a 200 carrying a settlement as TxOf('e'). The
  // paid request is kept in seen[1], so its payment header can be decoded.
  auto canned = std::make_shared<Canned>();
  net::Response challenge;
  challenge.status = 402;
  challenge.body = body;
  if (!header.empty()) challenge.headers = {{"Payment-Required", header}};
  x402::Settlement s;
  s.success = true;
  s.transaction = TxOf('e');
  s.network = "eip155:84532";
  net::Response paid;
  paid.status = 200;
  paid.body = R"({"ok":true})";
  // The settlement header's name is the caller's choice, because a version 1 exchange answers
  // under X-PAYMENT-RESPONSE.
  paid.headers = {{settlementHeader, x402::EncodeHeader(x402::SettlementJSON(s))}};
  canned->answers = {challenge, paid};
  return canned;
}

std::string B64(const std::string& s) {
  // Base64 of the text's raw bytes.
  return base::Base64Encode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// An "exact" offer with a 60 s timeout. The asset and the extra name and version default to kUSDC,
// "USDC" and "2", and the skip cases override them.
Json Offer(std::string network, std::string amount, std::string payTo,
           std::string asset = std::string(kUSDC),
           Json extra = {{"name", "USDC"}, {"version", "2"}}) {
  return Json{{"scheme", "exact"},           {"network", std::move(network)},
              {"amount", std::move(amount)}, {"asset", std::move(asset)},
              {"payTo", std::move(payTo)},   {"maxTimeoutSeconds", 60},
              {"extra", std::move(extra)}};
}

// What the preview shows is what the payment pays: the challenge is read the same way (header,
// else a version 2 or version 1 body) and the same offer is chosen.
TEST_F(PayFlow, PreviewAndPaymentReadAndChooseTheSame) {
  const std::string sepolia = "eip155:84532";
  const std::string other = "0x0000000000000000000000000000000000000007";
  // Serialises a version 2 challenge around the given offers.
  const auto v2 = [](std::vector<Json> accepts) {
    return Json{{"x402Version", 2}, {"accepts", std::move(accepts)}}.dump();
  };
  // A version 1 offer: the network is named "base-sepolia", the amount sits in maxAmountRequired
  // (8), and the offer names its resource.
  Json v1 = Offer("base-sepolia", "", kPayout);
  v1.erase("amount");
  v1["maxAmountRequired"] = "8";
  v1["resource"] = "https://api.example.com/x";
  struct Case {
    const char* name;
    std::string header;
    std::string body;
    std::string amount;  // of the offer that is paid
    std::string payTo;
  };
  // In each header case the first offer must be skipped, for its amount, asset, transfer method or
  // network, and the second (7 to kPayout) must be paid. The last two cases read challenges from
  // the body.
  const Case cases[] = {
      {"the first offer above the wallet's cap",
       B64(v2({Offer(sepolia, "2000000", other), Offer(sepolia, "7", kPayout)})), "{}", "7",
       kPayout},
      {"the first offer in another asset",
       B64(v2({Offer(sepolia, "6", other, other), Offer(sepolia, "7", kPayout)})), "{}", "7",
       kPayout},
      {"the first offer by an unimplemented transfer method",
       B64(v2({Offer(sepolia, "6", other, std::string(kUSDC),
                     {{"name", "USDC"}, {"version", "2"}, {"assetTransferMethod", "permit2"}}),
               Offer(sepolia, "7", kPayout)})),
       "{}", "7", kPayout},
      {"the first offer on another network",
       B64(v2({Offer("eip155:8453", "6", other), Offer(sepolia, "7", kPayout)})), "{}", "7",
       kPayout},
      {"a version 2 challenge in the body", "", v2({Offer(sepolia, "9", kPayout)}), "9", kPayout},
      {"a version 1 challenge in the body", "", Json{{"x402Version", 1}, {"accepts", {v1}}}.dump(),
       "8", kPayout},
  };
  for (const Case& c : cases) {
    // Only the version 1 case (no header, amount 8) uses the version 1 header names, for both the
    // settlement and the payment.
    const std::string settlementHeader =
        c.header.empty() && c.amount == "8" ? "X-PAYMENT-RESPONSE" : "PAYMENT-RESPONSE";
    PayOptions o = opts("http://127.0.0.1:1/x");
    o.HTTP = Scripted(c.header, c.body, settlementHeader);
    const PayOutcome preview = Preview(Context(), o);
    ASSERT_TRUE(preview.Err) << c.name << ": " << preview.Err.error().text;
    EXPECT_EQ(preview.Result.Amount, c.amount) << c.name;
    // Payees are compared in checksummed form. The fallbacks differ ("" and "?"), so two
    // unreadable addresses never compare equal.
    EXPECT_EQ(eth::ChecksumAddress(preview.Result.PayTo).value_or(""),
              eth::ChecksumAddress(c.payTo).value_or("?"))
        << c.name;

    // A fresh script is needed, because Preview has already used this one's challenge answer.
    auto canned = Scripted(c.header, c.body, settlementHeader);
    o.HTTP = canned;
    const PayOutcome paid = Pay(Context(), o);
    ASSERT_TRUE(paid.Err) << c.name << ": " << paid.Err.error().text;
    // Pay sends two requests: the unpaid one, then the paid one.
    ASSERT_EQ(canned->seen.size(), 2u) << c.name;
    auto sent =
        net::FindHeader(canned->seen[1].headers,
                        c.amount == "8" && c.header.empty() ? "X-PAYMENT" : "PAYMENT-SIGNATURE");
    ASSERT_TRUE(sent) << c.name;
    const Json payload = *x402::DecodeHeader(*sent);
    EXPECT_EQ(paid.Result.Amount, c.amount) << c.name;
    // The signed value must equal the chosen offer's amount, not that of the skipped first offer.
    EXPECT_EQ(payload["payload"]["authorization"]["value"], c.amount) << c.name;
    EXPECT_EQ(eth::ChecksumAddress(payload["payload"]["authorization"]["to"].get<std::string>())
                  .value_or(""),
              eth::ChecksumAddress(c.payTo).value_or("?"))
        << c.name;
  }
}

// Caps are whole numbers of any size, in the policy, the preview and the client's own spend
// control alike.
TEST_F(PayFlow, CapsOfAnySizeAllowWhatIsBelowThem) {
  const std::string huge = "1" + std::string(36, '0');  // 10^30 USDC
  // Both the per-payment and the daily cap are set far above any 64-bit range.
  ASSERT_TRUE(update([&](Doc& d) { d.MaxAtomic = d.DailyAtomic = huge; }));
  PayOptions o = opts(resource_.url("/paid"));
  // The run cap is ten times the wallet cap, so the tighter cap is the wallet's, and the price of
  // 10000 is below both.
  o.MaxAtomic = huge + "0";
  const PayOutcome preview = Preview(Context(), o);
  EXPECT_TRUE(preview.Err) << preview.Err.error().text;
  const PayOutcome paid = Pay(Context(), o);
  EXPECT_TRUE(paid.Err) << paid.Err.error().text;
  // Preview settles nothing, so the single settlement is the payment's.
  EXPECT_EQ(resource_.fac->settles, 1);
}

// A payment counts from the moment it settled, and its reservation at least as long as the
// authorisation the payee holds, however late it was signed.
TEST_F(PayFlow, TimesComeFromTheSettlementAndTheSignedAuthorisation) {
  int calls = 0;
  PayOptions o = opts(resource_.url("/paid"));
  // The first call to Now returns an hour before now_, and every later call returns 100 s after
  // that. The entry's time must come from a later call, made at settlement.
  o.Now = [&, start = now_ - 1h] { return calls++ == 0 ? start : start + 100s; };
  const PayOutcome paid = Pay(Context(), o);
  ASSERT_TRUE(paid.Err) << paid.Err.error().text;
  EXPECT_EQ(log().Entries.at(0).At, UTCText(now_ - 1h + 100s));

  // Signed by the system clock, an hour after the run's own time: the pending reservation
  // lasts until the authorisation's end, not 120 seconds after the run's time.
  PayOptions late = opts(resource_.url("/again"));
  // The run's clock is fixed an hour back. /again leaves only a pending reservation, whose end
  // must match the signed validBefore.
  late.Now = [t = now_ - 1h] { return t; };
  ASSERT_FALSE(Pay(Context(), late).Err);  // answered 402 again: no settlement
  const spendLog l = log();
  const spendEntry& e = l.Entries.back();
  ASSERT_EQ(e.State, "pending");
  const Json& sent = resource_.fac->payloads.back();
  const std::int64_t validBefore =
      std::stoll(sent["payload"]["authorization"]["validBefore"].get<std::string>());
  EXPECT_EQ(e.Until, UTCText(Time{std::chrono::seconds(validBefore)}));
}

// The nonce and the reservation's end are noted before anything is sent: without its
// reservation the payment stops.
TEST_F(PayFlow, ANoteThatCannotBeMadeStopsThePayment) {
  // Noting a payment for an id with no reservation fails.
  EXPECT_FALSE(notePayment(home(), "0123456789abcdef", "0x01", now_));
  std::string id;
  ASSERT_TRUE(withSpendLock(home(), [&](spendLog& l) -> Status {
    id = "00000000000000aa";
    // A pending reservation of 5 at now_, under a known id, so the notes below can find it.
    reservePending(l, id, "5", now_);
    return {};
  }));
  // The note sets the nonce and extends the reservation's end to now_ + 1h.
  ASSERT_TRUE(notePayment(home(), id, "0x01", now_ + 1h));
  EXPECT_EQ(log().Entries.at(0).Nonce, "0x01");
  EXPECT_EQ(log().Entries.at(0).Until, UTCText(now_ + 1h));
  // An earlier end never shortens the reservation.
  ASSERT_TRUE(notePayment(home(), id, "0x01", now_));
  EXPECT_EQ(log().Entries.at(0).Until, UTCText(now_ + 1h));
}

// A damaged spend log is no refusal of the policy but stops the payment before anything is
// signed: nothing reaches the facilitator.
TEST_F(PayFlow, ADamagedSpendLogPaysNothing) {
  // A spend log cut off inside its first entry, so it cannot be parsed.
  testing::Put(inHome("spend-log.json"), "{\"v\":1,\"entries\":[{\"amount\":");
  // Both the dry run and the real payment must fail on the log.
  for (bool dry : {true, false}) {
    PayOptions o = opts(resource_.url("/paid"));
    o.DryRun = dry;
    const PayOutcome run = Pay(Context(), o);
    ASSERT_FALSE(run.Err) << dry;
    // The failure is not a policy refusal, and its text names the log file.
    EXPECT_FALSE(run.Err.error().Is(ErrorCode::kPolicy)) << run.Err.error().text;
    EXPECT_NE(run.Err.error().text.find("spend-log.json"), std::string::npos)
        << run.Err.error().text;
  }
  EXPECT_EQ(resource_.fac->verifies, 0);
}

// One reservation settled twice (a retried settlement) and a log that cannot be written after
// the document was: the day counter counts the payment once.
TEST_F(PayFlow, ASettlementIsBookedOnce) {
  std::string id;
  ASSERT_TRUE(withSpendLock(home(), [&](spendLog& l) -> Status {
    // A log larger than the document, so that only its rewrite can meet the size limit below.
    for (int i = 0; i < 40; ++i)
      reservePending(l, "00000000000000" + std::to_string(10 + i), "1", now_ - 48h);
    id = "00000000000000ff";
    reservePending(l, id, "5", now_);
    return {};
  }));
  // Each booking adds 5 to the day counter at now_.
  auto book = [&](Doc& d) { addSpent(d, "5", now_); };
  Booking first = bookSettlement(home(), id, TxOf('1'), now_, book);
  ASSERT_TRUE(first.err) << first.err.error().text;
  // Booking the same id again must not count it twice, so the total stays 5.
  Booking second = bookSettlement(home(), id, TxOf('1'), now_, book);
  ASSERT_TRUE(second.err) << second.err.error().text;
  EXPECT_EQ(doc().SpentAtomic, "5");

  std::string next;
  ASSERT_TRUE(withSpendLock(home(), [&](spendLog& l) -> Status {
    next = "00000000000000fe";
    reservePending(l, next, "5", now_);
    return {};
  }));
  // The log's size after the new reservation. That size becomes the file size limit inside the
  // booking.
  const auto logSize = std::filesystem::file_size(inHome("spend-log.json"));
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // SIGXFSZ is ignored, so a write beyond the limit fails with an error instead of ending the test
  // process.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  // The limit is set inside the booking callback, after the document edit. The document write
  // still fits; the log rewrite, longer with its settled entry, does not.
  Booking cut = bookSettlement(home(), next, TxOf('2'), now_, [&](Doc& d) {
    book(d);
    const struct rlimit small { logSize, old.rlim_max };
    ::setrlimit(RLIMIT_FSIZE, &small);  // the document still fits, the longer log does not
  });
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  // The document was saved but the booking reports failure. The day counter holds 5 + 5 = 10,
  // counting the payment once.
  EXPECT_TRUE(cut.saved);
  EXPECT_FALSE(cut.err);
  EXPECT_EQ(doc().SpentAtomic, "10");
}

// A ledger that holds the first "spend" it receives until the test lets it go.
class HoldingLedger {
 public:
  HoldingLedger() {
    // Every POST body is kept. The first /ledger/spend wakes waitForHeld and then blocks its
    // handler until release, while later spends are answered at once.
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock<std::mutex> lock(mu_);
      bodies_.push_back(req.body);
      if (req.path == "/ledger/spend" && !heldOne_) {
        heldOne_ = true;
        cv_.notify_all();
        // The wait drops mu_ while blocked, so that waitForHeld, release and spentTx can still
        // lock it.
        cv_.wait(lock, [this] { return released_; });
      }
      res.set_content(R"({"ok":true})", "application/json");
    });
    // GETs answer 404, so the agent reads as not registered and therefore not frozen.
    server_.Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("{}", "application/json");
    });
    // Binds a free loopback port before the server thread starts, so base() is valid as soon as
    // the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~HoldingLedger() {
    // Releases first, so that a handler still held does not keep the server from stopping before
    // the join.
    release();
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void waitForHeld() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return heldOne_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // The transaction hashes of the spends received, in order.
  std::vector<std::string> spentTx() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const std::string& body : bodies_) {
      auto env = ledger::ParseEnvelope(body);
      if (env && env->payload.Type == "spend") out.push_back(env->payload.Body.value("tx", ""));
    }
    return out;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  // heldOne_ is set once, by the first spend; released_ is set by release and read under mu_.
  bool heldOne_ = false, released_ = false;
  std::vector<std::string> bodies_;
};

// A run that starts while another is posting its payment neither posts that payment again nor
// waits for nothing: it decides once the other is done.
TEST_F(PayFlow, TwoRunsPostEachPaymentOnce) {
  // The first run blocks while posting its spend. The second run starts during that post and must
  // not post TxOf('a') again.
  HoldingLedger ledger;
  PayOptions o = opts(resource_.url("/paid"));
  o.LedgerURLs = {ledger.base()};
  PayOutcome first, second;
  std::thread a([&] { first = Pay(Context(), o); });
  ledger.waitForHeld();  // the first payment is booked and being posted
  {
    // The facilitator's settlement is changed under its mutex, because the first run's thread is
    // still active.
    std::lock_guard<std::mutex> lock(resource_.fac->mu);
    resource_.fac->settlement.transaction = TxOf('b');
  }
  std::thread b([&] { second = Pay(Context(), o); });
  // Gives the second run time to reach the point where it would post or wait, before the first
  // post is let go.
  std::this_thread::sleep_for(300ms);
  ledger.release();
  a.join();
  b.join();
  ASSERT_TRUE(first.Err) << first.Err.error().text;
  ASSERT_TRUE(second.Err) << second.Err.error().text;
  // Each hash must reach the ledger exactly once, and in order.
  EXPECT_EQ(ledger.spentTx(), (std::vector<std::string>{TxOf('a'), TxOf('b')}));
  EXPECT_TRUE(doc().LastRecorded);
}

// A spend the ledger refuses for good (400, 409, 413) is kept as refused, said, and blocks no
// later payment; wallet record may try it again.
TEST_F(PayFlow, ASpendRefusedForGoodBlocksNothing) {
  // A 409 is a final refusal. The payment is kept as settled, the ledger's error text is reported,
  // and the refusal is stored in LastRefused.
  ledger_.always(409, R"({"ok":false,"error":"spend was recorded before"})");
  const PayOutcome refused = Pay(Context(), opts(resource_.url("/paid")));
  ASSERT_FALSE(refused.Err);
  EXPECT_EQ(refused.Err.error().text, "spend was recorded before");
  EXPECT_EQ(refused.Result.Tx, TxOf('a'));
  EXPECT_FALSE(doc().LastRecorded);
  EXPECT_EQ(doc().LastRefused, "spend was recorded before");

  ledger_.always(200, R"({"ok":true})");
  resource_.fac->settlement.transaction = TxOf('b');
  // The next payment is not blocked by the refused one, and clears LastRefused once it is
  // recorded.
  const PayOutcome next = Pay(Context(), opts(resource_.url("/paid")));
  ASSERT_TRUE(next.Err) << next.Err.error().text;
  auto posted = spends();
  ASSERT_EQ(posted.size(), 2u);  // 409 is not tried again, nor posted before the next payment
  EXPECT_EQ(posted[0]["tx"], TxOf('a'));
  EXPECT_EQ(posted[1]["tx"], TxOf('b'));
  EXPECT_TRUE(doc().LastRecorded);
  EXPECT_TRUE(doc().LastRefused.empty());
}

// The preview's own policy steps: the kill switch, the ledger's freeze, and the seeding of the
// day counter into the log.
TEST_F(PayFlow, PreviewKeepsThePolicy) {
  // Each policy step is checked in turn: the kill switch first, then a freeze answer from the
  // ledger.
  ASSERT_TRUE(update([&](Doc& d) { d.Killed = true; }));
  PayOptions o = opts(resource_.url("/paid"));
  EXPECT_EQ(Preview(Context(), o).Err.error().text, "wallet kill switch is on");
  ASSERT_TRUE(update([&](Doc& d) { d.Killed = false; }));
  ledger_.onGet(200, R"({"ok":true,"summary":{"agent":"a","frozen":false}})");
  EXPECT_EQ(Preview(Context(), o).Err.error().text, "wallet is frozen on the ledger");
  ledger_.onGet(404, "{}");

  // 4995000 is already spent today. With the price of 10000 that makes 5005000, which the test
  // expects to be over the day's limit.
  ASSERT_TRUE(update([&](Doc& d) {
    d.SpentDay = DayKey(now_);
    d.SpentAtomic = "4995000";
  }));
  const PayOutcome over = Preview(Context(), o);
  EXPECT_EQ(over.Err.error().text, "Payment stopped: over today's limit");
  const spendLog l = log();
  // Preview copies the day counter into the log as one settled entry, and adds no reservation of
  // its own.
  ASSERT_EQ(l.Entries.size(), 1u);  // seeded, nothing reserved
  EXPECT_EQ(l.Entries[0].Amount, "4995000");
  EXPECT_EQ(l.Entries[0].State, "settled");
  EXPECT_EQ(resource_.fac->verifies, 0);
}

}  // namespace
}  // namespace zarn::wallet
