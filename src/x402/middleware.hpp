// The resource-server side of x402: a middleware that guards routes with a price, answers
// unpaid requests with the 402 challenge, and verifies and settles presented payments through a
// facilitator around the protected handler. It works on the plain request and response values
// of net/server.hpp, so any HTTP server can host it.
//
// A payment is checked here before the facilitator hears of it, so that junk costs no round
// trip: `accepted` must be one of the route's requirements; the authorisation must pay exactly
// the amount to the route's payee, be valid now (validAfter up to kClockSlackSeconds ahead of
// this clock is allowed) and carry an EIP-712 signature by `from` under the route's asset
// domain; and its nonce must not have been taken on before. Each failure is a 402 with its
// reason. An authorisation that passed is held until its validBefore (and the slack) whatever
// the facilitator says, so the same payment presented twice, also at once, is verified and
// settled once, and the other presentation gets a 402 "invalid_exact_evm_nonce_already_used".
// It is let go only when the facilitator gave no verdict on it or the handler failed, so that
// the payer may present it again. Payments by smart-contract wallets (EIP-1271 signatures) are
// not taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/server.hpp"
#include "x402/facilitator.hpp"
#include "x402/nonces.hpp"
#include "x402/wire.hpp"

namespace zarn::x402 {

// How far ahead of this machine's clock a payer's clock may be for its validAfter.
inline constexpr std::int64_t kClockSlackSeconds = 5;
// Authorisations remembered at most (about 4 MiB when full).
inline constexpr std::size_t kSeenNonces = 65536;

// The reasons of payments refused before the facilitator is asked, in its own words.
inline constexpr std::string_view kInvalidPayload = "invalid_payload";
inline constexpr std::string_view kRecipientMismatch = "invalid_exact_evm_recipient_mismatch";
inline constexpr std::string_view kValueMismatch =
    "invalid_exact_evm_payload_authorization_value_mismatch";
inline constexpr std::string_view kNotYetValid =
    "invalid_exact_evm_payload_authorization_valid_after";
inline constexpr std::string_view kExpired = "invalid_exact_evm_payload_authorization_valid_before";
inline constexpr std::string_view kBadSignature = "invalid_exact_evm_signature";
inline constexpr std::string_view kNonceUsed = "invalid_exact_evm_nonce_already_used";

struct PaymentOption {
  std::string scheme = "exact";
  std::string network;
  std::string payTo;  // announced as written
  // A dollar price ("$0.01", "0.01"), charged in the network's default stablecoin, cut (not
  // rounded) to its decimals...
  std::string price;
  // ...or, when price is empty, an amount in atomic units of this asset (extra then names the
  // token's EIP-712 domain).
  std::string amount;
  std::string asset;
  std::int64_t maxTimeoutSeconds = 300;
  Json extra;  // merged over the default asset's {name, version}
};

struct Route {
  // "GET /path" or "/path" (every method). Paths compare without regard to case, with escapes
  // decoded, repeated and trailing "/" ignored; "*" matches any characters, ":name" or "[name]"
  // one segment, and a trailing "/*" also the bare prefix. A HEAD request is priced like GET
  // but never charged: it always gets the challenge, with or without a payment.
  std::string key;
  std::vector<PaymentOption> accepts;
  std::string description;
  std::string mimeType;
  // The resource URL announced in the challenge; empty: http://<Host><target> of the request.
  std::string resource;
};

// A route with one exact-scheme payment of a dollar price in the network's default stablecoin.
Route PricedRoute(std::string key, std::string network, std::string payTo, std::string price,
                  std::int64_t maxTimeoutSeconds = 300, std::string description = "",
                  std::string mimeType = "");

using Handler = std::function<net::ServerResponse(const net::ServerRequest&)>;

struct MiddlewareOptions {
  std::shared_ptr<Facilitator> facilitator;
  // After each successful settlement, before the paid answer leaves: the request, the
  // facilitator's settlement and the route's requirement that was paid.
  std::function<void(const net::ServerRequest&, const Settlement&, const Requirement&)> onSettled;
  // Unix time in seconds, for the validity of authorisations; empty: the system clock.
  std::function<std::int64_t()> now;
  std::size_t seenNonces = kSeenNonces;
};

class Middleware {
 public:
  // Errors: a bad route key, "bad price <text>", a payee or asset that is not an address, a
  // network without a default asset for a dollar price, a scheme other than "exact", an asset
  // without its EIP-712 domain (extra.name and extra.version).
  static Result<std::shared_ptr<Middleware>> Create(std::vector<Route> routes,
                                                    MiddlewareOptions options);

  // Asks the facilitator which payments it handles; an error when one a route needs is
  // missing. Done lazily by the first paid request when not done before.
  Status Sync(const Context& ctx);

  // The part of a request's handling that needs no network: route matching, decoding the
  // payment, matching it against the route's requirements and checking it (see above); a
  // payment that passed is held (Screened::held) until Pay or Forget. Thread-safe.
  struct Screened {
    enum class Kind {
      kPassThrough,  // no route: the plain handler answers
      kAnswer,       // answered here (402 challenge)
      kPay,          // a payment to verify and settle: call Pay
    };
    Kind kind = Kind::kPassThrough;
    net::ServerResponse answer;
    std::size_t route = 0;
    std::size_t requirement = 0;
    Json payload;
    std::optional<SeenNonces::Key> held;
  };
  Screened Screen(const net::ServerRequest& req) const;
  // Lets go of a payment that Screen held and that will not be put to Pay.
  void Forget(const std::optional<SeenNonces::Key>& held) const;

  // Verify, run the handler with its answer held back, settle, then release the answer with
  // PAYMENT-RESPONSE. Blocks on the facilitator (each call bounded by its own time-out).
  net::ServerResponse Pay(const Context& ctx, const net::ServerRequest& req, Screened screened,
                          const Handler& handler);

  // Screen, then the plain handler or Pay.
  net::ServerResponse Handle(const Context& ctx, const net::ServerRequest& req,
                             const Handler& handler);

  struct Compiled;
  ~Middleware();

 private:
  Middleware() = default;
  net::ServerResponse Challenge402(const net::ServerRequest& req, std::size_t route,
                                   std::string_view error) const;
  struct Checked;
  std::optional<std::string_view> Check(const Json& payload, const Compiled& route,
                                        std::size_t requirement, std::int64_t now,
                                        Checked& out) const;
  std::int64_t Now() const;

  std::vector<Compiled> routes_;
  MiddlewareOptions opts_;
  std::mutex syncMu_;
  std::atomic<bool> synced_{false};
  std::unique_ptr<SeenNonces> seen_;
};

// Runs the middleware around handler on a net::Server. Answers that need no facilitator (the
// challenge, the local checks of a payment, unpriced requests) are given on the server's I/O
// thread, so handler must not block there; a payment is verified, handled and settled on one of
// the server's workers, within the client's share of them (a 429 with Retry-After beyond it),
// and a 503 answers it when they are all busy.
net::ServerHandler Host(net::Server& server, std::shared_ptr<Middleware> middleware,
                        Handler handler);

}  // namespace zarn::x402
