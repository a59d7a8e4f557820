// The rules of the development ledger, apart from HTTP: which envelopes it accepts at which
// endpoint, and what it answers about an agent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "ledger_store.hpp"

namespace zarn::devledger {

// Largest request body accepted.
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;
// An agent is online while its last heartbeat is at most this old.
inline constexpr std::int64_t kOnlineMillis = 10 * 60 * 1000;
// The base path of the production ledger; every endpoint is also served at the root.
inline constexpr std::string_view kBasePath = "/agent-ledger/api";

// An HTTP answer: status and JSON text.
struct Reply {
  int status = 200;
  std::string body;
};

// The endpoint part of a request path: "/agent-ledger/api/ledger/spend" and "/ledger/spend"
// both give "ledger/spend". Empty when the path does not start with "/".
std::string_view EndpointOf(std::string_view path);
// The message type posted to an endpoint ("ledger/spend" gives "spend"); empty if none.
std::string_view TypeOfEndpoint(std::string_view endpoint);
// Every request path that takes a POST, under both prefixes.
std::vector<std::string> PostPaths();
// The address of an agent lookup endpoint ("agents/<address>"); empty if the endpoint is
// another one.
std::string_view LookupAddress(std::string_view endpoint);

// {"ok":false,"error":text}
std::string ErrorJSON(std::string_view text);

class Ledger {
 public:
  explicit Ledger(std::unique_ptr<Store> store) : store_(std::move(store)) {}

  // Accepts the envelope posted to endpoint (200), or refuses it: 413 for a body over
  // kMaxBodyBytes, 404 for an unknown endpoint, 409 for a seq the agent used before, 400 for
  // anything else wrong with it, 500 when storage fails.
  Reply Submit(std::string_view endpoint, std::string_view body, std::int64_t nowMillis);
  // The summary of an agent (address in any letter case); 404 "not registered" until it
  // registered.
  Reply Lookup(std::string_view address, std::int64_t nowMillis);

  Store& store() { return *store_; }

 private:
  std::unique_ptr<Store> store_;
};

}  // namespace zarn::devledger
