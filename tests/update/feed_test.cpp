/*
 * Exercises the release feed. Verify parses a manifest text and checks its signature over a
 * canonical form against a base64 public key. It then applies the field rules in a fixed order and
 * returns a Manifest or an error text, which the tests compare exactly. VerifyAny does the same
 * over a list of keys, and BuiltInKeys supplies the feed key followed by the rotation key. Helpers
 * for canonical text, number parsing, version order, host settings and expiry are tested directly.
 * FetchTest runs two local FeedServer instances and drives FetchVerified, which tries feed URLs in
 * order and prefers a verified manifest that has not expired.
 */
#include "update/feed.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <thread>

#include "base/strings.hpp"
#include "base/time.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "update_support.hpp"

namespace zarn::update {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testing::FeedServer;
using testing::GoodManifest;
using testing::Signer;

// A success maps to "<ok>", so one comparison reports either the wrong error or an unexpected
// success.
std::string ErrorOf(const Result<Manifest>& r) { return r ? "<ok>" : r.error().text; }

std::string Upper(std::string s) {
  // The cast to unsigned char keeps bytes above 0x7f from reaching std::toupper as negative
  // values.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// ---- an independent vector ----
// Signed with the openssl command-line tool and the key of RFC 8032 test 1 over a canonical
// text written by hand: keys in byte order, 1.50 as 1.5, 1e3 as 1000, 1048576.0 as 1048576.
constexpr std::string_view kVectorKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
constexpr std::string_view kVectorSignature =
    "pjDOKF0DkCC+BrGZxVC6+pG+AnJM6lLz9XLTzrm6XOQog08dTlkk02Mjdnu8sWwVy1AEEu/2oPIGBKS7gO9XDQ==";
constexpr std::string_view kVectorURL =
    "https://ledger-primary.zarn.invalid/downloads/zarn-agent-0.6.0.tar.gz";

// The JSON is written by hand in a deliberately non-canonical form: spaces, 1048576.0, 1.50, 1e3,
// and keys out of order. The signature therefore only holds if Verify rebuilds the canonical text
// itself. Passing another signature produces a manifest that differs only in that member.
std::string VectorManifest(std::string_view signature = kVectorSignature) {
  return R"({
  "version": "0.6.0",
  "url": ")" +
         std::string(kVectorURL) +
         R"(",
  "sha256": "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855",
  "size": 1048576.0,
  "arch": "amd64",
  "changelog": {"zh": "启动更快", "en": "Faster start"},
  "build": 1.50,
  "channel": ["stable", 1e3],
  "signature": ")" +
         std::string(signature) + "\"\n}\n";
}

TEST(FeedVector, VerifiesIndependentlySignedManifest) {
  auto m = Verify(VectorManifest(), kVectorKey);
  // Which outcome is right depends on whether the build keeps the placeholder primary host, since
  // the vector's URL names that host.
  if (settings::kLedgerPrimaryHost != "ledger-primary.zarn.invalid") {
    // A build with real release hosts refuses the vector's URL, but only after the signature.
    EXPECT_EQ(ErrorOf(m), "package url not allowed");
    return;
  }
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->Version, "0.6.0");
  EXPECT_EQ(m->URL, kVectorURL);
  // The digest was given in upper case and comes back in lower case.
  EXPECT_EQ(m->SHA256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // 1048576.0 is accepted as the whole number 1048576.
  EXPECT_EQ(m->Size, 1048576);
  EXPECT_EQ(m->Arch, "amd64");
}

TEST(FeedVector, AnyChangeOutsideTheSignatureBreaksIt) {
  const std::string good = VectorManifest();
  // Each edit is one textual change: a value, whitespace inside a string, a number's digits, an
  // added unknown member, or a removed member. The "build" edit deletes the whole member,
  // including its comma.
  const std::vector<std::pair<std::string, std::string>> edits = {
      {"\"0.6.0\",", "\"0.6.1\","},
      {"1048576.0", "1048577"},
      {"\"Faster start\"", "\"Faster  start\""},
      {"1.50", "1.51"},
      {"1e3", "1e4"},
      {"\"arch\": \"amd64\",", "\"arch\": \"amd64\", \"extra\": true,"},
      {"\"build\": 1.50,", ""},
  };
  for (const auto& [from, to] : edits) {
    std::string text = good;
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    // Only the first occurrence is replaced, and the ASSERT above ensures there is one.
    text.replace(at, from.size(), to);
    EXPECT_EQ(ErrorOf(Verify(text, kVectorKey)), "signature mismatch") << from << " -> " << to;
  }
}

// ---- the order of the checks ----

TEST(Verify, RefusesInTheFixedOrder) {
  Signer signer, other;
  const std::string pkg = "package bytes";
  const std::string good = signer.sign(GoodManifest(pkg));
  ASSERT_TRUE(Verify(good, signer.publicKey()));

  // Upper-case arch breaks only the field rules, so the case with the right signature shows where
  // they come in the order.
  ordered_json badArch = GoodManifest(pkg);
  badArch["arch"] = "AMD64";
  // GoodManifest alone has no signature member, since only Signer::sign adds one.
  ordered_json noSig = GoodManifest(pkg);

  // A key text of 33 bytes, and the given key with white space around it.
  const std::string longKey = base::Base64Encode(std::vector<std::uint8_t>(33, 7));
  const std::string shortKey = base::Base64Encode(std::vector<std::uint8_t>(31, 7));

  struct Case {
    std::string name, bytes, key, want;
  };
  // The order is: parse, then a non-empty string signature, then the key, then the signature
  // check, then the fields. Anything unparsable, including a valid document followed by "x", is
  // "manifest not an object". A signature that is not base64, or that decodes to 3 bytes as "AAAA"
  // does, is a mismatch rather than a separate error.
  const std::vector<Case> cases = {
      {"not json", "not json", signer.publicKey(), "manifest not an object"},
      {"empty", "", signer.publicKey(), "manifest not an object"},
      {"null", "null", signer.publicKey(), "manifest not an object"},
      {"list", "[1,2]", signer.publicKey(), "manifest not an object"},
      {"text", "\"x\"", signer.publicKey(), "manifest not an object"},
      {"trailing garbage", good + "x", signer.publicKey(), "manifest not an object"},
      {"no signature", noSig.dump(), signer.publicKey(), "manifest has no signature"},
      {"empty signature", R"({"signature":""})", signer.publicKey(), "manifest has no signature"},
      {"numeric signature", R"({"signature":5})", signer.publicKey(), "manifest has no signature"},
      {"33-byte key", good, longKey, "invalid embedded public key"},
      {"31-byte key", good, shortKey, "invalid embedded public key"},
      {"key not base64", good, "not base64!", "invalid embedded public key"},
      {"key with blanks", good, " " + signer.publicKey() + " ", "invalid embedded public key"},
      {"other key", good, other.publicKey(), "signature mismatch"},
      {"signature not base64", R"({"signature":"***"})", signer.publicKey(), "signature mismatch"},
      {"short signature", R"({"signature":"AAAA"})", signer.publicKey(), "signature mismatch"},
      // The signature is checked before the fields: a bad field behind a bad signature is
      // reported as the signature.
      {"bad field, foreign signature", other.sign(badArch), signer.publicKey(),
       "signature mismatch"},
      {"bad field, good signature", signer.sign(badArch), signer.publicKey(), "bad arch"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(Verify(c.bytes, c.key)), c.want) << c.name;
  }
}

TEST(Verify, BlankKeySelectsTheBuiltInKey) {
  Signer signer;
  const std::string good = signer.sign(GoodManifest("pkg"));
  // Only an all-blank key selects the built-in one. A real key with blanks around it is not
  // trimmed and is refused, as the "key with blanks" case above shows.
  for (std::string_view blank : {"", "   ", "\t\n"}) {
    auto m = Verify(good, blank);
    if (settings::kFeedPublicKey.empty()) {
      // A build without a feed key refuses every manifest.
      EXPECT_EQ(ErrorOf(m), "release feed key is not configured in this build");
    } else {
      EXPECT_EQ(ErrorOf(m), "signature mismatch");  // signed by the test's key, not the built-in
    }
  }
}

TEST(Verify, RefusesDuplicateKeysAndOddNumbers) {
  Signer signer;
  const std::string good = signer.sign(GoodManifest("pkg"));
  // The new member goes straight after the opening brace, so it duplicates a top-level key that
  // the signed manifest already holds later on.
  auto withInserted = [&](std::string_view member) {
    std::string text = good;
    text.insert(text.find('{') + 1, std::string(member) + ",");
    return text;
  };
  // The signature and the field rules would each see a different one of two values.
  EXPECT_EQ(ErrorOf(Verify(withInserted(R"("version":"9.9.9")"), signer.publicKey())),
            "manifest not an object");
  EXPECT_EQ(ErrorOf(Verify(withInserted(R"("changelog":{"en":"a","en":"b"})"), signer.publicKey())),
            "manifest not an object");
  // 1e400 is beyond the range of a double, and the parser refuses it rather than rounding it to
  // infinity.
  EXPECT_EQ(ErrorOf(Verify(withInserted(R"("n":1e400)"), signer.publicKey())),
            "manifest not an object");
  // The value holds a raw 0xFF byte, which never occurs in valid UTF-8, so the text is refused at
  // parsing.
  EXPECT_EQ(ErrorOf(Verify(withInserted("\"bad\":\"\xff\""), signer.publicKey())),
            "manifest not an object");
  // The same key in two different objects is fine (and here only breaks the signature).
  EXPECT_EQ(ErrorOf(Verify(withInserted(R"("x":{"version":"1"})"), signer.publicKey())),
            "signature mismatch");
}

// ---- field rules ----

TEST(Verify, FieldRules) {
  Signer signer;
  const std::string pkg = "package";
  struct Case {
    std::string name;
    std::function<void(ordered_json&)> edit;
    std::string want;  // "" for success
  };
  const std::string primary = testing::PrimaryHost();
  const std::string fallback = testing::FallbackHost();
  // The value is captured by copy, so the returned edit stays usable after the case list is built.
  auto set = [](const char* key, ordered_json value) {
    return [key, value](ordered_json& d) { d[key] = value; };
  };
  auto drop = [](const char* key) { return [key](ordered_json& d) { d.erase(key); }; };
  // Observed rules: version is three dot-separated numbers of up to four digits each, with an
  // optional pre-release made of non-empty identifiers. The url must be https on a release host or
  // its subdomain, without user info, with a path ending .tar.gz in any case. sha256 is 64 hex
  // digits. size is a whole number from 1 to 67108864, as a JSON number or a plain digit string.
  // arch is lower-case. changelog is null or an object of strings.
  const std::vector<Case> cases = {
      {"good", [](ordered_json&) {}, ""},
      {"pre-release", set("version", "1.2.3-rc.1.b2"), ""},
      {"four digits", set("version", "9999.0.9999"), ""},
      {"leading v", set("version", "v1.2.3"), "bad version"},
      {"two numbers", set("version", "1.2"), "bad version"},
      {"five digits", set("version", "10000.0.0"), "bad version"},
      {"empty pre-release", set("version", "1.2.3-"), "bad version"},
      {"empty identifier", set("version", "1.2.3-rc..1"), "bad version"},
      {"blank around", set("version", " 1.2.3"), "bad version"},
      {"number version", set("version", 1.2), "bad version"},
      {"missing version", drop("version"), "bad version"},
      {"http", set("url", "http://" + primary + "/p.tar.gz"), "package url not allowed"},
      {"user info", set("url", "https://user@" + primary + "/p.tar.gz"), "package url not allowed"},
      {"user and password", set("url", "https://u:p@" + primary + "/p.tar.gz"),
       "package url not allowed"},
      {"other host", set("url", "https://example.org/p.tar.gz"), "package url not allowed"},
      {"host prefix", set("url", "https://" + primary + ".example.org/p.tar.gz"),
       "package url not allowed"},
      {"host suffix without dot", set("url", "https://x" + primary + "/p.tar.gz"),
       "package url not allowed"},
      {"explorer", set("url", "https://" + std::string(settings::kExplorerDomain) + "/p.tar.gz"),
       "package url not allowed"},
      {"no host", set("url", "https:///p.tar.gz"), "package url not allowed"},
      {"not a url", set("url", "p.tar.gz"), "package url not allowed"},
      {"number url", set("url", 7), "package url not allowed"},
      {"port, upper suffix, query",
       set("url", "https://" + primary + ":8443/dl/P.TAR.GZ?sig=abc#frag"), ""},
      {"upper-case scheme and host", set("url", "HTTPS://" + Upper(primary) + "/p.tar.gz"), ""},
      {"subdomain of fallback", set("url", "https://cdn." + fallback + "/p.tar.gz"), ""},
      {"zip", set("url", "https://" + primary + "/p.zip"), "package url is not a .tar.gz"},
      {"suffix only in query", set("url", "https://" + primary + "/p?f=.tar.gz"),
       "package url is not a .tar.gz"},
      {"suffix only in fragment", set("url", "https://" + primary + "/p#.tar.gz"),
       "package url is not a .tar.gz"},
      {"upper-case digest", set("sha256", std::string(64, 'A')), ""},
      {"63 digits", set("sha256", std::string(63, 'a')), "bad sha256"},
      {"not hex", set("sha256", std::string(63, 'a') + "g"), "bad sha256"},
      {"numeric digest", set("sha256", 5), "bad sha256"},
      {"size as text", set("size", "1048576"), ""},
      {"largest size", set("size", 67108864), ""},
      {"size as float token", set("size", 1e3), ""},
      {"zero size", set("size", 0), "bad size"},
      {"negative size", set("size", -1), "bad size"},
      {"fractional size", set("size", 1.5), "bad size"},
      {"size too large", set("size", 67108865), "bad size"},
      {"size text with blank", set("size", "12 "), "bad size"},
      {"size text exponent", set("size", "1e3"), "bad size"},
      {"boolean size", set("size", true), "bad size"},
      {"null size", set("size", nullptr), "bad size"},
      {"missing size", drop("size"), "bad size"},
      {"arm64", set("arch", "arm64"), ""},
      {"upper-case arch", set("arch", "AMD64"), "bad arch"},
      {"missing arch", drop("arch"), "bad arch"},
      {"changelog of texts", set("changelog", {{"en", "Fixes"}, {"zh", "修复"}}), ""},
      {"null changelog", set("changelog", nullptr), ""},
      {"empty changelog", set("changelog", ordered_json::object()), ""},
      {"text changelog", set("changelog", "fixes"), "bad changelog"},
      {"list changelog", set("changelog", ordered_json::array({"a"})), "bad changelog"},
      {"changelog holding a number", set("changelog", {{"en", 1}}), "bad changelog"},
      {"first failing rule wins",
       [](ordered_json& d) {
         // Both fields are bad, and version is the one reported, so version is checked before
         // arch.
         d["version"] = "x";
         d["arch"] = "x";
       },
       "bad version"},
  };
  for (const auto& c : cases) {
    ordered_json doc = GoodManifest(pkg);
    c.edit(doc);
    // Each case is signed afresh after its edit, so the signature always holds and only the field
    // rules decide.
    auto m = Verify(signer.sign(doc), signer.publicKey());
    if (c.want.empty()) {
      EXPECT_TRUE(m) << c.name << ": " << ErrorOf(m);
    } else {
      EXPECT_EQ(ErrorOf(m), c.want) << c.name;
    }
  }
}

TEST(Verify, ReturnsTheFieldsWithTheDigestInLowerCase) {
  Signer signer;
  ordered_json doc = GoodManifest("pkg", "1.0.0-rc.1");
  // 6 + 58 = 64 hex digits, with the upper-case part at the front.
  doc["sha256"] = "ABCDEF" + std::string(58, '0');
  doc["size"] = "42";
  doc["arch"] = "arm64";
  // An unknown member holding any JSON does not affect verification and is covered by the
  // signature like the rest.
  doc["publisher-note"] = {{"any", ordered_json::array({1, 2.5, nullptr})}};
  auto m = Verify(signer.sign(doc), signer.publicKey());
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->Version, "1.0.0-rc.1");
  // The URL comes back exactly as signed.
  EXPECT_EQ(m->URL, testing::PackageURL("1.0.0-rc.1"));
  EXPECT_EQ(m->SHA256, "abcdef" + std::string(58, '0'));
  EXPECT_EQ(m->Size, 42);
  EXPECT_EQ(m->Arch, "arm64");
}

TEST(Verify, AsInt) {
  using nlohmann::json;
  struct Case {
    json value;
    bool ok;
    std::int64_t want;
  };
  // Strings accept one optional sign and digits only, within int64 range. Floats are accepted only
  // when they hold a whole value within int64. -2^63 is exact as a double and accepted, while 2^63
  // is one past the maximum and refused. Every failure carries the text "bad size".
  const std::vector<Case> cases = {
      {json("123"), true, 123},
      {json("+5"), true, 5},
      {json("-5"), true, -5},
      {json("+-5"), false, 0},
      {json(" 5"), false, 0},
      {json("5.0"), false, 0},
      {json(""), false, 0},
      {json("9223372036854775808"), false, 0},
      {json(std::int64_t{-7}), true, -7},
      {json(std::uint64_t{std::numeric_limits<std::uint64_t>::max()}), false, 0},
      {json(4096.0), true, 4096},
      {json(-9223372036854775808.0), true, std::numeric_limits<std::int64_t>::min()},
      {json(9223372036854775808.0), false, 0},
      {json(0.5), false, 0},
      {json(std::nan("")), false, 0},
      {json(true), false, 0},
      {json(nullptr), false, 0},
      {json::array(), false, 0},
  };
  for (const auto& c : cases) {
    // asInt takes a pointer, so a missing member can be passed as nullptr and fails like any other
    // bad value.
    auto v = asInt(&c.value);
    EXPECT_EQ(static_cast<bool>(v), c.ok) << c.value.dump();
    // The value is compared only when both the result and the case expect success, so a wrong
    // success is reported only once, by the line above.
    if (v && c.ok) {
      EXPECT_EQ(*v, c.want) << c.value.dump();
    }
    if (!v) {
      EXPECT_EQ(v.error().text, "bad size");
    }
  }
  EXPECT_EQ(asInt(nullptr).error().text, "bad size");
}

TEST(Verify, UrlAllowedEdges) {
  const std::string primary = testing::PrimaryHost();
  // An explicit :443 is allowed like no port. A port made of letters is refused.
  EXPECT_TRUE(urlAllowed("https://" + primary + "/x"));
  EXPECT_TRUE(urlAllowed("https://" + primary + ":443/x"));
  EXPECT_FALSE(urlAllowed("https://" + primary + ":https/x"));
  EXPECT_FALSE(urlAllowed("https://" + primary + "/a b"));
  // The allowed host must be the real authority. A backslash before @, or a fragment holding @
  // followed by the primary host, puts the primary host where a careless split might find it, and
  // both are refused.
  EXPECT_FALSE(urlAllowed("https://" + primary + "\\@evil.example/x"));
  EXPECT_FALSE(urlAllowed("https://evil.example#@" + primary + "/x"));
  // A bracketed IPv6 literal is refused even with a .tar.gz path.
  EXPECT_FALSE(urlAllowed("https://[::1]/x.tar.gz"));
  EXPECT_FALSE(urlAllowed("ftp://" + primary + "/x"));
  EXPECT_FALSE(urlAllowed(""));
  // Checked only when the build names an IPv4 address to refuse.
  if (!settings::kRefusedIPv4.empty()) {
    EXPECT_FALSE(urlAllowed("https://" + std::string(settings::kRefusedIPv4) + "/x.tar.gz"));
  }
  // urlAllowed returns a Result, whose error carries the same text that Verify reports.
  EXPECT_EQ(urlAllowed("http://" + primary + "/x").error().text, "package url not allowed");
}

// ---- expiry ----

TEST(Verify, ExpiresRule) {
  Signer signer;
  using std::chrono::seconds;
  // Converts whole Unix seconds to a Clock time point for the expected values.
  const auto at = [](std::int64_t unix) { return Clock::time_point(seconds(unix)); };
  struct Case {
    std::string name;
    ordered_json value;  // null: member left out
    bool present;
    std::string want;  // "" for success
    std::optional<Clock::time_point> expires;
  };
  // An offset is applied: 08:00 at +08:00 is 00:00 UTC, the same instant 1893456000. A fraction of
  // .5 adds 500 ms. A bare date, a missing zone, a lower-case t, an impossible month, an empty
  // string, a number and an object are each "bad expires". A JSON null counts as absent.
  const std::vector<Case> cases = {
      {"absent", nullptr, false, "", std::nullopt},
      {"null", nullptr, true, "", std::nullopt},
      {"UTC", "2030-01-01T00:00:00Z", true, "", at(1893456000)},
      {"with an offset", "2030-01-01T08:00:00+08:00", true, "", at(1893456000)},
      {"with a fraction", "2030-01-01T00:00:00.5Z", true, "",
       at(1893456000) + std::chrono::milliseconds(500)},
      {"a date only", "2030-01-01", true, "bad expires", std::nullopt},
      {"no zone", "2030-01-01T00:00:00", true, "bad expires", std::nullopt},
      {"lower-case t", "2030-01-01t00:00:00Z", true, "bad expires", std::nullopt},
      {"month 13", "2030-13-01T00:00:00Z", true, "bad expires", std::nullopt},
      {"empty", "", true, "bad expires", std::nullopt},
      {"a number", 1893456000, true, "bad expires", std::nullopt},
      {"an object", {{"at", "2030-01-01T00:00:00Z"}}, true, "bad expires", std::nullopt},
  };
  for (const auto& c : cases) {
    ordered_json doc = GoodManifest("pkg");
    // With present false the member is left out entirely. With present true and a null value, the
    // member is there holding JSON null.
    if (c.present) doc["expires"] = c.value;
    auto m = Verify(signer.sign(doc), signer.publicKey());
    if (!c.want.empty()) {
      EXPECT_EQ(ErrorOf(m), c.want) << c.name;
      continue;
    }
    ASSERT_TRUE(m) << c.name << ": " << ErrorOf(m);
    EXPECT_EQ(m->Expires, c.expires) << c.name;
  }
  // The field rules keep their order: an earlier bad field is reported first.
  ordered_json doc = GoodManifest("pkg");
  // changelog is bad and expires is bad too, but changelog is reported, so expires is checked
  // after it.
  doc["changelog"] = "x";
  doc["expires"] = "soon";
  EXPECT_EQ(ErrorOf(Verify(signer.sign(doc), signer.publicKey())), "bad changelog");
}

TEST(Verify, TheSignatureCoversExpires) {
  Signer signer;
  ordered_json doc = GoodManifest("pkg");
  doc["expires"] = "2030-01-01T00:00:00Z";
  const std::string good = signer.sign(doc);
  ASSERT_TRUE(Verify(good, signer.publicKey()));
  // A host that moves the time on, or drops it, breaks the signature.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"2030-01-01T00:00:00Z", "2031-01-01T00:00:00Z"},
           {"\"expires\": \"2030-01-01T00:00:00Z\"", "\"expires\": null"},
           {",\n  \"expires\": \"2030-01-01T00:00:00Z\"", ""}}) {
    // Each edit moves, nulls or removes the signed expiry. Because the signature covers that
    // member, a feed host cannot extend or drop the time.
    std::string text = good;
    const auto where = text.find(from);
    ASSERT_NE(where, std::string::npos) << from;
    text.replace(where, from.size(), to);
    EXPECT_EQ(ErrorOf(Verify(text, signer.publicKey())), "signature mismatch") << to;
  }
}

// Expiry is inclusive: a manifest is expired at its Expires instant and not 1 ms before. A
// manifest without Expires never expires.
TEST(Expired, FromTheInstantOnAndNeverWithoutATime) {
  Manifest m;
  const Clock::time_point now{std::chrono::seconds(1893456000)};
  EXPECT_FALSE(Expired(m, now));
  EXPECT_FALSE(ExpiredLine(m, now));
  m.Expires = now;
  EXPECT_TRUE(Expired(m, now));
  EXPECT_FALSE(Expired(m, now - std::chrono::milliseconds(1)));
  EXPECT_TRUE(Expired(m, now + std::chrono::hours(24 * 365)));
  // ExpiredLine gives the text only once Expired holds, and formats the instant in UTC.
  EXPECT_EQ(ExpiredLine(m, now).value_or(""), "feed expired at 2030-01-01T00:00:00Z");
  EXPECT_FALSE(ExpiredLine(m, now - std::chrono::seconds(1)));
}

// ---- more than one key ----

TEST(VerifyAny, ASignatureByEitherKeyVerifies) {
  Signer current, next, stranger;
  const std::vector<std::string_view> both = {current.publicKey(), next.publicKey()};
  // Each signer's manifest verifies against the pair. Against the other key alone it is a
  // mismatch, so VerifyAny succeeds only through the key that signed.
  for (const Signer* by : {&current, &next}) {
    auto m = VerifyAny(by->sign(GoodManifest("pkg")), both);
    EXPECT_TRUE(m) << ErrorOf(m);
    // Each key alone takes only its own signature.
    EXPECT_EQ(ErrorOf(VerifyAny(by->sign(GoodManifest("pkg")),
                                {by == &current ? next.publicKey() : current.publicKey()})),
              "signature mismatch");
  }
  EXPECT_EQ(ErrorOf(VerifyAny(stranger.sign(GoodManifest("pkg")), both)), "signature mismatch");
  // Every key must be one: a bad second key is not skipped, even for a signature by the first.
  const std::string good = current.sign(GoodManifest("pkg"));
  // All keys are decoded before any check: a bad second key fails the call even when the first key
  // would match.
  EXPECT_EQ(ErrorOf(VerifyAny(good, {current.publicKey(), "not base64!"})),
            "invalid embedded public key");
  // An empty key list is treated as a build without a key.
  EXPECT_EQ(ErrorOf(VerifyAny(good, {})), "release feed key is not configured in this build");
  // A field rule still applies behind a good signature by the second key.
  ordered_json bad = GoodManifest("pkg");
  bad["arch"] = "x86";
  EXPECT_EQ(ErrorOf(VerifyAny(next.sign(bad), both)), "bad arch");
}

TEST(VerifyAny, TheBuiltInKeysAreTheFeedKeyThenTheRotationKey) {
  // The rotation key follows the feed key, and is dropped whenever the feed key is blank.
  const auto keys = BuiltInKeys();
  if (base::IsBlank(settings::kFeedPublicKey)) {
    EXPECT_TRUE(keys.empty()) << "no feed key, no key at all, whatever the rotation key says";
    return;
  }
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys[0], settings::kFeedPublicKey);
  if (base::IsBlank(settings::kFeedRotationKey)) {
    EXPECT_EQ(keys.size(), 1u);
  } else {
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[1], settings::kFeedRotationKey);
  }
}

// ---- canonical form, parsing, versions, digests ----

TEST(Verify, ReleaseHostSettingsWithAndWithoutPort) {
  struct Case {
    const char* host;
    const char* port;
    const char* setting;
    bool on;
  };
  // A port in the setting is compared numerically, so leading zeros match, 147443 does not, and a
  // URL without a port counts as 443. Without a port in the setting, the host and any subdomain
  // match on any port. Host comparison ignores case, and a longer name ending in the setting but
  // not at a dot does not match.
  const Case cases[] = {
      // Without a port in the setting, any port of the host (and its subdomains) will do.
      {"feed.example.org", "", "feed.example.org", true},
      {"feed.example.org", "8443", "feed.example.org", true},
      {"cdn.feed.example.org", "", "feed.example.org", true},
      {"FEED.example.ORG", "", "Feed.Example.org", true},
      {"feed.example.org.evil", "", "feed.example.org", false},
      {"xfeed.example.org", "", "feed.example.org", false},
      // With one, exactly that port; a URL without a port means 443.
      {"127.0.0.1", "47443", "127.0.0.1:47443", true},
      {"127.0.0.1", "047443", "127.0.0.1:47443", true},
      {"127.0.0.1", "", "127.0.0.1:47443", false},
      {"127.0.0.1", "443", "127.0.0.1:47443", false},
      {"127.0.0.1", "47444", "127.0.0.1:47443", false},
      {"127.0.0.1", "147443", "127.0.0.1:47443", false},
      {"127.0.0.1", "000000000000047443", "127.0.0.1:47443", true},
      {"127.0.0.2", "47443", "127.0.0.1:47443", false},
      {"feed.example.org", "", "feed.example.org:443", true},
      {"cdn.feed.example.org", "8443", "feed.example.org:8443", true},
      // IPv6 settings are bracketed; URL hosts come without brackets.
      {"::1", "8443", "[::1]:8443", true},
      {"::1", "", "[::1]", true},
      {"::1", "443", "[::1]:8443", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OnReleaseHost(c.host, c.port, c.setting), c.on)
        << c.host << " port '" << c.port << "' on " << c.setting;
  }
}

TEST(Settings, HostSettingsSplitIntoHostAndPort) {
  using settings::SplitHostPort;
  // A port is split off only after a final colon followed by at least one digit, and only where
  // the colon cannot belong to a bare IPv6 address. So "::1", "host:x1" and a trailing colon stay
  // whole.
  const std::pair<std::string_view, std::pair<std::string_view, std::string_view>> cases[] = {
      {"127.0.0.1:47443", {"127.0.0.1", "47443"}},
      {"feed.example.org", {"feed.example.org", ""}},
      {"feed.example.org:", {"feed.example.org:", ""}},
      {"[::1]:8443", {"[::1]", "8443"}},
      {"[::1]", {"[::1]", ""}},
      {"::1", {"::1", ""}},
      {"host:x1", {"host:x1", ""}},
  };
  for (const auto& [setting, want] : cases) {
    const settings::HostPort got = SplitHostPort(setting);
    EXPECT_EQ(got.host, want.first) << setting;
    EXPECT_EQ(got.port, want.second) << setting;
  }
  // A host under .invalid is a placeholder even with a port attached.
  EXPECT_TRUE(settings::IsPlaceholderHost("ledger-primary.zarn.invalid:47443"));
  EXPECT_FALSE(settings::IsPlaceholderHost("127.0.0.1:47443"));
}

TEST(CanonicalManifest, LeavesTheDocumentAlone) {
  // The key order and the top-level signature are there to show that the canonical text sorts keys
  // and drops that one member without changing the parsed document.
  auto doc = ParseManifest(R"({"b":1,"signature":"sig","a":{"z":[true,null],"y":"x\n"}})");
  ASSERT_TRUE(doc);
  const nlohmann::json before = *doc;
  auto text = CanonicalManifest(*doc);
  ASSERT_TRUE(text) << text.error().text;
  // The result is compact JSON with keys sorted at every level, and the top-level signature left
  // out.
  EXPECT_EQ(*text, R"({"a":{"y":"x\n","z":[true,null]},"b":1})");
  EXPECT_EQ(*doc, before);
  EXPECT_TRUE(doc->contains("signature"));
  // A nested "signature" is content like any other.
  auto nested = ParseManifest(R"({"x":{"signature":1}})");
  EXPECT_EQ(*CanonicalManifest(*nested), R"({"x":{"signature":1}})");
}

TEST(CanonicalManifest, NestingLimitCountsTheOuterObject) {
  // Builds an object with depth opening brackets and depth closing brackets as the value of "a".
  auto nested = [](std::size_t depth) {
    return R"({"signature":"s","a":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // The outer object is one level: 511 nested lists make 512 in all, the most allowed.
  auto ok = ParseManifest(nested(511));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(CanonicalManifest(*ok));
  // ParseManifest accepts even 100000 levels. The limit is enforced only when the canonical text
  // is built.
  for (std::size_t depth : {512, 100000}) {
    auto deep = ParseManifest(nested(depth));
    ASSERT_TRUE(deep) << depth;
    auto text = CanonicalManifest(*deep);
    ASSERT_FALSE(text) << depth;
    EXPECT_EQ(text.error().text, "canonical: nesting deeper than 512 levels");
  }
}

TEST(ParseManifest, ReadsNumbersAsFloats) {
  // Every number, integral or not, is stored as a double.
  auto doc = ParseManifest(R"({"a":5,"b":18446744073709551615,"c":-1,"d":2.5})");
  ASSERT_TRUE(doc);
  for (const char* key : {"a", "b", "c", "d"}) {
    EXPECT_TRUE((*doc)[key].is_number_float()) << key;
  }
  // 2^64 − 1 cannot be held exactly as a double, so it is rounded and printed as
  // 18446744073709552000, which is what the signature then covers.
  EXPECT_EQ(*CanonicalManifest(*doc), R"({"a":5,"b":18446744073709552000,"c":-1,"d":2.5})");
}

TEST(CompareVersions, Orders) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Missing parts count as zero, and a release ranks above its pre-releases. Numeric pre-release
  // identifiers compare as numbers, others as text, and surrounding blanks are trimmed. Any text
  // that does not parse, such as a leading v, an overflowing part, four parts, an empty
  // pre-release, an empty string or an underscore, makes the result 0.
  const Case cases[] = {
      {"0.6.0", "0.5.0", 1},
      {"0.5.0", "0.6.0", -1},
      {"1.2", "1.2.0", 0},
      {"1", "1.0.0", 0},
      {"1.0.0", "1.0.0-rc.1", 1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-rc.10", "1.0.0-rc.9", -1},
      {"1.0.0-rc.2", "1.0.0-rc.10", 1},
      {"1.0.0-beta", "1.0.0-alpha", 1},
      {"v1.2.3", "0.1.0", 0},
      {"0.1.0", "v1.2.3", 0},
      {" 0.6.0\t", "0.5.0", 1},
      {"0.10.0", "0.9.0", 1},
      {"1.2.3", "1.2.3", 0},
      {"99999999999999999999.0.0", "9223372036854775807.0.0", 0},
      {"1.2.3-", "1.0.0", 0},
      {"1.2.3.4", "1.0.0", 0},
      {"", "1.0.0", 0},
      {"1.0.0-a_b", "0.1.0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

TEST(SumHex, KnownDigests) {
  // The SHA-256 digests of the empty string and "abc", as lower-case hex.
  EXPECT_EQ(SumHex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SumHex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// ---- fetching ----

class FetchTest : public ::testing::Test {
 protected:
  std::string manifest(std::string_view version = "0.6.0") const {
    return signer_.sign(GoodManifest("pkg", version));
  }
  // A fresh CurlTransport is made for each call, so no connection or state carries from one fetch
  // to the next.
  static Result<std::string> Fetch(const std::vector<std::string>& urls, std::string_view key,
                                   const Context& ctx = Context(),
                                   std::chrono::milliseconds timeout = kFeedTimeout) {
    net::CurlTransport client;
    return FetchVerified(ctx, urls, key, &client, timeout);
  }

  Signer signer_;
  // Two local feed servers, which record each request's path and headers for the assertions.
  FeedServer primary_, fallback_;
};

TEST_F(FetchTest, FallsBackAfterAnErrorStatusAndSendsItsHeaders) {
  const std::string body = manifest();
  // A 404 from the first URL is not final, and the fetch moves on to the fallback.
  primary_.set("/latest.json", {404, "not here"});
  fallback_.set("/latest.json", {200, body});
  auto got =
      Fetch({primary_.url("/latest.json"), fallback_.url("/latest.json")}, signer_.publicKey());
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, body);
  // Each server saw exactly one request, and both were sent the same Accept and User-Agent
  // headers.
  for (auto* server : {&primary_, &fallback_}) {
    const auto seen = server->headers();
    ASSERT_EQ(seen.size(), 1u);
    auto header = [&](const char* name) {
      auto it = seen[0].find(name);
      return it == seen[0].end() ? std::string("<none>") : it->second;
    };
    EXPECT_EQ(header("Accept"), "application/json");
    EXPECT_EQ(header("User-Agent"), "zarn-agent");
  }
}

TEST_F(FetchTest, StopsAtTheFirstManifestThatVerifies) {
  primary_.set("/latest.json", {200, manifest()});
  fallback_.set("/latest.json", {200, manifest("0.7.0")});
  auto got =
      Fetch({primary_.url("/latest.json"), fallback_.url("/latest.json")}, signer_.publicKey());
  ASSERT_TRUE(got) << got.error().text;
  // The 0.6.0 manifest from the primary server is returned, even though the fallback offers a
  // higher version.
  EXPECT_TRUE(Verify(*got, signer_.publicKey())->Version == "0.6.0");
  // No request reaches the fallback once the primary's manifest verifies.
  EXPECT_TRUE(fallback_.paths().empty());
}

TEST_F(FetchTest, ReturnsOnlyTheLastURLsError) {
  Signer other;
  primary_.set("/latest.json", {200, other.sign(GoodManifest("pkg"))});
  const std::string refused = testing::RefusedURL();
  auto got = Fetch({primary_.url("/latest.json"), refused}, signer_.publicKey());
  ASSERT_FALSE(got);
  // The primary's signature mismatch is discarded. The error is the refused URL's own, which names
  // that URL.
  EXPECT_NE(got.error().text, "signature mismatch");
  EXPECT_NE(got.error().text.find(refused), std::string::npos) << got.error().text;

  primary_.set("/latest.json", {500, ""});
  fallback_.set("/latest.json", {503, ""});
  got = Fetch({primary_.url("/latest.json"), fallback_.url("/latest.json")}, signer_.publicKey());
  ASSERT_FALSE(got);
  // Both servers fail, and only the last status is reported.
  EXPECT_EQ(got.error().text, "feed HTTP 503");

  fallback_.set("/latest.json", {200, other.sign(GoodManifest("pkg"))});
  got = Fetch({primary_.url("/latest.json"), fallback_.url("/latest.json")}, signer_.publicKey());
  ASSERT_FALSE(got);
  // Here the last URL fails by signature, and that error is returned in place of the earlier 500.
  EXPECT_EQ(got.error().text, "signature mismatch");

  // With no URLs at all, the fetch fails without contacting anything.
  EXPECT_EQ(Fetch({}, signer_.publicKey()).error().text, "no feed");
}

// A host frozen in the past serves a manifest that has expired: given the time, the search goes
// on to the next host, and an expired manifest comes back only when no host has a current one.
TEST_F(FetchTest, PassesOverAnExpiredManifest) {
  const Clock::time_point now{std::chrono::seconds(1893456000)};  // 2030-01-01T00:00:00Z
  auto expiring = [&](const char* version, const char* expires) {
    ordered_json doc = GoodManifest("pkg", version);
    doc["expires"] = expires;
    return signer_.sign(doc);
  };
  // stale expires exactly at now, so it is already expired. current expires one second later.
  const std::string stale = expiring("0.6.0", "2030-01-01T00:00:00Z");
  const std::string current = expiring("0.7.0", "2030-01-01T00:00:01Z");
  const std::vector<std::string> both = {primary_.url("/latest.json"),
                                         fallback_.url("/latest.json")};
  struct Case {
    std::string name;
    FeedServer::Reply primary, fallback;
    std::optional<Clock::time_point> now;
    std::string want;  // the bytes returned, or "error: " and the error
  };
  // An expired manifest is held back while later URLs are tried. It is returned only if no later
  // URL yields a current manifest, whether they are unreachable, foreign or expired too. Without a
  // time, the first manifest that verifies wins. A current one at the first URL ends the search.
  const std::vector<Case> cases = {
      {"expired, then current", {200, stale}, {200, current}, now, current},
      {"expired, then without expiry",
       {200, stale},
       {200, manifest("0.5.1")},
       now,
       manifest("0.5.1")},
      {"both expired: the first",
       {200, stale},
       {200, expiring("0.7.0", "2029-01-01T00:00:00Z")},
       now,
       stale},
      {"expired, then unreachable", {200, stale}, {503, ""}, now, stale},
      {"expired, then a foreign signature",
       {200, stale},
       {200, Signer().sign(GoodManifest("p"))},
       now,
       stale},
      {"no time given: the first that verifies", {200, stale}, {200, current}, std::nullopt, stale},
      {"current first", {200, current}, {200, stale}, now, current},
  };
  for (const Case& c : cases) {
    primary_.set("/latest.json", c.primary);
    fallback_.set("/latest.json", c.fallback);
    net::CurlTransport client;
    // The time is passed explicitly so the expiry checks are fixed. std::nullopt disables the
    // preference altogether.
    auto got = FetchVerified(Context(), both, signer_.publicKey(), &client, kFeedTimeout, c.now);
    // Successes and errors are folded into one string, so a single comparison covers both
    // outcomes.
    EXPECT_EQ(got ? *got : "error: " + got.error().text, c.want) << c.name;
  }
}

TEST_F(FetchTest, ReadsAtMostOneMebibyte) {
  // A signed manifest padded by an extra key to an exact length.
  auto padded = [&](std::size_t length) {
    ordered_json doc = GoodManifest("pkg");
    doc["pad"] = "";
    const std::size_t base = signer_.sign(doc).size();
    doc["pad"] = std::string(length - base, 'p');
    std::string text = signer_.sign(doc);
    EXPECT_EQ(text.size(), length);
    return text;
  };
  primary_.set("/exact.json", {200, padded(kMaxManifestBytes)});
  primary_.set("/over.json", {200, padded(kMaxManifestBytes + 1)});
  primary_.set("/huge.json", {200, padded(2 * kMaxManifestBytes)});
  // A body of exactly kMaxManifestBytes is accepted, so the limit is inclusive.
  EXPECT_TRUE(Fetch({primary_.url("/exact.json")}, signer_.publicKey()));
  for (const char* path : {"/over.json", "/huge.json"}) {
    auto got = Fetch({primary_.url(path)}, signer_.publicKey());
    ASSERT_FALSE(got) << path;
    // A body over the limit is not read in full, and what is kept fails to parse.
    EXPECT_EQ(got.error().text, "manifest not an object") << path;
  }
}

TEST_F(FetchTest, CancellationAndTimeOutEndAHangingRequest) {
  // The server accepts the request but never answers, so only cancellation or the timeout can end
  // it.
  primary_.set("/latest.json", {200, "", /*hang=*/true});
  {
    Context ctx;
    // Cancels from another thread after 100 ms, while the fetch is blocked waiting on the server.
    std::thread canceller([&] {
      std::this_thread::sleep_for(100ms);
      ctx.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto got = Fetch({primary_.url("/latest.json")}, signer_.publicKey(), ctx);
    canceller.join();
    ASSERT_FALSE(got);
    // Cancellation is reported with its own error code, distinct from a failed request.
    EXPECT_TRUE(got.error().Is(ErrorCode::kCancelled)) << got.error().text;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "not the 30 s time-out";
  }
  const auto start = std::chrono::steady_clock::now();
  // With no cancellation, the 300 ms timeout passed in ends the request instead.
  auto got = Fetch({primary_.url("/latest.json")}, signer_.publicKey(), Context(), 300ms);
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().Is(ErrorCode::kCancelled)) << got.error().text;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the 300 ms limit, not 30 s";
}

TEST_F(FetchTest, NeverContactsAPlaceholderHost) {
  // The built-in feed is the primary host then the fallback host, each followed by kFeedPath.
  const auto urls = DefaultFeed();
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0], "https://" + testing::PrimaryHost() + std::string(kFeedPath));
  EXPECT_EQ(urls[1], "https://" + testing::FallbackHost() + std::string(kFeedPath));
  // A placeholder host is refused before any request, with its own error.
  auto got = FetchVerified(Context(), {"https://releases.example.invalid/latest.json"},
                           signer_.publicKey());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "release feed is not configured in this build");
}

TEST_F(FetchTest, AcceptsWhatThePublishersToolSigns) {
  zarn::testing::TempDir dir;
  const std::string key = dir / "feed.pem";
  // keygen writes the private key and prints the public key as base64 text, which must decode to
  // 32 bytes.
  auto keygen = zarn::testing::RunProcess(testing::ReleaseTool(), {"keygen", key});
  ASSERT_EQ(keygen.code, 0) << keygen.err;
  EXPECT_EQ(zarn::testing::ModeOf(key), 0600u);
  const std::string publicKey = base::Trim(keygen.out);
  ASSERT_EQ(base::Base64Decode(publicKey).value_or(std::vector<std::uint8_t>{}).size(), 32u);
  // The tool never replaces a key.
  EXPECT_NE(zarn::testing::RunProcess(testing::ReleaseTool(), {"keygen", key}).code, 0);

  const std::string package = testing::FakeELF("tool");
  testing::WriteAll(dir / "zarn-agent", package);
  auto sign = zarn::testing::RunProcess(
      testing::ReleaseTool(),
      {"sign", "--key", key, "--version", "0.7.1", "--url", testing::PackageURL("0.7.1"),
       "--package", dir / "zarn-agent", "--arch", "amd64", "--changelog", "en=Fixes", "--changelog",
       "zh=修复"});
  ASSERT_EQ(sign.code, 0) << sign.err;

  primary_.set("/latest.json", {200, sign.out});
  auto got = Fetch({primary_.url("/latest.json")}, publicKey);
  ASSERT_TRUE(got) << got.error().text;
  auto m = Verify(*got, publicKey);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Version, "0.7.1");
  EXPECT_EQ(m->Size, static_cast<std::int64_t>(package.size()));
  EXPECT_EQ(m->SHA256, SumHex(package));
  EXPECT_EQ(ErrorOf(Verify(*got, signer_.publicKey())), "signature mismatch");

  // --expires: written in UTC, inside what the signature covers; a time that has passed, or one
  // that is no RFC 3339 time, is refused before anything is printed.
  const auto in = [](std::chrono::seconds d) {
    // Formats the current time moved by d as UTC text, so the expiry is always relative to when
    // the test runs.
    return base::FormatRFC3339UTC(Clock::to_time_t(Clock::now() + d));
  };
  auto signUntil = [&](const std::string& expires) {
    return zarn::testing::RunProcess(
        testing::ReleaseTool(),
        {"sign", "--key", key, "--version", "0.7.1", "--url", testing::PackageURL("0.7.1"),
         "--package", dir / "zarn-agent", "--arch", "amd64", "--expires", expires});
  };
  const std::string later = in(std::chrono::hours(24 * 7));
  // The first 19 characters are the date and time without the zone. Appending +00:00 gives the
  // same instant with an explicit offset, which the tool must print back in the UTC form.
  auto until = signUntil(later.substr(0, 19) + "+00:00");
  ASSERT_EQ(until.code, 0) << until.err;
  // The expiry appears in the printed manifest, so it lies inside the signed text.
  EXPECT_NE(until.out.find("\"expires\": \"" + later + "\""), std::string::npos) << until.out;
  auto expiring = Verify(until.out, publicKey);
  ASSERT_TRUE(expiring) << expiring.error().text;
  ASSERT_TRUE(expiring->Expires);
  EXPECT_EQ(base::FormatRFC3339UTC(Clock::to_time_t(*expiring->Expires)), later);
  for (const std::string& bad :
       {in(-std::chrono::seconds(5)), std::string("next week"), std::string("2030-01-01")}) {
    auto no = signUntil(bad);
    // An unusable --expires, whether already past or not a full timestamp with a zone, exits with
    // 2 and prints nothing.
    EXPECT_EQ(no.code, 2) << bad;
    EXPECT_TRUE(no.out.empty()) << bad;
    EXPECT_NE(no.err.find("--expires"), std::string::npos) << no.err;
  }

  // A manifest the program would refuse is not printed.
  auto refused = zarn::testing::RunProcess(
      testing::ReleaseTool(),
      {"sign", "--key", key, "--version", "0.7", "--url", testing::PackageURL(), "--package",
       dir / "zarn-agent", "--arch", "amd64"});
  // A manifest that Verify would refuse (here a two-part version) exits with 1 and prints nothing,
  // with the field error on stderr.
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(refused.out.empty());
  EXPECT_NE(refused.err.find("bad version"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace zarn::update
