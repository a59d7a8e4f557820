// The paywall reads PAYMENT-SIGNATURE headers and request targets from anyone. Input: the
// target up to the first newline, then the header value. Screening needs no facilitator.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "x402/middleware.hpp"

using namespace zarn;
using namespace zarn::x402;

namespace {

// Each call aborts, so the fuzzer reports a crash if screening ever reaches a facilitator; the
// target checks Screen alone.
class NoFacilitator : public Facilitator {
 public:
  FacilitatorResult<VerifyResponse> Verify(const Context&, const Json&, const Json&) override {
    std::abort();
  }
  FacilitatorResult<Settlement> Settle(const Context&, const Json&, const Json&) override {
    std::abort();
  }
  FacilitatorResult<std::vector<SupportedKind>> Supported(const Context&) override { std::abort(); }
};

std::shared_ptr<Middleware> Make() {
  const std::string payee = "0x1563915e194D8CfBA1943570603F7606A3115508";
  // Two priced routes for one network and payee: an exact method and path, and a path pattern with
  // a parameter and a trailing wildcard, so fuzzed targets reach both kinds of matching.
  const std::vector<Route> routes = {PricedRoute("GET /answer", "eip155:84532", payee, "$0.01"),
                                     PricedRoute("/files/:id/*", "eip155:84532", payee, "$0.01")};
  MiddlewareOptions opts;
  opts.facilitator = std::make_shared<NoFacilitator>();
  return *Middleware::Create(routes, opts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input and kept for all later ones, so one middleware serves the whole run.
  static const std::shared_ptr<Middleware> mw = Make();
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // With no newline, npos makes substr take the whole input as the target, and no
  // PAYMENT-SIGNATURE header is added.
  const auto nl = in.find('\n');
  net::ServerRequest req;
  req.method = "GET";
  req.target = std::string(in.substr(0, nl));
  req.headers = {{"Host", "h"}};
  if (nl != std::string_view::npos)
    req.headers.emplace_back("PAYMENT-SIGNATURE", std::string(in.substr(nl + 1)));
  // Kinds other than kAnswer and kPay pass without further checks.
  const auto s = mw->Screen(req);
  using Kind = Middleware::Screened::Kind;
  if (s.kind == Kind::kAnswer) {
    // Every answer here is a challenge whose header decodes.
    if (s.answer.status != 402) std::abort();
    // The challenge must be present and decode, here with an empty second argument.
    const auto h = net::FindHeader(s.answer.headers, "PAYMENT-REQUIRED");
    if (!h || !DecodeChallenge(*h, "")) std::abort();
  }
  // A request sent on to pay must carry a JSON object payload with an "accepted" member.
  if (s.kind == Kind::kPay && (!s.payload.is_object() || !s.payload.contains("accepted"))) {
    std::abort();
  }
  return 0;
}
