// The receiving side: a paywall that charges a fixed USDC price for one path of a small HTTP
// server into the bot wallet, and the receipt log receipts.jsonl.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/dir.hpp"
#include "base/error.hpp"
#include "base/secure.hpp"
#include "net/server.hpp"
#include "wallet/policy.hpp"

namespace zarn::x402 {
class Facilitator;
class Middleware;
}  // namespace zarn::x402

namespace zarn::wallet {

inline constexpr std::string_view kReceiptFile = "receipts.jsonl";
inline constexpr std::string_view kDefaultPaidPath = "/answer";
inline constexpr std::string_view kPaidAnswer = R"({"ok":true})";
inline constexpr std::string_view kDefaultListen = ":8410";

struct receipt {
  std::string at;
  std::string network;
  std::string tx;
  std::string payer;
  std::string amount;
  std::string resource;
};

// The guarded handler: the payment middleware around the fixed paid answer. It holds no key.
struct PaywallHandler {
  std::shared_ptr<x402::Middleware> middleware;
  std::function<net::ServerResponse(const net::ServerRequest&)> paid;
};

// facilitator absent: the deployment's facilitator; clock absent: the system clock.
Result<PaywallHandler> Paywall(std::string_view root, std::string_view name, std::string_view price,
                               std::string_view path, const SecureBytes* passphrase,
                               std::shared_ptr<x402::Facilitator> facilitator = nullptr,
                               std::function<Time()> clock = {});

// What one client address may take of the server: connections, and payments waiting for the
// facilitator (0: no limit). Clients on the loopback interface are exempt.
struct ClientShares {
  std::size_t connections = 64;
  std::size_t payments = 4;
};

// Paywall, then listens on listen (":8410" when empty) and serves until ctx ends, each client
// within its shares; then stops within 3 seconds. beforeServe, when given, runs once the socket is
// bound and before anything is read from the network (the command drops root there); its failure
// ends the server. ready, when given, is told the port after that; warn, one line when the
// facilitator does not answer what the paywall needs when it starts.
Status ServePaywall(const Context& ctx, std::string_view root, std::string_view name,
                    std::string_view price, std::string_view path, std::string_view listen,
                    const SecureBytes* passphrase,
                    std::shared_ptr<x402::Facilitator> facilitator = nullptr,
                    std::function<Time()> clock = {}, std::function<void(int)> ready = {},
                    std::function<Status()> beforeServe = {},
                    std::function<void(const std::string&)> warn = {}, ClientShares shares = {});

// One whole line of compact JSON appended in one write to receipts.jsonl (mode 0600).
Status appendReceipt(const base::Dir& dir, receipt r);
// RFC 3339 UTC with whole seconds of the clock's time (the system clock when absent).
std::string stamp(const std::function<Time()>& clock);

}  // namespace zarn::wallet
