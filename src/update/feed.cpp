/*
 * Fetches, verifies and validates the signed release manifest, and compares version strings.
 * FetchVerified tries each feed URL in turn and passes the body to Verify, which picks the given
 * or built-in Ed25519 keys. VerifyAny parses with ParseManifest, checks the signature over the
 * canonical form without its signature member, and only then lets validate turn the fields into a
 * Manifest. An expired but verified manifest is kept only as a fallback for when no current one is
 * found. urlAllowed and OnReleaseHost limit package URLs to https on the release hosts.
 */
#include "update/feed.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_set>

#include "base/hex.hpp"
#include "base/settings.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "ledger/canonical.hpp"
#include "net/url.hpp"

namespace zarn::update {
namespace {

using nlohmann::json;

// The release hosts are the hosts behind the primary and the fallback ledger bases.
constexpr std::string_view kReleaseHosts[] = {settings::kLedgerPrimaryHost,
                                              settings::kLedgerFallbackHost};

constexpr std::size_t kPublicKeySize = 32;
// Port assumed when a URL names none, so a release setting with an explicit :443 still matches a
// URL without a port.
constexpr std::int64_t kHTTPSPort = 443;
constexpr std::size_t kSignatureSize = 64;

// ASCII-only character classes, independent of the C locale, so the accepted characters never
// change with the environment.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// ---- URLs ----

bool HostIsOrUnder(const std::string& host, std::string_view domain) {
  // An empty domain matches no host at all.
  if (domain.empty()) return false;
  const std::string d = base::ToLowerASCII(domain);
  // The domain itself or a subdomain at a label boundary: with domain example.org, a.example.org
  // matches and badexample.org does not.
  return host == d || base::EndsWith(host, "." + d);
}

// ---- parsing ----

// Thrown from the parser callback to refuse a document; caught in ParseManifest.
struct Refused {};

// Parser callback that keeps one set of seen keys per open object, innermost last, so a key
// repeated within one object is refused while separate objects may reuse it.
class DuplicateGuard {
 public:
  bool operator()(int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        keys_.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!keys_.empty()) keys_.pop_back();
        break;
      case json::parse_event_t::key:
        // A key outside any open object, or a repeat in the current one, throws Refused to abort
        // the whole parse.
        if (keys_.empty() || !keys_.back().insert(parsed.get_ref<const std::string&>()).second) {
          throw Refused{};
        }
        break;
      case json::parse_event_t::value:
        // Numbers are read as 64-bit floats, as the publisher's signer reads them.
        if (parsed.is_number_integer() || parsed.is_number_unsigned()) {
          // The integer 9007199254740993 becomes the double 9007199254740992, and the canonical
          // form is then built from that rounded number.
          parsed = parsed.get<double>();
        } else if (parsed.is_number_float() && !std::isfinite(parsed.get<double>())) {
          throw Refused{};
        }
        break;
      default:
        break;
    }
    // Every value is kept; refusing happens only by throwing.
    return true;
  }

 private:
  std::vector<std::unordered_set<std::string>> keys_;
};

// ---- keys and signatures ----

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// Pure Ed25519 (no pre-hash, no context): OpenSSL wants a NULL digest and the one-shot call.
bool VerifyEd25519(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& sig,
                   std::string_view msg) {
  // Wrong lengths fail before any OpenSSL call; a null key or context from OpenSSL also counts as
  // a failed verification rather than an error.
  if (key.size() != kPublicKeySize || sig.size() != kSignatureSize) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

Result<std::vector<std::uint8_t>> PublicKeyBytes(std::string_view text) {
  auto bytes = base::Base64Decode(text);
  // The text must decode as base64 to exactly 32 bytes; any other length is an invalid key.
  if (!bytes || bytes->size() != kPublicKeySize) return Fail("invalid embedded public key");
  return std::move(*bytes);
}

// ---- field rules ----

std::string TextOf(const json& doc, const char* key) {
  auto it = doc.find(key);
  // A missing key or non-string value reads as empty, which the version, url, sha256 and arch
  // checks all refuse.
  if (it == doc.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// One or more digits, at most `most` of them; advances i.
bool Digits(std::string_view s, std::size_t& i, std::size_t most) {
  const std::size_t start = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  // A most of zero means no upper bound. i still moves past every digit, so "12345" with most 4 is
  // false.
  return i > start && (most == 0 || i - start <= most);
}

// ^\d{1,4}\.\d{1,4}\.\d{1,4}(?:-[0-9A-Za-z]+(?:\.[0-9A-Za-z]+)*)?$
bool IsReleaseVersion(std::string_view s) {
  std::size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    if (!Digits(s, i, 4)) return false;
  }
  if (i == s.size()) return true;
  if (s[i] != '-') return false;
  ++i;
  for (;;) {
    const std::size_t start = i;
    while (i < s.size() && IsAlnum(s[i])) ++i;
    // Each dot-separated pre-release identifier must be non-empty: "1.2.3-rc.1" passes, "1.2.3-"
    // and "1.2.3-a..b" fail, and so does "1.2".
    if (i == start) return false;
    if (i == s.size()) return true;
    if (s[i] != '.') return false;
    ++i;
  }
}

bool IsSHA256Hex(std::string_view s) {
  // Exactly 64 hex digits in either case; validate lowercases them afterwards.
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!IsHex(c)) return false;
  }
  return true;
}

// ---- versions ----

struct Version {
  std::int64_t major = 0, minor = 0, patch = 0;
  std::string pre;
};

std::int64_t Atoi(std::string_view digits) {
  std::int64_t v = 0;
  for (char c : digits) {
    const int d = c - '0';
    // Saturates at INT64_MAX instead of overflowing: v*10+d > max is tested as v > (max-d)/10.
    // Callers pass only digits.
    if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10) {
      return std::numeric_limits<std::int64_t>::max();
    }
    v = v * 10 + d;
  }
  return v;
}

// ^(\d+)(?:\.(\d+))?(?:\.(\d+))?(?:-([0-9A-Za-z.]+))?$ after trimming white space.
std::optional<Version> parseVer(std::string_view text) {
  const std::string_view s = base::TrimView(text);
  Version v;
  std::size_t i = 0;
  std::int64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      // Minor and patch are optional: a missing dot ends the numbers, so "2" is 2.0.0 and
      // "2.5-beta" is 2.5.0 with pre "beta".
      if (i >= s.size() || s[i] != '.') break;
      ++i;
    }
    const std::size_t start = i;
    // A dot not followed by a digit, as in "1.", makes the text no version.
    if (!Digits(s, i, 0)) return std::nullopt;
    *fields[part] = Atoi(s.substr(start, i - start));
  }
  if (i == s.size()) return v;
  if (s[i] != '-') return std::nullopt;
  ++i;
  // A bare trailing dash is refused; after it, any mix of alphanumerics and dots is accepted.
  if (i == s.size()) return std::nullopt;
  for (std::size_t j = i; j < s.size(); ++j) {
    if (!IsAlnum(s[j]) && s[j] != '.') return std::nullopt;
  }
  v.pre = std::string(s.substr(i));
  return v;
}

// Container nesting of v (0 for a scalar), not counted beyond cap + 1.
std::size_t NestingOf(const json& v, std::size_t cap) {
  if (!v.is_structured()) return 0;
  // At cap zero the children are not visited, so the result never exceeds cap + 1 and the
  // recursion is at most cap levels deep. Example: [[1]] with cap 5 gives 2.
  if (cap == 0) return 1;
  std::size_t deepest = 0;
  for (const auto& child : v) {
    deepest = std::max(deepest, NestingOf(child, cap - 1));
    // Reaching cap already answers what the caller asks, whether the limit is exceeded, so the
    // remaining children are skipped.
    if (deepest >= cap) break;
  }
  return 1 + deepest;
}

int Sign(std::int64_t a, std::int64_t b) { return a > b ? 1 : (a < b ? -1 : 0); }

}  // namespace

std::vector<std::string> DefaultFeed() {
  // One https URL per release host, primary first, so FetchVerified tries the primary before the
  // fallback.
  std::vector<std::string> urls;
  for (std::string_view host : kReleaseHosts) {
    urls.push_back("https://" + std::string(host) + std::string(kFeedPath));
  }
  return urls;
}

Result<std::string> FetchVerified(const Context& ctx, const std::vector<std::string>& urls,
                                  std::string_view publicKey, net::Transport* client,
                                  std::chrono::milliseconds timeout,
                                  std::optional<Clock::time_point> now) {
  if (urls.empty()) return Fail("no feed");
  net::CurlTransport curl;
  // The curl transport is built on every call but used only when no client is given.
  net::Transport& transport = client != nullptr ? *client : curl;

  // Holds the most recent failure, so the error returned is the one from the last URL that failed.
  Error last;
  // A host that serves a stale manifest may be frozen in the past; another may be current.
  std::optional<std::string> stale;
  for (const std::string& url : urls) {
    // A placeholder host is skipped without a request; a URL that does not parse is still
    // requested.
    if (auto u = net::ParseURL(url);
        u && settings::IsPlaceholderHost(base::ToLowerASCII(u->host))) {
      last = Error{ErrorCode::kFailed, "release feed is not configured in this build"};
      continue;
    }
    net::Request req;
    req.method = "GET";
    req.url = url;
    req.headers = {{"Accept", "application/json"}, {"User-Agent", std::string(kUserAgent)}};
    req.timeout = timeout;
    req.followRedirects = true;
    req.maxBody = kMaxManifestBytes;
    auto resp = transport.Do(ctx, req);
    if (!resp) {
      last = resp.error();
      continue;
    }
    // Only 200 counts; any other status records an error and moves on to the next URL.
    if (resp->status != 200) {
      last = Error{ErrorCode::kFailed, "feed HTTP " + std::to_string(resp->status)};
      continue;
    }
    auto m = Verify(resp->body, publicKey);
    if (!m) {
      last = m.error();
      continue;
    }
    // Without now there is no expiry check. Only the first expired but verified body is kept, and
    // the search continues for a current one.
    if (now && Expired(*m, *now)) {
      if (!stale) stale = std::move(resp->body);
      continue;
    }
    return std::move(resp->body);
  }
  // An expired, verified manifest wins over every error; Expired and ExpiredLine can tell the two
  // apart afterwards.
  if (stale) return std::move(*stale);
  return Fail(std::move(last));
}

Result<nlohmann::json> ParseManifest(std::string_view bytes) {
  json doc;
  try {
    DuplicateGuard guard;
    // The guard is passed by reference, so its key stack lives through the whole parse.
    doc = json::parse(bytes.begin(), bytes.end(), std::ref(guard));
  } catch (...) {
    // Parse errors, refused documents and allocation failures alike.
    return Fail("manifest not an object");
  }
  // A valid JSON scalar or array gets the same message as a parse failure.
  if (!doc.is_object()) return Fail("manifest not an object");
  return doc;
}

Result<std::string> CanonicalManifest(const nlohmann::json& doc) {
  // A non-object is canonicalised unchanged; only an object has a signature member to drop.
  if (!doc.is_object()) return ledger::Canonical(doc);
  // Copying recurses, so measure first: a document nested beyond the canonical writer's limit
  // is refused by that writer with its own error, also with the signature left in.
  std::size_t deepest = 0;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it.key() != "signature") {
      // Each member except signature is measured with the writer's limit as cap, so a very deep
      // value stops the walk early.
      deepest = std::max(deepest, NestingOf(it.value(), ledger::kCanonicalMaxDepth));
    }
  }
  // The enclosing object adds one level: a member value [[1]] has nesting 2 and makes 3 in all,
  // which must not exceed kCanonicalMaxDepth.
  if (1 + deepest > ledger::kCanonicalMaxDepth) {
    // The original document goes to Canonical so that its own error is reported; should it succeed
    // anyway, a generic nesting error is returned.
    auto refused = ledger::Canonical(doc);
    if (!refused) return Fail(refused.error());
    return Fail("canonical: nesting too deep");
  }
  json copy = json::object();
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    // The signed message is the canonical form of this copy, which has every member but signature.
    if (it.key() != "signature") copy[it.key()] = it.value();
  }
  return ledger::Canonical(copy);
}

std::vector<std::string_view> BuiltInKeys() {
  std::vector<std::string_view> keys;
  // Never fall through to "anything verifies": a build without a feed key refuses every feed,
  // whatever its rotation key says.
  if (base::IsBlank(settings::kFeedPublicKey)) return keys;
  keys.push_back(settings::kFeedPublicKey);
  // The rotation key is offered only together with the feed key, never alone.
  if (!base::IsBlank(settings::kFeedRotationKey)) keys.push_back(settings::kFeedRotationKey);
  return keys;
}

Result<Manifest> Verify(std::string_view bytes, std::string_view publicKey) {
  // A blank key argument selects the built-in keys; a given key replaces them instead of joining
  // them.
  if (base::IsBlank(publicKey)) return VerifyAny(bytes, BuiltInKeys());
  return VerifyAny(bytes, {publicKey});
}

Result<Manifest> VerifyAny(std::string_view bytes, const std::vector<std::string_view>& keys) {
  auto doc = ParseManifest(bytes);
  if (!doc) return Fail(doc.error());
  auto sigIt = doc->find("signature");
  // Checked before the keys, so an unsigned document is reported as unsigned even in a build
  // without keys.
  if (sigIt == doc->end() || !sigIt->is_string() || sigIt->get_ref<const std::string&>().empty()) {
    return Fail("manifest has no signature");
  }
  if (keys.empty()) return Fail("release feed key is not configured in this build");
  std::vector<std::vector<std::uint8_t>> decoded;
  for (std::string_view text : keys) {
    auto key = PublicKeyBytes(text);
    // Every key must decode: one malformed key fails the whole verification, even if another key
    // could verify.
    if (!key) return Fail(key.error());
    decoded.push_back(std::move(*key));
  }
  auto canonical = CanonicalManifest(*doc);
  if (!canonical) return Fail(canonical.error());
  auto sig = base::Base64Decode(sigIt->get_ref<const std::string&>());
  // A signature that is not valid base64 gets the same message as a wrong one.
  if (!sig) return Fail("signature mismatch");
  // Any one key verifying is enough; the order of keys does not matter.
  const bool signedByOne = std::any_of(decoded.begin(), decoded.end(), [&](const auto& key) {
    return VerifyEd25519(key, *sig, *canonical);
  });
  if (!signedByOne) return Fail("signature mismatch");
  // Fields are checked only after the signature, so every validation error comes from a signed
  // document.
  return validate(*doc);
}

bool Expired(const Manifest& m, Clock::time_point now) {
  // A manifest without expires never expires; at exactly the expiry instant it already counts as
  // expired.
  return m.Expires.has_value() && now >= *m.Expires;
}

std::optional<std::string> ExpiredLine(const Manifest& m, Clock::time_point now) {
  if (!Expired(m, now)) return std::nullopt;
  // to_time_t drops any fraction of a second, so the line shows whole seconds in UTC.
  return "feed expired at " + base::FormatRFC3339UTC(Clock::to_time_t(*m.Expires));
}

Result<std::int64_t> asInt(const nlohmann::json* value) {
  auto bad = [] { return Fail("bad size"); };
  if (value == nullptr) return bad();
  if (value->is_string()) {
    std::string_view s = value->get_ref<const std::string&>();
    // A leading plus is dropped before ParseInt64, but "+-5" is refused rather than read as -5.
    if (!s.empty() && s.front() == '+') {
      s.remove_prefix(1);
      if (!s.empty() && s.front() == '-') return bad();
    }
    auto v = base::ParseInt64(s);
    if (!v) return bad();
    return *v;
  }
  // nlohmann counts unsigned numbers as integers too: look at them first.
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    // Unsigned values above INT64_MAX are refused, never wrapped.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return bad();
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  // Numbers from ParseManifest always arrive here as floats, because DuplicateGuard turns integers
  // into doubles.
  if (value->is_number_float()) {
    const double d = value->get<double>();
    // 2^63 is exact as a double; anything at or above it does not fit.
    constexpr double kLimit = 9223372036854775808.0;
    // Floats must be whole and within range: 1234.0 gives 1234, while 1234.5 and 1e19 are refused.
    if (!std::isfinite(d) || std::trunc(d) != d || d >= kLimit || d < -kLimit) return bad();
    return static_cast<std::int64_t>(d);
  }
  return bad();
}

Status urlAllowed(std::string_view url) {
  auto refuse = [] { return Fail("package url not allowed"); };
  auto u = net::ParseURL(url);
  // No host, user info in the URL or a scheme other than https is refused outright.
  if (!u || u->host.empty() || u->hasUser) return refuse();
  if (u->scheme != "https") return refuse();
  const std::string host = base::ToLowerASCII(u->host);
  // The explorer domain and its subdomains are refused before the release hosts are consulted,
  // even if they also lie under one.
  if (HostIsOrUnder(host, settings::kExplorerDomain)) return refuse();
  // An empty kRefusedIPv4 setting turns this check off.
  if (!settings::kRefusedIPv4.empty() && host == settings::kRefusedIPv4) return refuse();
  for (std::string_view release : kReleaseHosts) {
    if (OnReleaseHost(host, u->port, release)) return {};
  }
  return refuse();
}

bool OnReleaseHost(std::string_view host, std::string_view port, std::string_view setting) {
  const settings::HostPort release = settings::SplitHostPort(setting);
  std::string_view name = release.host;
  // A bracketed IPv6 release host loses its brackets before the comparison.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  if (!HostIsOrUnder(base::ToLowerASCII(host), name)) return false;
  // A release setting without a port accepts the host on any port.
  if (release.port.empty()) return true;
  const auto PortNumber = [](std::string_view digits) {
    // Leading zeros name the same port; more than five significant digits name none.
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    return digits.size() > 5 ? std::optional<std::int64_t>() : base::ParseInt64(digits);
  };
  const auto want = PortNumber(release.port);
  const auto got = port.empty() ? std::optional<std::int64_t>(kHTTPSPort) : PortNumber(port);
  return want && got && *want == *got;
}

Result<Manifest> validate(const nlohmann::json& doc) {
  Manifest m;
  m.Version = TextOf(doc, "version");
  if (!IsReleaseVersion(m.Version)) return Fail("bad version");

  m.URL = TextOf(doc, "url");
  // Fails with the same message urlAllowed would give.
  if (!urlAllowed(m.URL)) return Fail("package url not allowed");
  const auto parsed = net::ParseURL(m.URL);
  // The suffix test runs on the percent-decoded, lowercased path, so a path ending in .TAR.GZ or
  // %2Etar%2Egz passes; a path that does not decode fails.
  const auto path = parsed ? net::PercentDecode(parsed->path) : std::nullopt;
  if (!base::EndsWith(base::ToLowerASCII(path.value_or("")), ".tar.gz")) {
    return Fail("package url is not a .tar.gz");
  }

  m.SHA256 = TextOf(doc, "sha256");
  if (!IsSHA256Hex(m.SHA256)) return Fail("bad sha256");
  // Stored lowercase, whatever case the feed used.
  m.SHA256 = base::ToLowerASCII(m.SHA256);

  auto sizeIt = doc.find("size");
  auto size = asInt(sizeIt == doc.end() ? nullptr : &*sizeIt);
  // From 1 to kMaxPackageSize bytes; a digit string such as "1024" is accepted as well as a
  // number.
  if (!size || *size < 1 || *size > kMaxPackageSize) return Fail("bad size");
  m.Size = *size;

  m.Arch = TextOf(doc, "arch");
  if (m.Arch != "amd64" && m.Arch != "arm64") return Fail("bad arch");

  // Optional; when present and not null it must be an object whose every value is a string. Its
  // contents are not kept.
  if (auto it = doc.find("changelog"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("bad changelog");
    for (const auto& entry : *it) {
      if (!entry.is_string()) return Fail("bad changelog");
    }
  }

  // Optional; null counts as absent, otherwise it must be an RFC 3339 string.
  if (auto it = doc.find("expires"); it != doc.end() && !it->is_null()) {
    const auto at =
        it->is_string() ? base::ParseRFC3339(it->get_ref<const std::string&>()) : std::nullopt;
    if (!at) return Fail("bad expires");
    m.Expires = *at;
  }
  return m;
}

int CompareVersions(std::string_view a, std::string_view b) {
  const auto va = parseVer(a);
  const auto vb = parseVer(b);
  // Either side not a version makes them compare equal, so an unparsable text never looks newer or
  // older.
  if (!va || !vb) return 0;
  if (int c = Sign(va->major, vb->major); c != 0) return c;
  if (int c = Sign(va->minor, vb->minor); c != 0) return c;
  if (int c = Sign(va->patch, vb->patch); c != 0) return c;
  if (va->pre == vb->pre) return 0;
  // A release sorts above its pre-releases: 1.2.0 is newer than 1.2.0-rc1.
  if (va->pre.empty()) return 1;
  if (vb->pre.empty()) return -1;
  // Pre-release tags compare as plain byte strings, so rc10 sorts before rc9.
  return va->pre.compare(vb->pre) > 0 ? 1 : -1;
}

// Looser than IsReleaseVersion: "2" and " 10.0.0 " pass here but are not valid manifest versions.
bool IsVersion(std::string_view text) { return parseVer(text).has_value(); }

std::string SumHex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An OpenSSL failure gives an empty string rather than an error.
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  return base::HexEncode({md, len});
}

}  // namespace zarn::update
