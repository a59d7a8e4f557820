/*
 * Tests the x402 wire helpers. Headers are base64 JSON objects, read by DecodeHeader and written
 * by EncodeHeader. Challenges come from the PAYMENT-REQUIRED header first and from the response
 * body second, with version-1 fields mapped onto the version-2 Requirement. Settlement receipts
 * are checked for a well-formed transaction hash, and network names are made canonical. Dollar
 * prices become atomic token amounts, and amounts compare as decimal digit strings.
 */
#include "x402/wire.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/hex.hpp"
#include "x402/price.hpp"

namespace zarn::x402 {
namespace {

// The worked challenge and its header value, computed independently.
constexpr char kChallengeHeader[] =
    "eyJ4NDAyVmVyc2lvbiI6MiwiZXJyb3IiOiJQYXltZW50IHJlcXVpcmVkIiwicmVzb3VyY2UiOnsidXJsIjoiaHR0cDov"
    "LzEyNy4wLjAuMTo0MDIxL3JlcG9ydCIsImRlc2NyaXB0aW9uIjoiRGFpbHkgcmVwb3J0IiwibWltZVR5cGUiOiJhcHBs"
    "aWNhdGlvbi9qc29uIn0sImFjY2VwdHMiOlt7InNjaGVtZSI6ImV4YWN0IiwibmV0d29yayI6ImVpcDE1NTo4NDUzMiIs"
    "ImFtb3VudCI6IjEwMDAwIiwiYXNzZXQiOiIweDAzNkNiRDUzODQyYzU0MjY2MzRlNzkyOTU0MWVDMjMxOGYzZENGN2Ui"
    "LCJwYXlUbyI6IjB4MTU2MzkxNWUxOTREOENmQkExOTQzNTcwNjAzRjc2MDZBMzExNTUwOCIsIm1heFRpbWVvdXRTZWNv"
    "bmRzIjozMDAsImV4dHJhIjp7Im5hbWUiOiJVU0RDIiwidmVyc2lvbiI6IjIifX1dfQ==";

// The decoded form of kChallengeHeader, with members in their wire order.
constexpr char kChallengeJSON[] =
    R"({"x402Version":2,"error":"Payment required","resource":{"url":"http://127.0.0.1:4021/report","description":"Daily report","mimeType":"application/json"},"accepts":[{"scheme":"exact","network":"eip155:84532","amount":"10000","asset":"0x036CbD53842c5426634e7929541eC2318f3dCF7e","payTo":"0x1563915e194D8CfBA1943570603F7606A3115508","maxTimeoutSeconds":300,"extra":{"name":"USDC","version":"2"}}]})";

// Standard base64 with padding, used to build header values from literal JSON.
std::string B64(std::string_view s) { return base::Base64Encode(base::AsBytes(s)); }

// Dump reproduces the exact text and EncodeHeader the exact header, so decoding keeps member order
// and encoding uses the compact form.
TEST(Header, DecodesTheWorkedChallengeAndEncodesItBack) {
  auto j = DecodeHeader(kChallengeHeader);
  ASSERT_TRUE(j) << j.error().text;
  EXPECT_EQ(j->dump(), kChallengeJSON);
  EXPECT_EQ(EncodeHeader(*j), kChallengeHeader);
}

TEST(Header, DecodingRules) {
  const std::string obj = B64(R"({"a":1})");  // eyJhIjoxfQ==
  std::string unpadded = obj;
  while (unpadded.back() == '=') unpadded.pop_back();
  struct Case {
    std::string value;
    bool ok;
  };
  // Only the standard alphabet is accepted: the '-' of the url-safe form is refused, and so is any
  // space, percent escape, stray '=' or padding beyond a full quantum. The decoded text must parse
  // as a JSON object within a nesting limit, which 40 levels exceed.
  const Case cases[] = {
      {obj, true},
      {unpadded, true},                                 // missing padding is tolerated
      {obj + "==", false},                              // padding after a full quantum
      {obj.substr(0, 4) + "=" + obj.substr(5), false},  // "=" inside the data
      {B64(R"({"a":"~~~>>>"})"), true},
      {"eyJhIjoifn5-Pj4-In0", false},  // base64url alphabet
      {" " + obj, false},
      {obj.substr(0, 4) + "%3D", false},
      {B64("[1,2]"), false},     // not an object
      {B64("\"text\""), false},  // not an object
      {B64(R"({"a":)"), false},  // truncated JSON
      {B64("not json"), false},
      {"e", false},
      {B64(std::string(40, '[') + std::string(40, ']')), false},  // too deep
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeHeader(c.value).has_value(), c.ok) << c.value;
  }
}

// A version-1 challenge uses maxAmountRequired and a network name where version 2 uses amount and
// a CAIP-2 identifier.
TEST(Challenge, HeaderFirstThenVersion1Body) {
  const std::string v1Body =
      R"({"x402Version":1,"error":"X-PAYMENT header is required","accepts":[{"scheme":"exact","network":"base-sepolia","maxAmountRequired":"2500","resource":"http://h/r","description":"","mimeType":"","payTo":"0x1563915e194D8CfBA1943570603F7606A3115508","maxTimeoutSeconds":60,"asset":"0x036CbD53842c5426634e7929541eC2318f3dCF7e","extra":{"name":"USDC","version":"2"}}]})";

  // With a valid version-2 header the body is ignored, even though it holds a challenge too.
  auto v2 = DecodeChallenge(kChallengeHeader, v1Body);
  ASSERT_TRUE(v2) << v2.error().text;
  EXPECT_EQ(v2->version, 2);
  ASSERT_EQ(v2->accepts.size(), 1u);
  const Requirement& r = v2->accepts[0];
  EXPECT_EQ(r.scheme, "exact");
  EXPECT_EQ(r.network, "eip155:84532");
  EXPECT_EQ(r.amount, "10000");
  EXPECT_EQ(r.payTo, "0x1563915e194D8CfBA1943570603F7606A3115508");
  EXPECT_EQ(r.maxTimeoutSeconds, 300);
  EXPECT_EQ(r.extra["name"], "USDC");
  EXPECT_EQ(v2->resource["url"], "http://127.0.0.1:4021/report");
  EXPECT_EQ(v2->error, "Payment required");

  // The legacy name is mapped to eip155:84532 while raw keeps the entry as received.
  auto v1 = DecodeChallenge(std::nullopt, v1Body);
  ASSERT_TRUE(v1) << v1.error().text;
  EXPECT_EQ(v1->version, 1);
  EXPECT_EQ(v1->accepts[0].network, "eip155:84532");
  EXPECT_EQ(v1->accepts[0].raw["network"], "base-sepolia");
  EXPECT_EQ(v1->accepts[0].amount, "2500");

  // An empty header counts as absent, and a header that holds no challenge leaves the body to
  // read; the body holds a challenge of either version.
  EXPECT_EQ(DecodeChallenge("", v1Body)->version, 1);
  EXPECT_EQ(DecodeChallenge("!!", v1Body)->version, 1);
  // A header with an unsupported version does not stop the search; the body's challenge is used.
  EXPECT_EQ(DecodeChallenge(B64(R"({"x402Version":3,"accepts":[]})"), v1Body)->version, 1);
  auto inBody = DecodeChallenge(std::nullopt, kChallengeJSON);
  ASSERT_TRUE(inBody) << inBody.error().text;
  EXPECT_EQ(inBody->version, 2);
  EXPECT_EQ(inBody->accepts.at(0).amount, "10000");
  // Nothing in the body either: the header's fault, else none.
  EXPECT_EQ(DecodeChallenge("!!", "<html>").error().text, "payment requirements: not base64");
  // With no header, a JSON object that is not a challenge is reported as no challenge.
  EXPECT_EQ(DecodeChallenge(std::nullopt, "{}").error().text,
            "payment requirements: no x402 challenge");
  // Non-JSON with no header also fails, whatever the wording.
  EXPECT_FALSE(DecodeChallenge(std::nullopt, "<html>"));
}

TEST(Challenge, Malformed) {
  // An empty body leaves the header as the only source, so its own error is the one returned.
  auto parse = [](const std::string& json) { return DecodeChallenge(B64(json), ""); };
  const std::string entry =
      R"({"scheme":"exact","network":"eip155:84532","amount":"1","asset":"a","payTo":"p","maxTimeoutSeconds":60})";
  std::string many = R"({"x402Version":2,"accepts":[)";
  // 10000 entries, above the limit the decoder allows.
  for (int i = 0; i < 10000; ++i) many += (i ? "," : "") + entry;
  many += "]}";
  // Each bad challenge must fail with exactly this reason after the common prefix. A string "2"
  // counts as no version, and version 1 is only accepted from a body.
  const std::pair<std::string, std::string> bad[] = {
      {R"({"x402Version":2})", "accepts is not a list"},
      {R"({"x402Version":2,"accepts":{}})", "accepts is not a list"},
      {R"({"x402Version":2,"accepts":[]})", "accepts is empty"},
      {R"({"x402Version":2,"accepts":[1,"x",null]})", "no accepts entry is an object"},
      {R"({"x402Version":"2","accepts":[)" + entry + "]}", "unsupported x402Version"},
      {R"({"x402Version":3,"accepts":[)" + entry + "]}", "unsupported x402Version"},
      {R"({"x402Version":1,"accepts":[)" + entry + "]}", "unsupported x402Version"},
      {many, "too many accepts"},
  };
  for (const auto& [json, why] : bad) {
    auto c = parse(json);
    ASSERT_FALSE(c) << json.substr(0, 80);
    EXPECT_EQ(c.error().text, "payment requirements: " + why);
  }

  // Members of the wrong type read as absent; non-object entries are skipped.
  auto c = parse(
      R"({"x402Version":2,"accepts":[7,{"scheme":1,"network":"eip155:84532","amount":10000,"maxTimeoutSeconds":"300","extra":"x"},{"maxTimeoutSeconds":-5},{"maxTimeoutSeconds":1.5}]})");
  ASSERT_TRUE(c) << c.error().text;
  // The number 7 is skipped, leaving three object entries. Wrong-typed scheme, amount and extra
  // read as empty or null, and maxTimeoutSeconds must be a non-negative integer: the string, -5
  // and 1.5 all read as absent.
  ASSERT_EQ(c->accepts.size(), 3u);
  EXPECT_EQ(c->accepts[0].scheme, "");
  EXPECT_EQ(c->accepts[0].amount, "");
  EXPECT_FALSE(c->accepts[0].maxTimeoutSeconds);
  EXPECT_TRUE(c->accepts[0].extra.is_null());
  EXPECT_FALSE(c->accepts[1].maxTimeoutSeconds);
  EXPECT_FALSE(c->accepts[2].maxTimeoutSeconds);
}

TEST(Settlement, DecodesAndChecks) {
  // The worked success example.
  auto ok = DecodeSettlement(
      "eyJzdWNjZXNzIjp0cnVlLCJwYXllciI6IjB4MTlFN0UzNzZFN0MyMTNCN0U3ZTdlNDZjYzcwQTVkRDA4NkRBZmYyQSIs"
      "InRyYW5zYWN0aW9uIjoiMHg1ZTVlNWU1ZTVlNWU1ZTVlNWU1ZTVlNWU1ZTVlNWU1ZTVlNWU1ZTVlNWU1ZTVlNWU1ZTVl"
      "NWU1ZTVlNWU1ZTVlIiwibmV0d29yayI6ImVpcDE1NTo4NDUzMiJ9");
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_TRUE(ok->success);
  EXPECT_EQ(ok->payer, "0x19E7E376E7C213B7E7e7e46cc70A5dD086DAff2A");
  // The expected hash is 32 repetitions of "5e".
  std::string fives = "0x";
  for (int i = 0; i < 32; ++i) fives += "5e";
  EXPECT_EQ(ok->transaction, fives);
  EXPECT_EQ(ok->network, "eip155:84532");

  const std::string tx = "0x" + std::string(64, 'a');
  // A success must be the boolean true with a transaction of "0x" plus exactly 64 hex digits. A
  // failure may carry an empty transaction and a null errorReason. A payer, when present, must be
  // a string, and a missing success flag is refused.
  const std::pair<std::string, bool> cases[] = {
      {R"({"success":false,"errorReason":"invalid_exact_evm_insufficient_balance","transaction":"","network":"eip155:84532"})",
       true},
      {R"({"success":true,"transaction":")" + tx + R"(","network":"n","amount":"5"})", true},
      {R"({"success":true,"transaction":"","network":"n"})", false},  // no hash
      {R"({"success":true,"transaction":")" + tx + "0\"}", false},    // 65 digits
      {R"({"success":true,"transaction":"0x)" + std::string(64, 'g') + "\"}", false},
      {R"({"success":"true","transaction":")" + tx + "\"}", false},
      {R"({"transaction":")" + tx + "\"}", false},
      {R"({"success":true,"transaction":")" + tx + R"(","payer":5})", false},
      {R"({"success":false,"errorReason":null})", true},
  };
  for (const auto& [json, good] : cases) {
    auto s = DecodeSettlement(B64(json));
    EXPECT_EQ(s.has_value(), good) << json;
    if (s) {
      // What we encode decodes to the same.
      auto again = DecodeSettlement(EncodeHeader(SettlementJSON(*s)));
      ASSERT_TRUE(again);
      EXPECT_EQ(again->transaction, s->transaction);
      EXPECT_EQ(again->errorReason, s->errorReason);
      EXPECT_EQ(again->amount, s->amount);
    }
  }
}

// Known names map to eip155 identifiers, and a chain id must be plain decimal digits: an empty id
// or a hex one yields "". EvmChainId refuses negative and 33-digit ids and any non-eip155
// namespace.
TEST(Networks, NamesAndChainIds) {
  EXPECT_EQ(CanonicalNetwork("eip155:84532"), "eip155:84532");
  EXPECT_EQ(CanonicalNetwork("base-sepolia"), "eip155:84532");
  EXPECT_EQ(CanonicalNetwork("base"), "eip155:8453");
  EXPECT_EQ(CanonicalNetwork("solana-devnet"), "");
  EXPECT_EQ(CanonicalNetwork("eip155:"), "");
  EXPECT_EQ(CanonicalNetwork("eip155:0x14a34"), "");
  EXPECT_EQ(EvmChainId("eip155:84532"), eth::WordFromU64(84532));
  EXPECT_FALSE(EvmChainId("eip155:-1"));
  EXPECT_FALSE(EvmChainId("eip155:" + std::string(33, '1')));
  EXPECT_FALSE(EvmChainId("solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp"));
}

// With 6 decimals, extra digits are cut, not rounded: "$0.0000019" gives 1.9 atomic units and so
// 1, and "$12.3456789" gives 12345678. A leading "$" (optionally with a space) and a trailing
// "USD" or "USDC" are allowed.
TEST(Price, DollarsToAtomicTruncates) {
  const std::pair<std::string, std::string> good[] = {
      {"$0.01", "10000"},
      {"0.01", "10000"},
      {"$1.5 USDC", "1500000"},
      {"$0.0000019", "1"},
      {"$ 2", "2000000"},
      {"1 USD", "1000000"},
      {"$0", "0"},
      {"000.10", "100000"},
      {"$0.000000", "0"},
      {"$12.3456789", "12345678"},
  };
  for (const auto& [in, want] : good) {
    auto got = DollarsToAtomic(in, 6);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want) << in;
  }
  // Refused: signs, grouping commas, exponents, a dot without digits on both sides, other
  // currencies and hex.
  for (const char* bad :
       {"", "$", "-1", "$-0.01", "1,000", "1e3", "$1.", ".5", "1.2.3", "€1", "1 EUR", "$0x10"}) {
    EXPECT_FALSE(DollarsToAtomic(bad, 6)) << bad;
  }
  // Any number of digits (a cap may be that large), up to a length no price needs.
  EXPECT_EQ(DollarsToAtomic("1" + std::string(40, '0'), 6), "1" + std::string(46, '0'));
  EXPECT_FALSE(DollarsToAtomic(std::string(1025, '1'), 6));
}

// Amounts compare as unsigned decimal strings of any length, leading zeros allowed. Decimals,
// empty strings and signs give no result at all rather than an ordering.
TEST(Price, CompareAmounts) {
  EXPECT_EQ(CompareAmounts("1000000", "1000000"), 0);
  EXPECT_EQ(CompareAmounts("1000001", "1000000"), 1);
  EXPECT_EQ(CompareAmounts("0999999", "1000000"), -1);
  EXPECT_EQ(CompareAmounts("99999999999999999999999999", "1"), 1);
  EXPECT_FALSE(CompareAmounts("1.0", "1"));
  EXPECT_FALSE(CompareAmounts("", "1"));
  EXPECT_FALSE(CompareAmounts("-1", "1"));
}

}  // namespace
}  // namespace zarn::x402
