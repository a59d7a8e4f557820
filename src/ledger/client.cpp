/*
 * Talks to the ledger over HTTP. A Client keeps its base URLs in URLs, and each call tries them in
 * order through Attempt, which sends one request on the client's transport or a fresh
 * CurlTransport and decodes the answer with DecodeReply. MakeRequest gives every request a fixed
 * timeout, no redirects and a body limit. ResolveURLs supplies the bases: either one sanitized
 * override or the build's default hosts. Post moves the base that accepted a message to the front
 * of URLs so later calls try it first; Lookup and Get leave the order alone.
 */
#include "ledger/client.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/json.hpp"
#include "base/settings.hpp"
#include "base/strings.hpp"
#include "net/url.hpp"

namespace zarn::ledger {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kNoLedger = "no ledger";
constexpr std::string_view kNotRegistered = "not registered";
// Ledger replies are flat; anything nested deeper is not taken as a reply, which also keeps
// later copies and dumps of hostile bodies shallow.
constexpr int kMaxReplyDepth = 64;

Error Err(std::string_view text) { return Error{ErrorCode::kFailed, std::string(text)}; }

std::string_view TrimSlashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

// Percent-encodes every byte that is not unreserved, using uppercase hex, so an address cannot add
// path segments or a query: "a/b" becomes "a%2Fb".
std::string EscapeSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    if (net::IsUnreserved(ch)) {
      out.push_back(ch);
    } else {
      const auto c = static_cast<unsigned char>(ch);
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// ---- requests ----

net::Request MakeRequest(std::string method, std::string url) {
  net::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.timeout = std::chrono::seconds(10);
  req.followRedirects = false;
  req.maxBody = kMaxReplyBytes;
  // Keeping the status when the body fails lets Attempt report the ledger's status code together
  // with the transport's error.
  req.keepStatusOnBodyError = true;
  return req;
}

void AddUserAgent(const Client& c, net::Request& req) {
  if (!c.Agent.empty()) req.headers.emplace_back("User-Agent", c.Agent);
}

net::Request GetRequest(const Client& c, std::string url) {
  net::Request req = MakeRequest("GET", std::move(url));
  req.headers.emplace_back("Accept", "application/json");
  AddUserAgent(c, req);
  return req;
}

// Sends one request to one base and decodes the answer.
ReplyResult Attempt(const Client& c, const Context& ctx, const net::Request& req,
                    const std::string& base) {
  Result<net::Response> resp;
  if (c.HTTP) {
    resp = c.HTTP->Do(ctx, req);
  } else {
    net::CurlTransport fresh;
    resp = fresh.Do(ctx, req);
  }
  ReplyResult out;
  if (!resp) {
    out.reply.Ledger = base;
    out.err = resp.error();
    return out;
  }
  if (resp->bodyError) {
    // The status is the ledger's answer even when its body was cut: a 409 stays a 409, a 404
    // stays "not registered". The text is the transport's.
    out.reply.Status = resp->status;
    out.reply.Ledger = base;
    out.err = *resp->bodyError;
    return out;
  }
  out.reply = DecodeReply(resp->status, resp->body, base);
  // err is set on every failed path (transport failure, cut body or refused reply), which Lookup
  // relies on when it reads *r.err.
  if (!out.reply.OK) out.err = Err(out.reply.Error);
  return out;
}

// An absent or null member leaves out unchanged; any other non-text value fails the whole summary.
Status TextMember(const ordered_json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(std::string("bad summary: ") + key + " is not a text");
  out = it->get<std::string>();
  return {};
}

}  // namespace

std::optional<net::URL> ParseEndpoint(std::string_view s) {
  auto u = net::ParseURL(s);
  // Refuses URLs with user information or without a host. A bracketed literal must parse as IPv6,
  // and a name may hold only unreserved characters.
  if (!u || u->hasUser || u->host.empty()) return std::nullopt;
  if (u->ipLiteral) {
    in6_addr addr{};
    if (::inet_pton(AF_INET6, u->host.c_str(), &addr) != 1) return std::nullopt;
  } else if (!std::all_of(u->host.begin(), u->host.end(), net::IsUnreserved)) {
    return std::nullopt;
  }
  if (u->hasPort) {
    // Only a port of one to five characters with a value of at most 65535 is accepted, so "65536"
    // and an empty port after ':' are refused.
    if (u->port.empty() || u->port.size() > 5) return std::nullopt;
    long value = 0;
    for (char c : u->port) value = value * 10 + (c - '0');
    if (value > 65535) return std::nullopt;
  }
  return u;
}

bool IsUnusedHost(std::string_view written) {
  // Lowercases and drops one trailing dot, then matches the explorer domain itself or any name
  // under it, or the refused IPv4 text. An empty setting turns its check off.
  std::string host = base::ToLowerASCII(written);
  // "host." names the same host as "host".
  if (!host.empty() && host.back() == '.') host.pop_back();
  const std::string explorer = base::ToLowerASCII(settings::kExplorerDomain);
  if (!explorer.empty() && (host == explorer || base::EndsWith(host, "." + explorer))) {
    return true;
  }
  return !settings::kRefusedIPv4.empty() && host == settings::kRefusedIPv4;
}

std::string EndpointPath(std::string_view type) {
  if (type == "batch") return "operator/batch";
  if (type == "spend") return "ledger/spend";
  if (type == "xrevoke") return "bind/x/revoke";
  return std::string(type);
}

Result<std::string> SanitizeBase(std::string_view text) {
  const auto u = ParseEndpoint(base::TrimView(text));
  if (!u) return Fail("bad ledger url");
  const std::string written = u->ipLiteral ? "[" + u->host + "]" : u->host;
  const std::string host = base::ToLowerASCII(written);
  if (IsUnusedHost(host)) return Fail("ledger host is not used");
  const bool local = host == "127.0.0.1" || host == "localhost";
  if (u->scheme != "https" && !(u->scheme == "http" && local)) return Fail("bad ledger url");

  std::string out = u->scheme + "://" + written;
  if (u->hasPort) out += ":" + u->port;
  out += TrimSlashes(u->path);
  return out;
}

std::vector<std::string> DefaultBases(std::string_view primaryHost, std::string_view fallbackHost) {
  std::vector<std::string> bases;
  // A build without deployment settings keeps placeholder hosts; never send anything there.
  for (std::string_view host : {primaryHost, fallbackHost}) {
    if (settings::IsPlaceholderHost(host)) continue;
    bases.push_back("https://" + std::string(host) + std::string(settings::kLedgerPath));
  }
  return bases;
}

Result<std::vector<std::string>> ResolveURLs(std::string_view overrideBase) {
  // A non-blank override replaces the defaults entirely and yields exactly one base.
  if (!base::IsBlank(overrideBase)) {
    auto one = SanitizeBase(overrideBase);
    if (!one) return Fail(one.error());
    return std::vector<std::string>{*one};
  }
  std::vector<std::string> bases =
      DefaultBases(settings::kLedgerPrimaryHost, settings::kLedgerFallbackHost);
  if (bases.empty()) {
    return Fail("ledger hosts are not configured in this build; set --ledger or ZARN_AGENT_LEDGER");
  }
  return bases;
}

LedgerReply DecodeReply(int status, std::string_view body, std::string_view base) {
  LedgerReply r;
  r.Status = status;
  r.Ledger = std::string(base);
  // The body is cut to kMaxReplyBytes, and only a JSON object nested within 64 levels is kept as
  // Body.
  body = body.substr(0, std::min(body.size(), kMaxReplyBytes));

  if (auto j = base::ParseJSON(body, kMaxReplyDepth); j && j->is_object()) r.Body = std::move(*j);
  bool ok = false;
  std::string error;
  if (r.Body) {
    auto okIt = r.Body->find("ok");
    ok = okIt != r.Body->end() && okIt->is_boolean() && okIt->get<bool>();
    auto errIt = r.Body->find("error");
    if (errIt != r.Body->end() && errIt->is_string()) error = errIt->get<std::string>();
  }
  // Success needs both status 200 and "ok": true. For example, 200 with {"ok":false,"error":"x"}
  // gives Error "x", and 201 with "ok": true but no error text gives "HTTP 201".
  if (ok && status == 200) {
    r.OK = true;
    return r;
  }
  r.Error = error.empty() ? "HTTP " + std::to_string(status) : std::move(error);
  return r;
}

Result<Summary> ReadSummary(const ordered_json& body) {
  Summary s;
  auto it = body.find("summary");
  if (it == body.end() || it->is_null()) return s;
  if (!it->is_object()) return Fail("bad summary: not an object");
  const ordered_json& obj = *it;
  const std::pair<const char*, std::string*> texts[] = {
      {"agent", &s.Agent},   {"code", &s.Code},       {"platform", &s.Platform},
      {"payout", &s.Payout}, {"version", &s.Version},
  };
  for (const auto& [key, field] : texts) {
    if (auto st = TextMember(obj, key, *field); !st) return Fail(st.error());
  }
  if (auto on = obj.find("online"); on != obj.end() && !on->is_null()) {
    if (!on->is_boolean()) return Fail("bad summary: online is not a boolean");
    s.Online = on->get<bool>();
  }
  if (auto seen = obj.find("lastSeen"); seen != obj.end() && !seen->is_null()) {
    // nlohmann reports unsigned values as integers too, so signed values are taken first and
    // unsigned ones only up to INT64_MAX; 18446744073709551615 or 1.5 fails.
    if (seen->is_number_integer() && !seen->is_number_unsigned()) {
      s.LastSeen = seen->get<std::int64_t>();
    } else if (seen->is_number_unsigned() &&
               seen->get<std::uint64_t>() <=
                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      s.LastSeen = static_cast<std::int64_t>(seen->get<std::uint64_t>());
    } else {
      return Fail("bad summary: lastSeen is not a 64-bit integer");
    }
  }
  return s;
}

ReplyResult Client::Post(const Context& ctx, std::string_view type, const Envelope& envelope) {
  // The type and the serialized envelope are checked once, before any request, and the same body
  // is sent to each base.
  if (!IsMessageType(type)) return {LedgerReply{}, Err("bad type")};
  auto wire = EnvelopeJSON(envelope);
  if (!wire) return {LedgerReply{}, wire.error()};
  if (URLs.empty()) return {LedgerReply{}, Err(kNoLedger)};

  const std::string path = EndpointPath(type);
  ReplyResult last;
  for (std::size_t i = 0; i < URLs.size(); ++i) {
    const std::string base = URLs[i];
    net::Request req = MakeRequest("POST", std::string(TrimSlashes(base)) + "/" + path);
    req.headers.emplace_back("Content-Type", "application/json");
    AddUserAgent(*this, req);
    req.body = *wire;
    last = Attempt(*this, ctx, req, base);
    if (last.reply.OK) {
      // Later calls start with the base that answered.
      std::rotate(URLs.begin(), URLs.begin() + static_cast<std::ptrdiff_t>(i),
                  URLs.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return last;
    }
  }
  // When every base fails, the result is the last base's attempt alone.
  return last;
}

Result<LookupResult> Client::Lookup(const Context& ctx, std::string_view address) {
  if (URLs.empty()) return Fail(std::string(kNoLedger));
  bool notFound = false;
  Error last;
  for (const std::string& base : URLs) {
    const net::Request req =
        GetRequest(*this, std::string(TrimSlashes(base)) + "/agents/" + EscapeSegment(address));
    ReplyResult r = Attempt(*this, ctx, req, base);
    // A 404 marks the address as not registered, but the remaining bases are still tried. Any
    // later success wins, and if none succeeds, a 404 seen anywhere outranks other errors.
    if (r.reply.Status == 404) {
      notFound = true;
      last = Error{ErrorCode::kNotFound, std::string(kNotRegistered)};
      continue;
    }
    if (!r.reply.OK) {
      last = *r.err;
      continue;
    }
    // An OK reply always carries a Body, since DecodeReply needs an object's "ok" to succeed. A
    // malformed summary ends the lookup without trying other bases.
    auto summary = ReadSummary(*r.reply.Body);
    if (!summary) return Fail(summary.error());
    return LookupResult{std::move(*summary), base};
  }
  if (notFound) return Fail(ErrorCode::kNotFound, std::string(kNotRegistered));
  return Fail(std::move(last));
}

ReplyResult Client::Get(const Context& ctx, std::string_view path) {
  if (URLs.empty()) return {LedgerReply{}, Err(kNoLedger)};
  std::string rel(path);
  if (rel.empty() || rel.front() != '/') rel.insert(rel.begin(), '/');
  ReplyResult last;
  for (const std::string& base : URLs) {
    last = Attempt(*this, ctx, GetRequest(*this, std::string(TrimSlashes(base)) + rel), base);
    if (last.reply.OK) return last;
    const int st = last.reply.Status;
    // 400, 404 and 409 are the ledger's own answer and end the search; transport errors and other
    // statuses move on to the next base.
    if (st == 400 || st == 404 || st == 409) return last;
  }
  return last;
}

}  // namespace zarn::ledger
