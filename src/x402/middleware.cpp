/*
 * Guards routes of a server with x402 version-2 payments. Create compiles each route into method
 * and path patterns, the advertised requirement JSON, a per-requirement domain separator, payee
 * and amount, and the challenge's JSON tail. Screen finds the first matching route, decodes
 * PAYMENT-SIGNATURE, matches its "accepted" member against the route's requirements, checks the
 * authorisation locally and holds its nonce in SeenNonces. Pay syncs once with the facilitator's
 * supported kinds, verifies, runs the handler, settles and attaches PAYMENT-RESPONSE. Forget
 * releases the hold on sync failures, facilitator errors, handler failures and refused offloads;
 * it stays after an invalid verdict or a settle attempt.
 */
#include "x402/middleware.hpp"

#include <algorithm>
#include <ctime>
#include <limits>
#include <set>
#include <tuple>

#include "base/hex.hpp"
#include "eth/eip712.hpp"
#include "net/url.hpp"
#include "x402/price.hpp"

namespace zarn::x402 {
namespace {

constexpr std::string_view kJSONType = "application/json; charset=utf-8";

// Lower-cases ASCII letters byte by byte. The unsigned char cast keeps std::tolower defined for
// bytes above 127.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The path as routes see it: query and fragment dropped, escapes decoded per segment, empty
// segments (repeated and trailing "/") dropped, lower case. Always begins with "/".
std::string NormalPath(std::string_view target) {
  // Worked example: "/API//Items%20a/?x=1" is cut to "/API//Items%20a/". Its segments "", "API",
  // "", "Items%20a" and "" give "/api/items a".
  target = target.substr(0, target.find_first_of("?#"));
  std::string out;
  std::size_t i = 0;
  // The <= bound makes the text after the last "/" count as a segment. The loop ends once i passes
  // the end.
  while (i <= target.size()) {
    const std::size_t j = std::min(target.find('/', i), target.size());
    const std::string_view seg = target.substr(i, j - i);
    if (!seg.empty()) {
      // A segment that fails to decode is kept in its raw form.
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
    // "*" is a wildcard wherever it appears, not only as a whole segment.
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
  // can[p] means the tokens so far can consume exactly the first p characters of the path.
  const std::size_t n = path.size();
  std::vector<char> can(n + 1, 0);  // positions reachable before the current token
  can[0] = 1;
  for (const Token& t : tokens) {
    std::vector<char> next(n + 1, 0);
    for (std::size_t p = 0; p <= n; ++p) {
      if (!can[p]) continue;
      switch (t.kind) {
        case Token::Kind::kText:
          // A text token that would run past the end compares unequal, so next is only set within
          // 0..n.
          if (path.compare(p, t.text.size(), t.text) == 0) next[p + t.text.size()] = 1;
          break;
        case Token::Kind::kAny:
          // "*" matches any run, including an empty one and runs containing "/", so every position
          // from p onwards becomes reachable.
          std::fill(next.begin() + static_cast<std::ptrdiff_t>(p), next.end(), 1);
          p = n;  // everything after is reachable already
          break;
        case Token::Kind::kSegment:
          // A parameter takes one or more characters up to the next "/"; it never matches an empty
          // segment.
          for (std::size_t q = p; q < n && path[q] != '/'; ++q) next[q + 1] = 1;
          break;
      }
    }
    can = std::move(next);
  }
  // Worked example: for text "/users/" then a segment against "/users/42" (n = 9), the text
  // reaches 7 and the segment reaches 8 and 9, so can[9] is set and the route matches.
  return can[n] != 0;
}

// Produces a quoted JSON string literal for splicing into the hand-built challenge JSON.
std::string JSONText(std::string_view s) {
  return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The characters a Host header may hold before Challenge402 puts it into the resource URL.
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
  // A server requirement with no extra, or an empty extra, accepts whatever extra the payer sent.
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

// Builds a route with exactly one payment option priced in dollars. Fields not set here keep their
// defaults.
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

// Filled by Check: the nonce key to hold and the time until which the hold is kept.
struct Middleware::Checked {
  SeenNonces::Key key{};
  std::int64_t expiresAt = 0;
};

// requirements, parsed and local are parallel: index i in each refers to the route's i-th payment
// option.
struct Middleware::Compiled {
  std::string method;                        // upper case; empty: every method
  std::vector<std::vector<Token>> patterns;  // alternatives
  std::vector<Json> requirements;
  std::vector<Requirement> parsed;
  // What an authorisation for each requirement must hold.
  struct Local {
    eth::Hash256 domainSeparator{};
    eth::Address20 payTo{};
    eth::U256 amount;
  };
  std::vector<Local> local;
  std::string resource;
  // The challenge JSON around the resource URL and the error.
  std::string resourceTail;  // after the url: description, mimeType, and the accepts
  // The last challenge's inputs and answer.
  struct Cache {
    std::mutex mu;
    std::string url, error;
    std::string header, body;
  };
  // Kept behind a unique_ptr because std::mutex cannot be moved, and Compiled is moved into
  // routes_.
  std::unique_ptr<Cache> cache = std::make_unique<Cache>();
};

Middleware::~Middleware() = default;

Result<std::shared_ptr<Middleware>> Middleware::Create(std::vector<Route> routes,
                                                       MiddlewareOptions options) {
  if (!options.facilitator) return Fail("no facilitator");
  // Shared ownership lets Host's handler and its offloaded work keep the middleware alive.
  std::shared_ptr<Middleware> m(new Middleware());
  m->opts_ = std::move(options);
  m->seen_ = std::make_unique<SeenNonces>(m->opts_.seenNonces);
  for (const Route& route : routes) {
    Compiled c;
    std::string_view key = route.key;
    // Worked example: a key "GET /items" splits at the first space into method "GET" and path
    // "/items". A method must be all upper-case letters; a key without a space applies to every
    // method.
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
    // The path must begin with "/" and hold no further spaces.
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
      // A dollar price is converted to the network's default asset in atomic units, and that
      // asset's name and version seed the EIP-712 domain.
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
        // An explicit amount and asset are taken as given; their domain name and version must then
        // come from the option's extra.
        if (!eth::ParseUint256(o.amount)) return Fail("bad amount " + o.amount);
        if (!eth::ParseAddress(o.asset)) return Fail("asset is not an address: " + o.asset);
        req["amount"] = o.amount;
        req["asset"] = o.asset;
      }
      req["payTo"] = o.payTo;
      req["maxTimeoutSeconds"] = o.maxTimeoutSeconds;
      if (o.extra.is_object()) {
        // Members of the option's extra are added last, so they override the default asset's name
        // and version.
        for (const auto& [k, v] : o.extra.items()) extra[k] = v;
      }
      const auto name = extra.find("name");
      const auto version = extra.find("version");
      // Both domain members must be strings, because Check needs the domain separator to recover
      // signers.
      if (name == extra.end() || !name->is_string() || version == extra.end() ||
          !version->is_string()) {
        return Fail("no EIP-712 domain (extra.name, extra.version) for " +
                    req["asset"].get<std::string>());
      }
      eth::TypedDomain domain;
      domain.name = name->get<std::string>();
      domain.version = version->get<std::string>();
      domain.chainId = *EvmChainId(o.network);
      domain.verifyingContract = *eth::ParseAddress(req["asset"].get<std::string>());
      // Separator, payee and amount are computed once here so that Check only compares.
      // ParseDecimal is dereferenced on an amount that already passed ParseUint256.
      c.local.push_back({eth::DomainSeparator(domain), *eth::ParseAddress(o.payTo),
                         *eth::ParseDecimal(req["amount"].get<std::string>())});
      req["extra"] = std::move(extra);
      // Parsed as version 2, the only version Screen accepts.
      c.parsed.push_back(ParseRequirement(req, 2));
      c.requirements.push_back(std::move(req));
    }
    c.resource = route.resource;
    Json tail = Json::array();
    for (const auto& r : c.requirements) tail.push_back(r);
    // The "}" before "accepts" closes the resource object that Challenge402 opens, and the last
    // "}" closes the whole challenge.
    c.resourceTail = ",\"description\":" + JSONText(route.description) +
                     ",\"mimeType\":" + JSONText(route.mimeType) +
                     "},\"accepts\":" + tail.dump(-1, ' ', false, Json::error_handler_t::replace) +
                     "}";
    m->routes_.push_back(std::move(c));
  }
  return m;
}

Status Middleware::Sync(const Context& ctx) {
  // The mutex serialises concurrent first syncs. After one success, later calls return at once; a
  // failure leaves synced_ false so the next paid request tries again.
  std::lock_guard<std::mutex> lock(syncMu_);
  if (synced_) return {};
  auto kinds = opts_.facilitator->Supported(ctx);
  if (!kinds) return Fail("facilitator supported: " + kinds.error().text);
  for (const Compiled& c : routes_) {
    for (const Requirement& r : c.parsed) {
      const bool found = std::any_of(kinds->begin(), kinds->end(), [&](const SupportedKind& k) {
        // Every compiled requirement must appear as a version-2 kind with the same scheme and
        // network, or the whole sync fails.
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
    // A Host header that is empty, longer than 255 bytes or holds other characters is replaced by
    // "localhost" in the URL.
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
    // Each route keeps one entry, hit only when both URL and error match. Requests alternating
    // between URLs keep replacing it.
    if (c.cache->url == url && c.cache->error == error) {
      header = c.cache->header;
      body = c.cache->body;
    }
  }
  // An empty header means a miss, since the Base64 of a non-empty JSON text is never empty.
  if (header.empty()) {
    const std::string json = "{\"x402Version\":2,\"error\":" + JSONText(error) +
                             ",\"resource\":{\"url\":" + JSONText(url) + c.resourceTail;
    header = base::Base64Encode(base::AsBytes(json));
    body = "{\"error\":" + JSONText(error) + "}";
    // The answer is built outside the lock. Concurrent misses each build one and store it, and the
    // last store stays.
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
  // HEAD is matched as GET, so GET routes also price their HEAD requests.
  const std::string method = req.method == "HEAD" ? "GET" : req.method;
  const std::string path = NormalPath(req.target);
  // The first route in Create's order that matches wins.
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
  // A missing, empty or undecodable header gets the plain challenge, not an error.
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
  std::size_t i = 0;
  while (accepted != payload->end() && i < reqs.size() && !Matches(reqs[i], *accepted)) ++i;
  if (accepted == payload->end() || i == reqs.size()) {
    s.answer = Challenge402(req, route, "No matching payment requirements");
    return s;
  }
  // The same now is used for the local checks and for the hold, so both judge expiry at one
  // instant.
  const std::int64_t now = Now();
  Checked checked;
  auto refusal = Check(*payload, routes_[route], i, now, checked);
  // Taken on once: a presentation of the same authorisation that comes while this one is
  // with the facilitator, or after, finds it held.
  if (!refusal && !seen_->Hold(checked.key, checked.expiresAt, now)) refusal = kNonceUsed;
  if (refusal) {
    s.answer = Challenge402(req, route, *refusal);
    return s;
  }
  s.kind = Screened::Kind::kPay;
  s.requirement = i;
  s.payload = std::move(*payload);
  s.held = checked.key;
  return s;
}

// Clamped to zero so the eth::U256 values built from it in Check are never given a negative
// number.
std::int64_t Middleware::Now() const {
  const std::int64_t now = opts_.now ? opts_.now() : static_cast<std::int64_t>(std::time(nullptr));
  return std::max<std::int64_t>(now, 0);
}

// Only a request that took a hold has one to release.
void Middleware::Forget(const std::optional<SeenNonces::Key>& held) const {
  if (held) seen_->Release(*held);
}

std::optional<std::string_view> Middleware::Check(const Json& payment, const Compiled& route,
                                                  std::size_t requirement, std::int64_t now,
                                                  Checked& out) const {
  const Compiled::Local& want = route.local[requirement];
  const auto inner = payment.find("payload");
  if (inner == payment.end() || !inner->is_object()) return kInvalidPayload;
  const auto auth = inner->find("authorization");
  const auto sig = inner->find("signature");
  if (auth == inner->end() || !auth->is_object() || sig == inner->end() || !sig->is_string()) {
    return kInvalidPayload;
  }
  auto text = [&](std::string_view key) -> std::string_view {
    const auto it = auth->find(key);
    return it != auth->end() && it->is_string()
               ? std::string_view(*it->get_ptr<const std::string*>())
               : std::string_view();
  };
  const auto from = eth::ParseAddress(text("from"));
  const auto to = eth::ParseAddress(text("to"));
  const auto value = eth::ParseDecimal(text("value"));
  const auto validAfter = eth::ParseDecimal(text("validAfter"));
  const auto validBefore = eth::ParseDecimal(text("validBefore"));
  const std::string_view nonceText = text("nonce");
  // The nonce must be "0x" followed by 64 hex digits, which is 32 bytes.
  if (!from || !to || !value || !validAfter || !validBefore || !IsHex0x(nonceText, 64)) {
    return kInvalidPayload;
  }
  // Cheap refusals first; the signature is the dearest check.
  if (*to != want.payTo) return kRecipientMismatch;
  if (*value != want.amount) return kValueMismatch;
  // validAfter may lie up to kClockSlackSeconds in the future. validBefore must be strictly after
  // now.
  if (*validAfter > eth::U256(now + kClockSlackSeconds)) return kNotYetValid;
  if (*validBefore <= eth::U256(now)) return kExpired;

  eth::TransferWithAuthorization m;
  m.from = *from;
  m.to = *to;
  m.value = eth::ToWord(*value);
  m.validAfter = eth::ToWord(*validAfter);
  m.validBefore = eth::ToWord(*validBefore);
  // Cannot fail after the IsHex0x check, and the 32 decoded bytes fill m.nonce exactly.
  const auto nonce = base::HexDecode(nonceText.substr(2));
  std::copy(nonce->begin(), nonce->end(), m.nonce.begin());
  out.key = SeenNonces::KeyOf(m.from, m.nonce);
  // Only looks; the hold itself is taken in Screen after every check has passed.
  if (seen_->Seen(out.key, now)) return kNonceUsed;

  const std::string& sigText = *sig->get_ptr<const std::string*>();
  // 130 hex digits are the 65 signature bytes that the recovery below takes.
  if (!IsHex0x(sigText, 130)) return kBadSignature;
  const auto raw = base::HexDecode(std::string_view(sigText).substr(2));
  const auto signer = eth::RecoverTransferWithAuthorization(
      want.domainSeparator, m, std::span<const std::uint8_t, 65>(raw->data(), 65));
  // The recovered signer must be the authorisation's from address.
  if (!signer || *signer != m.from) return kBadSignature;

  // Kept as long as a facilitator whose clock is a little behind might still take it.
  const eth::U256 latest(std::numeric_limits<std::int64_t>::max() - kClockSlackSeconds);
  // Worked example: a validBefore of 1300 gives expiresAt 1300 + kClockSlackSeconds. Capping first
  // at INT64_MAX minus the slack keeps the cast and the addition inside int64 for huge validBefore
  // values.
  out.expiresAt = static_cast<std::int64_t>(std::min(*validBefore, latest)) + kClockSlackSeconds;
  return std::nullopt;
}

net::ServerResponse Middleware::Pay(const Context& ctx, const net::ServerRequest& req,
                                    Screened screened, const Handler& handler) {
  if (screened.kind != Screened::Kind::kPay) {
    // A request that does not pay either goes straight to the handler or gets the answer Screen
    // prepared.
    return screened.kind == Screened::Kind::kAnswer ? std::move(screened.answer) : handler(req);
  }
  const Compiled& route = routes_[screened.route];
  const Json& requirement = route.requirements[screened.requirement];
  // Without a verdict on it, the payment may be presented again.
  if (!synced_) {
    if (auto st = Sync(ctx); !st) {
      Forget(screened.held);
      return JSONAnswer(500, {{"error", st.error().text}});
    }
  }

  auto verdict = opts_.facilitator->Verify(ctx, screened.payload, requirement);
  if (!verdict) {
    Forget(screened.held);
    // A malformed or late facilitator answer is a 502. An unreachable or refusing facilitator
    // gives the payer a new challenge carrying its text.
    if (verdict.error().kind == FacilitatorError::Kind::kBadAnswer) {
      return JSONAnswer(502, {{"error", verdict.error().text}});
    }
    return Challenge402(req, screened.route, verdict.error().text);
  }
  // The hold stays, so the same authorisation is refused as used until its hold expires.
  if (!verdict->isValid) return Challenge402(req, screened.route, verdict->invalidReason);

  // The handler's answer is held back until the payment is settled.
  // A handler that fails takes no money, and the payment stays good for another try.
  net::ServerResponse answer;
  // The handler runs after verify and before settle, so a payment is never settled for an answer
  // that was not produced.
  try {
    answer = handler(req);
  } catch (const std::exception&) {
    Forget(screened.held);
    return JSONAnswer(500, {{"error", "Internal Server Error"}});
  }
  // An error answer is passed through unchanged and nothing is settled.
  if (answer.status >= 400) {
    Forget(screened.held);
    return answer;
  }

  auto settled = opts_.facilitator->Settle(ctx, screened.payload, requirement);
  // A settlement sent but not yet confirmed is asked about once more.
  if (settled && !settled->success && settled->errorReason == "settlement_pending") {
    settled = opts_.facilitator->Settle(ctx, screened.payload, requirement);
  }
  // The handler's answer is dropped and a 402 is sent. Its PAYMENT-RESPONSE reports failure
  // without a transaction, and it fills in the network and payer when the facilitator left them
  // out.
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
  // Makes the paid answer private, so shared caches do not serve it to others. Worked example:
  // "max-age=60" becomes "max-age=60, private"; an empty value becomes "private".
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

// The synchronous path: screening and paying both run on the caller's thread.
net::ServerResponse Middleware::Handle(const Context& ctx, const net::ServerRequest& req,
                                       const Handler& handler) {
  return Pay(ctx, req, Screen(req), handler);
}

net::ServerHandler Host(net::Server& server, std::shared_ptr<Middleware> middleware,
                        Handler handler) {
  // The server is captured by reference and must outlive the returned handler.
  return [&server, mw = std::move(middleware), h = std::move(handler)](net::ServerRequest&& req,
                                                                       net::Reply reply) {
    // Screening runs inline; only requests that pay are offloaded, since verify and settle wait on
    // the facilitator.
    auto screened = mw->Screen(req);
    if (screened.kind != Middleware::Screened::Kind::kPay) {
      reply(screened.kind == Middleware::Screened::Kind::kAnswer ? std::move(screened.answer)
                                                                 : h(req));
      return;
    }
    // The client address and the hold are copied out before req and screened are moved into the
    // work.
    const net::ClientAddress client = req.client;
    const auto held = screened.held;
    auto work = [mw, h, reply, req = std::move(req), s = std::move(screened)](
                    const Context& ctx) mutable { reply(mw->Pay(ctx, req, std::move(s), h)); };
    // Queued work replies later from the worker. An over-share gets 429 with Retry-After, busy
    // gets 503, and both release the hold so the payment can be sent again.
    switch (server.Offload(client, std::move(work))) {
      case net::Server::Offloaded::kQueued:
        return;
      case net::Server::Offloaded::kOverShare: {
        mw->Forget(held);
        auto r = JSONAnswer(429, {{"error", "too many payments in progress"}});
        r.headers.emplace_back("Retry-After", std::to_string(server.options().retryAfterSeconds));
        reply(std::move(r));
        return;
      }
      case net::Server::Offloaded::kBusy:
        mw->Forget(held);
        reply(JSONAnswer(503, {{"error", "busy"}}));
        return;
    }
  };
}

}  // namespace zarn::x402
