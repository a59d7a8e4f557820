#include "x402/middleware.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include "base/hex.hpp"
#include "net/url.hpp"
#include "x402/price.hpp"

namespace zarn::x402 {
namespace {

constexpr std::string_view kJSONType = "application/json; charset=utf-8";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The path as routes see it: query and fragment dropped, escapes decoded per segment, empty
// segments (repeated and trailing "/") dropped, lower case. Always begins with "/".
std::string NormalPath(std::string_view target) {
  target = target.substr(0, target.find_first_of("?#"));
  std::string out;
  std::size_t i = 0;
  while (i <= target.size()) {
    const std::size_t j = std::min(target.find('/', i), target.size());
    const std::string_view seg = target.substr(i, j - i);
    if (!seg.empty()) {
      const auto decoded = net::PercentDecode(seg);
      out += '/';
      out += Lower(decoded ? *decoded : std::string(seg));
    }
    i = j + 1;
  }
  return out.empty() ? "/" : out;
}

// A route pattern as tokens: literal text, "*" (anything) or a one-segment parameter.
struct Token {
  enum class Kind { kText, kAny, kSegment } kind;
  std::string text;
};

std::vector<Token> CompilePattern(std::string_view normalPattern) {
  std::vector<Token> out;
  std::size_t i = 0;
  auto text = [&](char c) {
    if (out.empty() || out.back().kind != Token::Kind::kText)
      out.push_back({Token::Kind::kText, ""});
    out.back().text += c;
  };
  while (i < normalPattern.size()) {
    const char c = normalPattern[i];
    const bool segStart = i > 0 && normalPattern[i - 1] == '/';
    if (c == '*') {
      out.push_back({Token::Kind::kAny, ""});
      ++i;
    } else if (segStart && (c == ':' || c == '[')) {
      // The parameter runs to the end of the segment.
      const std::size_t end = std::min(normalPattern.find('/', i), normalPattern.size());
      out.push_back({Token::Kind::kSegment, ""});
      i = end;
    } else {
      text(c);
      ++i;
    }
  }
  return out;
}

// Matches path against tokens by dynamic programming over (token, position): linear in the
// path for each token, whatever the path holds.
bool MatchTokens(const std::vector<Token>& tokens, std::string_view path) {
  const std::size_t n = path.size();
  std::vector<char> can(n + 1, 0);  // positions reachable before the current token
  can[0] = 1;
  for (const Token& t : tokens) {
    std::vector<char> next(n + 1, 0);
    for (std::size_t p = 0; p <= n; ++p) {
      if (!can[p]) continue;
      switch (t.kind) {
        case Token::Kind::kText:
          if (path.compare(p, t.text.size(), t.text) == 0) next[p + t.text.size()] = 1;
          break;
        case Token::Kind::kAny:
          std::fill(next.begin() + static_cast<std::ptrdiff_t>(p), next.end(), 1);
          p = n;  // everything after is reachable already
          break;
        case Token::Kind::kSegment:
          for (std::size_t q = p; q < n && path[q] != '/'; ++q) next[q + 1] = 1;
          break;
      }
    }
    can = std::move(next);
  }
  return can[n] != 0;
}

std::string JSONText(std::string_view s) {
  return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool HostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == ':' || c == '[' || c == ']' || c == '_';
}

// accepted matches the server's requirement when every member but "extra" is equal (type and
// case included), it has no members of its own besides "extra", and its "extra" holds every
// member of the requirement's "extra" with the same value.
bool Matches(const Json& requirement, const Json& accepted) {
  if (!accepted.is_object()) return false;
  for (const auto& [key, value] : requirement.items()) {
    if (key == "extra") continue;
    const auto it = accepted.find(key);
    if (it == accepted.end() || *it != value) return false;
  }
  for (const auto& [key, value] : accepted.items()) {
    if (key != "extra" && !requirement.contains(key)) return false;
  }
  const auto want = requirement.find("extra");
  if (want == requirement.end() || !want->is_object() || want->empty()) return true;
  const auto got = accepted.find("extra");
  if (got == accepted.end() || !got->is_object()) return false;
  for (const auto& [key, value] : want->items()) {
    const auto it = got->find(key);
    if (it == got->end() || *it != value) return false;
  }
  return true;
}

net::ServerResponse JSONAnswer(int status, const Json& body) {
  net::ServerResponse r;
  r.status = status;
  r.headers = {{"Content-Type", std::string(kJSONType)}};
  r.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return r;
}

}  // namespace

Route PricedRoute(std::string key, std::string network, std::string payTo, std::string price,
                  std::int64_t maxTimeoutSeconds, std::string description, std::string mimeType) {
  Route r;
  r.key = std::move(key);
  PaymentOption o;
  o.network = std::move(network);
  o.payTo = std::move(payTo);
  o.price = std::move(price);
  o.maxTimeoutSeconds = maxTimeoutSeconds;
  r.accepts = {std::move(o)};
  r.description = std::move(description);
  r.mimeType = std::move(mimeType);
  return r;
}

struct Middleware::Compiled {
  std::string method;                        // upper case; empty: every method
  std::vector<std::vector<Token>> patterns;  // alternatives
  std::vector<Json> requirements;
  std::vector<Requirement> parsed;
  std::string resource;
  // The challenge JSON around the resource URL and the error.
  std::string resourceTail;  // after the url: description, mimeType, and the accepts
  // The last challenge's inputs and answer.
  struct Cache {
    std::mutex mu;
    std::string url, error;
    std::string header, body;
  };
  std::unique_ptr<Cache> cache = std::make_unique<Cache>();
};

Middleware::~Middleware() = default;

Result<std::shared_ptr<Middleware>> Middleware::Create(std::vector<Route> routes,
                                                       MiddlewareOptions options) {
  if (!options.facilitator) return Fail("no facilitator");
  std::shared_ptr<Middleware> m(new Middleware());
  m->opts_ = std::move(options);
  for (const Route& route : routes) {
    Compiled c;
    std::string_view key = route.key;
    const auto space = key.find(' ');
    std::string_view path = key;
    if (space != std::string_view::npos) {
      c.method = std::string(key.substr(0, space));
      path = key.substr(space + 1);
      while (!path.empty() && path.front() == ' ') path.remove_prefix(1);
      const bool upper =
          !c.method.empty() && std::all_of(c.method.begin(), c.method.end(),
                                           [](char ch) { return ch >= 'A' && ch <= 'Z'; });
      if (!upper) return Fail("bad route " + route.key);
    }
    if (path.empty() || path.front() != '/' || path.find(' ') != std::string_view::npos) {
      return Fail("bad route " + route.key);
    }
    const std::string normal = NormalPath(path);
    c.patterns.push_back(CompilePattern(normal));
    // A trailing "/*" matches the bare prefix too.
    if (normal.size() > 2 && normal.compare(normal.size() - 2, 2, "/*") == 0) {
      c.patterns.push_back(CompilePattern(normal.substr(0, normal.size() - 2)));
    }
    if (route.accepts.empty()) return Fail("route " + route.key + " accepts no payment");
    for (const PaymentOption& o : route.accepts) {
      if (o.scheme != "exact") return Fail("unsupported scheme " + o.scheme);
      if (!EvmChainId(o.network)) return Fail("unsupported network " + o.network);
      if (!eth::ParseAddress(o.payTo)) return Fail("payTo is not an address: " + o.payTo);
      if (o.maxTimeoutSeconds <= 0) return Fail("bad maxTimeoutSeconds");
      Json req;
      req["scheme"] = o.scheme;
      req["network"] = o.network;
      Json extra = Json::object();
      if (!o.price.empty()) {
        const DefaultAsset* asset = DefaultAssetFor(o.network);
        if (asset == nullptr) return Fail("no default asset for " + o.network);
        auto amount = DollarsToAtomic(o.price, asset->decimals);
        if (!amount) return Fail(amount.error());
        if (!eth::ParseUint256(*amount)) return Fail("bad price " + o.price);
        req["amount"] = *amount;
        req["asset"] = std::string(asset->address);
        extra["name"] = std::string(asset->name);
        extra["version"] = std::string(asset->version);
      } else {
        if (!eth::ParseUint256(o.amount)) return Fail("bad amount " + o.amount);
        if (!eth::ParseAddress(o.asset)) return Fail("asset is not an address: " + o.asset);
        req["amount"] = o.amount;
        req["asset"] = o.asset;
      }
      req["payTo"] = o.payTo;
      req["maxTimeoutSeconds"] = o.maxTimeoutSeconds;
      if (o.extra.is_object()) {
        for (const auto& [k, v] : o.extra.items()) extra[k] = v;
      }
      req["extra"] = std::move(extra);
      c.parsed.push_back(ParseRequirement(req, 2));
      c.requirements.push_back(std::move(req));
    }
    c.resource = route.resource;
    Json tail = Json::array();
    for (const auto& r : c.requirements) tail.push_back(r);
    c.resourceTail = ",\"description\":" + JSONText(route.description) +
                     ",\"mimeType\":" + JSONText(route.mimeType) +
                     "},\"accepts\":" + tail.dump(-1, ' ', false, Json::error_handler_t::replace) +
                     "}";
    m->routes_.push_back(std::move(c));
  }
  return m;
}

Status Middleware::Sync(const Context& ctx) {
  std::lock_guard<std::mutex> lock(syncMu_);
  if (synced_) return {};
  auto kinds = opts_.facilitator->Supported(ctx);
  if (!kinds) return Fail("facilitator supported: " + kinds.error().text);
  for (const Compiled& c : routes_) {
    for (const Requirement& r : c.parsed) {
      const bool found = std::any_of(kinds->begin(), kinds->end(), [&](const SupportedKind& k) {
        return k.x402Version == 2 && k.scheme == r.scheme && k.network == r.network;
      });
      if (!found) {
        return Fail("facilitator does not support " + r.scheme + " on " + r.network +
                    " (x402 version 2)");
      }
    }
  }
  synced_ = true;
  return {};
}

net::ServerResponse Middleware::Challenge402(const net::ServerRequest& req, std::size_t route,
                                             std::string_view error) const {
  const Compiled& c = routes_[route];
  std::string url = c.resource;
  if (url.empty()) {
    std::string host = req.header("Host").value_or("");
    if (host.empty() || host.size() > 255 || !std::all_of(host.begin(), host.end(), HostChar)) {
      host = "localhost";
    }
    url = "http://" + host + req.target;
  }
  // Most unpaid requests ask the same: the last answer of the route is kept.
  std::string header;
  std::string body;
  {
    std::lock_guard<std::mutex> lock(c.cache->mu);
    if (c.cache->url == url && c.cache->error == error) {
      header = c.cache->header;
      body = c.cache->body;
    }
  }
  if (header.empty()) {
    const std::string json = "{\"x402Version\":2,\"error\":" + JSONText(error) +
                             ",\"resource\":{\"url\":" + JSONText(url) + c.resourceTail;
    header = base::Base64Encode(base::AsBytes(json));
    body = "{\"error\":" + JSONText(error) + "}";
    std::lock_guard<std::mutex> lock(c.cache->mu);
    c.cache->url = url;
    c.cache->error = std::string(error);
    c.cache->header = header;
    c.cache->body = body;
  }
  net::ServerResponse r;
  r.status = 402;
  r.headers = {{std::string(kPaymentRequired), std::move(header)},
               {"Content-Type", std::string(kJSONType)},
               {"Cache-Control", "no-store"}};
  r.body = std::move(body);
  return r;
}

Middleware::Screened Middleware::Screen(const net::ServerRequest& req) const {
  Screened s;
  const std::string method = req.method == "HEAD" ? "GET" : req.method;
  const std::string path = NormalPath(req.target);
  std::size_t route = routes_.size();
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const Compiled& c = routes_[i];
    if ((c.method.empty() || c.method == method) &&
        std::any_of(c.patterns.begin(), c.patterns.end(),
                    [&](const auto& p) { return MatchTokens(p, path); })) {
      route = i;
      break;
    }
  }
  if (route == routes_.size()) return s;  // kPassThrough
  s.route = route;
  s.kind = Screened::Kind::kAnswer;

  // HEAD is safe by definition: it learns the price and is never charged (nothing would be
  // delivered for the money).
  if (req.method == "HEAD") {
    s.answer = Challenge402(req, route, "Payment required");
    return s;
  }
  const auto header = req.header(kPaymentSignature);
  auto payload = header && !header->empty() ? DecodeHeader(*header) : Result<Json>(Fail("absent"));
  if (!payload) {
    s.answer = Challenge402(req, route, "Payment required");
    return s;
  }
  const auto version = payload->find("x402Version");
  if (version == payload->end() || *version != Json(2)) {
    s.answer = Challenge402(req, route, "invalid_x402_version");
    return s;
  }
  const auto accepted = payload->find("accepted");
  const auto& reqs = routes_[route].requirements;
  for (std::size_t i = 0; accepted != payload->end() && i < reqs.size(); ++i) {
    if (Matches(reqs[i], *accepted)) {
      s.kind = Screened::Kind::kPay;
      s.requirement = i;
      s.payload = std::move(*payload);
      return s;
    }
  }
  s.answer = Challenge402(req, route, "No matching payment requirements");
  return s;
}

net::ServerResponse Middleware::Pay(const Context& ctx, const net::ServerRequest& req,
                                    Screened screened, const Handler& handler) {
  if (screened.kind != Screened::Kind::kPay) {
    return screened.kind == Screened::Kind::kAnswer ? std::move(screened.answer) : handler(req);
  }
  const Compiled& route = routes_[screened.route];
  const Json& requirement = route.requirements[screened.requirement];
  if (!synced_) {
    if (auto st = Sync(ctx); !st) return JSONAnswer(500, {{"error", st.error().text}});
  }

  auto verdict = opts_.facilitator->Verify(ctx, screened.payload, requirement);
  if (!verdict) {
    if (verdict.error().kind == FacilitatorError::Kind::kBadAnswer) {
      return JSONAnswer(502, {{"error", verdict.error().text}});
    }
    return Challenge402(req, screened.route, verdict.error().text);
  }
  if (!verdict->isValid) return Challenge402(req, screened.route, verdict->invalidReason);

  // The handler's answer is held back until the payment is settled.
  net::ServerResponse answer;
  try {
    answer = handler(req);
  } catch (const std::exception&) {
    return JSONAnswer(500, {{"error", "Internal Server Error"}});
  }
  if (answer.status >= 400) return answer;

  auto settled = opts_.facilitator->Settle(ctx, screened.payload, requirement);
  // A settlement sent but not yet confirmed is asked about once more.
  if (settled && !settled->success && settled->errorReason == "settlement_pending") {
    settled = opts_.facilitator->Settle(ctx, screened.payload, requirement);
  }
  if (!settled || !settled->success) {
    Settlement failed;
    if (settled) {
      failed = *settled;
    } else {
      failed.errorReason = "unexpected_settle_error";
      failed.errorMessage = settled.error().text;
    }
    failed.success = false;
    failed.transaction.clear();
    if (failed.network.empty()) failed.network = route.parsed[screened.requirement].network;
    if (failed.payer.empty()) failed.payer = verdict->payer;
    net::ServerResponse r;
    r.status = 402;
    r.headers = {{std::string(kPaymentResponse), EncodeHeader(SettlementJSON(failed))},
                 {"Content-Type", std::string(kJSONType)},
                 {"Cache-Control", "no-store"}};
    r.body = "{}";
    return r;
  }

  if (opts_.onSettled) {
    try {
      opts_.onSettled(req, *settled, route.parsed[screened.requirement]);
    } catch (const std::exception&) {
      // A failing callback does not take back a settled payment's answer.
    }
  }
  bool cacheSet = false;
  for (auto& [name, value] : answer.headers) {
    if (net::EqualFold(name, "Cache-Control")) {
      value = value.empty() ? "private" : value + ", private";
      cacheSet = true;
    }
  }
  if (!cacheSet) answer.headers.emplace_back("Cache-Control", "private");
  answer.headers.emplace_back(std::string(kPaymentResponse),
                              EncodeHeader(SettlementJSON(*settled)));
  return answer;
}

net::ServerResponse Middleware::Handle(const Context& ctx, const net::ServerRequest& req,
                                       const Handler& handler) {
  return Pay(ctx, req, Screen(req), handler);
}

net::ServerHandler Host(net::Server& server, std::shared_ptr<Middleware> middleware,
                        Handler handler) {
  return [&server, mw = std::move(middleware), h = std::move(handler)](net::ServerRequest&& req,
                                                                       net::Reply reply) {
    auto screened = mw->Screen(req);
    if (screened.kind != Middleware::Screened::Kind::kPay) {
      reply(screened.kind == Middleware::Screened::Kind::kAnswer ? std::move(screened.answer)
                                                                 : h(req));
      return;
    }
    auto work = [mw, h, reply, req = std::move(req), s = std::move(screened)](
                    const Context& ctx) mutable { reply(mw->Pay(ctx, req, std::move(s), h)); };
    if (!server.Offload(std::move(work))) {
      reply(JSONAnswer(503, {{"error", "busy"}}));
    }
  };
}

}  // namespace zarn::x402
