#include "wallet/paywall.hpp"

#include <nlohmann/json.hpp>

#include "agent/wallet_home.hpp"
#include "base/settings.hpp"
#include "base/strings.hpp"
#include "wallet/amounts.hpp"
#include "wallet/pay.hpp"
#include "wallet/wallet.hpp"
#include "x402/facilitator.hpp"
#include "x402/middleware.hpp"

namespace zarn::wallet {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDescription = "ZARN bot answer";
constexpr std::string_view kMime = "application/json";
// Asking the facilitator what it supports when the server starts; the first payment asks
// again when this did not get through.
constexpr auto kSyncTimeout = 30s;

std::string ReceiptLine(const receipt& r) {
  nlohmann::ordered_json j;
  j["at"] = r.at;
  j["network"] = r.network;
  j["tx"] = r.tx;
  if (!r.payer.empty()) j["payer"] = r.payer;
  if (!r.amount.empty()) j["amount"] = r.amount;
  if (!r.resource.empty()) j["resource"] = r.resource;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string stamp(const std::function<Time()>& clock) {
  return UTCText(clock ? clock() : std::chrono::system_clock::now());
}

Status appendReceipt(const base::Dir& dir, receipt r) {
  if (r.at.empty()) r.at = stamp({});
  return dir.appendLine(kReceiptFile, ReceiptLine(r), 0600);
}

Result<PaywallHandler> Paywall(std::string_view root, std::string_view name, std::string_view price,
                               std::string_view path, const SecureBytes* passphrase,
                               std::shared_ptr<x402::Facilitator> facilitator,
                               std::function<Time()> clock) {
  auto layout = agent::Open(root, name);
  if (!layout) return Fail(layout.error());
  auto agentDir = agent::OpenDir(*layout);
  if (!agentDir) return Fail(agentDir.error());
  // The payee is the address of the key itself, never a text from a file; the key is wiped as
  // soon as the address is known, and the server holds none. Receiving needs no policy: a
  // killed or frozen wallet still receives.
  std::string payee;
  {
    auto home = agent::OpenWalletHome(*layout, passphrase, /*create=*/false);
    if (!home) return Fail(home.error());
    auto key = OpenWalletKey(*home, passphrase);
    if (!key) return Fail(key.error());
    payee = AddressOf(*key);
    wipeKey(*key);
  }
  const std::string route = path.empty() ? std::string(kDefaultPaidPath) : std::string(path);
  if (route.front() != '/' || route.find(' ') != std::string::npos) return Fail("path");
  std::string dollars = base::Trim(price);
  if (dollars.empty()) return Fail("price");
  if (dollars.front() != '$') dollars.insert(0, "$");
  if (!facilitator) {
    facilitator = std::make_shared<x402::HTTPFacilitator>(std::string(settings::kFacilitatorURL));
  }

  // Receipts go to the agent directory, which the account the server runs as can append to.
  auto dir = std::make_shared<base::Dir>(std::move(*agentDir));
  x402::MiddlewareOptions opts;
  opts.facilitator = std::move(facilitator);
  if (clock) {
    opts.now = [clock] {
      return std::chrono::duration_cast<std::chrono::seconds>(clock().time_since_epoch()).count();
    };
  }
  opts.onSettled = [dir, route, clock](const net::ServerRequest&, const x402::Settlement& s,
                                       const x402::Requirement& paid) {
    if (!s.success) return;
    receipt r;
    r.at = stamp(clock);
    r.network = s.network.empty() ? std::string(kNetwork) : s.network;
    r.tx = s.transaction;
    r.payer = s.payer;
    // The facilitator's settle answer need not name the amount: the route's price was paid.
    r.amount = s.amount.empty() ? paid.amount : s.amount;
    r.resource = route;
    (void)appendReceipt(*dir, std::move(r));  // the paid answer does not depend on the log
  };
  auto mw = x402::Middleware::Create(
      {x402::PricedRoute("GET " + route, std::string(kNetwork), payee, dollars,
                         kChallengeCapSeconds, std::string(kDescription), std::string(kMime))},
      std::move(opts));
  if (!mw) return Fail(mw.error());
  PaywallHandler h;
  h.middleware = std::move(*mw);
  h.paid = [](const net::ServerRequest&) {
    return net::ServerResponse{
        200, {{"Content-Type", std::string(kMime)}}, std::string(kPaidAnswer)};
  };
  return h;
}

Status ServePaywall(const Context& ctx, std::string_view root, std::string_view name,
                    std::string_view price, std::string_view path, std::string_view listen,
                    const SecureBytes* passphrase, std::shared_ptr<x402::Facilitator> facilitator,
                    std::function<Time()> clock, std::function<void(int)> ready,
                    std::function<Status()> beforeServe,
                    std::function<void(const std::string&)> warn, ClientShares shares) {
  auto handler = Paywall(root, name, price, path, passphrase, std::move(facilitator), clock);
  if (!handler) return Fail(handler.error());
  net::ServerOptions so;
  so.maxConnectionsPerClient = shares.connections;
  so.maxJobsPerClient = shares.payments;
  auto server = net::Server::Listen(listen.empty() ? kDefaultListen : listen, so);
  if (!server) return Fail(server.error());
  // Before the first byte from the network, the facilitator's included.
  if (beforeServe) {
    if (auto st = beforeServe(); !st) return st;
  }
  if (ready) ready((*server)->port());
  auto mw = handler->middleware;
  // A facilitator that cannot be reached or does not take this payment is said at once, not
  // first found by a payer.
  (void)(*server)->Offload([mw, warn](const Context& serving) {
    auto synced = mw->Sync(serving.WithTimeout(kSyncTimeout));
    if (!synced && warn && !serving.done()) {
      warn("facilitator " + std::string(settings::kFacilitatorURL) + ": " + synced.error().text +
           " (each payment asks it again)");
    }
  });
  return (*server)->Serve(ctx, x402::Host(**server, mw, handler->paid), 3s);
}

}  // namespace zarn::wallet
