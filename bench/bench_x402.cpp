// Cost of the payer's and the paywall's x402 work in process: creating and signing one payment
// (selection, EIP-712 signature, payload JSON and header), decoding a challenge, and the
// paywall's answer to an unpaid request.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "eth/key.hpp"
#include "x402/client.hpp"
#include "x402/middleware.hpp"

namespace {

using namespace zarn;
using namespace zarn::x402;

// Payee address used both as payTo in the challenge and as the payee of the priced route, so the
// benchmarks that build a payment and answer an unpaid request price the same recipient.
constexpr char kPayee[] = "0x1563915e194D8CfBA1943570603F7606A3115508";

// Builds a version 2 payment-required body with exactly one "exact" requirement on eip155:84532
// for amount 10000, which is the network the client below registers a signer for.
Json ChallengeJSON() {
  return {{"x402Version", 2},
          {"error", "Payment required"},
          {"resource",
           {{"url", "http://127.0.0.1:4021/report"},
            {"description", "Daily report"},
            {"mimeType", "application/json"}}},
          {"accepts",
           {{{"scheme", "exact"},
             {"network", "eip155:84532"},
             {"amount", "10000"},
             {"asset", "0x036CbD53842c5426634e7929541eC2318f3dCF7e"},
             {"payTo", kPayee},
             {"maxTimeoutSeconds", 300},
             {"extra", {{"name", "USDC"}, {"version", "2"}}}}}}};
}

void BM_CreatePayment(benchmark::State& state) {
  // Setup stays outside the timed loop: the key is 64 hex '1' digits, the challenge is parsed
  // once, and each iteration measures only CreatePayment; the dereferences assume setup succeeded.
  Client client;
  client.Register("eip155:84532",
                  std::make_shared<ExactEvm>(*eth::KeyFromHex(std::string(64, '1'))));
  const auto challenge = *ParseChallenge(ChallengeJSON());
  for (auto _ : state) {
    auto p = client.CreatePayment(challenge);
    // Touching the header value keeps the whole payment result observable, so the compiler cannot
    // drop the work.
    benchmark::DoNotOptimize(p->headerValue.data());
  }
}
BENCHMARK(BM_CreatePayment);

// The share of BM_CreatePayment that is the secp256k1 signature itself.
void BM_SignDigestOnly(benchmark::State& state) {
  const auto key = *eth::KeyFromHex(std::string(64, '1'));
  eth::Hash256 digest{};
  for (auto _ : state) {
    // Bumping the first byte gives each iteration a different digest to sign; it wraps after 256
    // iterations, so digests repeat in cycles of 256.
    digest[0]++;
    auto sig = key.SignDigest(digest);
    benchmark::DoNotOptimize(sig->data());
  }
}
BENCHMARK(BM_SignDigestOnly);

void BM_DecodeChallenge(benchmark::State& state) {
  // The header is encoded once, so the loop times decoding alone; the empty second argument means
  // no body goes with the header.
  const std::string header = EncodeHeader(ChallengeJSON());
  for (auto _ : state) {
    auto c = DecodeChallenge(header, "");
    benchmark::DoNotOptimize(c->accepts.data());
  }
}
BENCHMARK(BM_DecodeChallenge);

// A facilitator whose three calls return default results directly, so any call made through it
// involves no network.
class Unused : public Facilitator {
 public:
  FacilitatorResult<VerifyResponse> Verify(const Context&, const Json&, const Json&) override {
    return VerifyResponse{};
  }
  FacilitatorResult<Settlement> Settle(const Context&, const Json&, const Json&) override {
    return Settlement{};
  }
  FacilitatorResult<std::vector<SupportedKind>> Supported(const Context&) override { return {}; }
};

void BM_UnpaidChallenge(benchmark::State& state) {
  // The request below carries no payment header, so each Screen call times building the answer to
  // an unpaid request.
  const Route r = PricedRoute("GET /answer", "eip155:84532", kPayee, "$0.01", 120,
                              "ZARN bot answer", "application/json");
  MiddlewareOptions opts;
  opts.facilitator = std::make_shared<Unused>();
  auto mw = *Middleware::Create({r}, opts);
  net::ServerRequest req;
  req.method = "GET";
  req.target = "/answer";
  req.headers = {{"Host", "127.0.0.1:8410"}, {"Accept", "application/json"}};
  for (auto _ : state) {
    auto s = mw->Screen(req);
    benchmark::DoNotOptimize(s.answer.body.data());
  }
}
BENCHMARK(BM_UnpaidChallenge);

}  // namespace

// Supplies main, which runs every registered benchmark.
BENCHMARK_MAIN();
