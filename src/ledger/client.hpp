// The ledger's HTTP API under an ordered list of base URLs (primary first). Every request tries
// the bases in order and stops at the first success; a post also moves the base that answered
// to the front. All responses are decoded by one rule (DecodeReply).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "ledger/envelope.hpp"
#include "net/http.hpp"
#include "net/url.hpp"

namespace zarn::ledger {

// At most this much of any ledger response is read.
inline constexpr std::size_t kMaxReplyBytes = 8192;

// The outcome of one request to one base.
struct LedgerReply {
  // The status was exactly 200 and the body a JSON object whose "ok" is the boolean true.
  bool OK = false;
  // 0 when no response was received.
  int Status = 0;
  // On a refused request the response's "error" text, else "HTTP <status>"; empty when OK and
  // when no response was received.
  std::string Error;
  // The base URL this result came from.
  std::string Ledger;
  // The response when it is a JSON object.
  std::optional<nlohmann::ordered_json> Body;
};

// A reply together with the error of the request (none when the reply is OK).
struct ReplyResult {
  LedgerReply reply;
  std::optional<zarn::Error> err;
};

// An agent as the ledger reports it.
struct Summary {
  std::string Agent;
  bool Online = false;
  std::int64_t LastSeen = 0;
  std::string Code;
  std::string Platform;
  std::string Payout;
  std::string Version;
};

struct LookupResult {
  Summary summary;
  std::string base;  // the base URL that answered
};

struct Client {
  std::vector<std::string> URLs;
  // Absent: each request goes through a fresh libcurl transport with the 10-second request
  // time-out and redirects not followed.
  std::shared_ptr<net::Transport> HTTP;
  // The User-Agent header; none is sent when empty.
  std::string Agent;

  // Posts a signed envelope to the type's endpoint. Errors: "bad type" (nothing sent), "no
  // ledger", the ledger's error, "HTTP <status>", transport errors.
  ReplyResult Post(const Context& ctx, std::string_view type, const Envelope& envelope);
  // The summary of an agent from GET <base>/agents/<address>. A 404 means "not registered".
  Result<LookupResult> Lookup(const Context& ctx, std::string_view address);
  // GET <base><path>; a 400, 404 or 409 answer ends the attempt without trying later bases.
  ReplyResult Get(const Context& ctx, std::string_view path);
};

// The ledger bases to use: the two default bases when overrideBase is blank, else only the
// sanitised override. Default hosts that are still placeholders are never used; with none
// configured the error says how to give one.
Result<std::vector<std::string>> ResolveURLs(std::string_view overrideBase);

// The built-in bases for two ledger hosts, primary first: https://<host>/agent-ledger/api for
// each host that is not a placeholder.
std::vector<std::string> DefaultBases(std::string_view primaryHost, std::string_view fallbackHost);

// Checks an operator-supplied base URL and returns it cleaned (no trailing "/", query or
// fragment). Errors: "bad ledger url", "ledger host is not used".
Result<std::string> SanitizeBase(std::string_view text);

// The reading of an endpoint URL shared by the ledger and other services' endpoints: the
// strict URL reading plus no user information, a host of unreserved characters or a valid IPv6
// literal, and a port of one to five digits up to 65535.
std::optional<net::URL> ParseEndpoint(std::string_view text);
// True for the explorer domain, any of its sub-domains and the refused IPv4 address (case and
// a final dot ignored): hosts that no request is ever sent to.
bool IsUnusedHost(std::string_view host);

// The endpoint path of a message type ("spend" -> "ledger/spend").
std::string EndpointPath(std::string_view type);

// Decodes one response; body is cut to kMaxReplyBytes first. The reply's Error is set exactly
// when it is not OK.
LedgerReply DecodeReply(int status, std::string_view body, std::string_view base);

// Reads the "summary" member of a lookup response (absent or null gives an empty Summary).
Result<Summary> ReadSummary(const nlohmann::ordered_json& body);

}  // namespace zarn::ledger
