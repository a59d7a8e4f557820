// The wallet document's file form and the commitments.
#include "wallet/doc.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zarn::wallet {
namespace {

// Only required members appear, in fixed order with two-space indent and a final newline; empty
// optional members such as spentDay, payees or lastTx are left out. The default caps are 1000000
// and 5000000 atomic units, that is 1 and 5 USDC.
TEST(Doc, DefaultEncodesRequiredFieldsOnly) {
  EXPECT_EQ(EncodeDoc(Doc{}),
            "{\n"
            "  \"v\": 1,\n"
            "  \"botId\": \"\",\n"
            "  \"network\": \"eip155:84532\",\n"
            "  \"address\": \"\",\n"
            "  \"maxAtomic\": \"1000000\",\n"
            "  \"dailyAtomic\": \"5000000\",\n"
            "  \"spentAtomic\": \"0\",\n"
            "  \"killed\": false\n"
            "}\n");
}

TEST(Doc, FullDocumentKeepsFieldOrderAndRoundTrips) {
  Doc d;
  d.V = 7;  // every write stores 1
  d.BotID = "b1";
  d.Address = "0xAbc";
  d.SpentDay = "2025-01-02";
  d.Payees = {"0x1", "0x2"};
  d.Domains = {"a.test"};
  d.EmailCommit = "0xe";
  d.LimitsCommit = "0xl";
  d.Killed = true;
  d.LastTx = "0xt";
  d.LastPayTo = "0xp";
  d.LastAmount = "5";
  d.LastResource = "https://r";
  d.LastNonce = "0xn";
  d.LastRecorded = true;
  const std::string text = EncodeDoc(d);
  // pos moves to each key's match, so a key found only before the previous one fails: this checks
  // order as well as presence.
  std::size_t pos = 0;
  for (const char* key :
       {"\"v\": 1", "botId", "network", "address", "maxAtomic", "dailyAtomic", "spentAtomic",
        "spentDay", "payees", "domains", "emailCommit", "limitsCommit", "killed", "lastTx",
        "lastPayTo", "lastAmount", "lastResource", "lastNonce", "lastRecorded"}) {
    const auto at = text.find(key, pos);
    ASSERT_NE(at, std::string::npos) << key << " missing or out of order in\n" << text;
    pos = at;
  }
  auto back = DecodeDoc(text);
  ASSERT_TRUE(back) << back.error().text;
  // Decoding reads back the stored 1, so the expected struct is aligned before the whole-struct
  // comparison.
  d.V = 1;
  EXPECT_EQ(*back, d);
}

// Missing members, an empty cap text and a null list fall back to the defaults; unknown members,
// nested ones included, are skipped.
TEST(Doc, DecodeFillsDefaultsAndIgnoresUnknownMembers) {
  auto d = DecodeDoc(R"({"killed": true, "maxAtomic": "", "extra": {"x": [1]}, "payees": null})");
  ASSERT_TRUE(d) << d.error().text;
  EXPECT_TRUE(d->Killed);
  EXPECT_EQ(d->MaxAtomic, "1000000");
  EXPECT_EQ(d->DailyAtomic, "5000000");
  EXPECT_EQ(d->SpentAtomic, "0");
  EXPECT_EQ(d->Network, "eip155:84532");
  EXPECT_TRUE(d->Payees.empty());
}

// Caps are not validated when decoding: any text is kept exactly as written.
TEST(Doc, DecodeKeepsMalformedCapsAsText) {
  auto d = DecodeDoc(R"({"maxAtomic": "1.5", "dailyAtomic": "lots"})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->MaxAtomic, "1.5");
  EXPECT_EQ(d->DailyAtomic, "lots");
}

// Types are strict: a number where text is expected, a string for a boolean, a scalar or mixed
// list for a text list, or a fractional v each fail with a message naming the member. A 0xff byte,
// never valid in UTF-8, makes the whole input invalid JSON.
TEST(Doc, DecodeRefusesWrongShapes) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "not valid JSON"},
      {"{", "not valid JSON"},
      {"[]", "not a JSON object"},
      {R"({"maxAtomic": 1000000})", "maxAtomic is not a text"},
      {R"({"killed": "true"})", "killed is not a boolean"},
      {R"({"payees": "0x1"})", "payees is not a list of texts"},
      {R"({"domains": ["a", 2]})", "domains is not a list of texts"},
      {R"({"v": 1.5})", "v is not an integer"},
      {"{\"botId\": \"\xff\"}", "not valid JSON"},
  };
  for (const auto& c : cases) {
    const auto got = DecodeDoc(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().text, c.want) << c.in;
  }
}

// Trimming covers newlines; an address needs exactly one "@" with text on both sides, no inner
// whitespace and at most 254 characters: "a@" plus 252 letters is 254 and passes, plus 253 is 255
// and fails.
TEST(Email, Normalises) {
  EXPECT_EQ(*normalizeEmail("  Op@Example.COM \n"), "op@example.com");
  EXPECT_EQ(*normalizeEmail("a@b"), "a@b");
  const std::string long255 = "a@" + std::string(253, 'b');
  const std::string long254 = "a@" + std::string(252, 'b');
  EXPECT_TRUE(normalizeEmail(long254));
  for (const std::string& bad :
       {std::string("@ab"), std::string("ab@"), std::string("a@b@c"), std::string("a b@c"),
        std::string("ab"), std::string("abc"), std::string("a\t@b"), long255}) {
    const auto got = normalizeEmail(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text, "email");
  }
}

// Inputs that normalise alike give one commitment of 66 characters: "0x" and 64 hex digits for 32
// bytes.
TEST(Email, CommitmentDependsOnSaltAndNormalisedAddress) {
  SecureBytes salt(32);
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i);
  const auto a = EmailCommit(salt, " Op@Example.com ");
  const auto b = EmailCommit(salt, "op@example.com");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  ASSERT_EQ(a->size(), 66u);
  EXPECT_EQ(a->substr(0, 2), "0x");
  // keccak256("zarn-bot-email-v1" || 00..1f || "op@example.com"), computed with ethers.
  EXPECT_EQ(*a, "0x7f03a5aa6664b6fd51181477ee254687b7009da7ee3d61aaeffc9bcf76b80f14");
  // Flipping one salt bit changes the result; the salt stays 32 bytes, so it is still accepted in
  // the final check.
  salt[31] ^= 1;
  EXPECT_NE(*EmailCommit(salt, "op@example.com"), *a);

  // A 31-byte salt is refused with "email salt" even though the address is valid.
  SecureBytes shortSalt(31);
  const auto bad = EmailCommit(shortSalt, "op@example.com");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "email salt");
  // An address without "@" fails with "email", the same text normalizeEmail gives.
  EXPECT_EQ(EmailCommit(salt, "nope").error().text, "email");
}

// The default document's commitment is pinned, so any change to what is hashed shows up here.
TEST(LimitsCommit, DefaultDocumentValue) {
  EXPECT_EQ(*limitsCommit(Doc{}),
            "0xee457fdaf12fedc402149a5a80c8b7acd17a8098a1debc43854fae7095447731");
}

// Kill state, spending, spend day and bot id leave the commitment unchanged; payees, their order,
// each cap and the domains all change it.
TEST(LimitsCommit, FollowsLimitsOnly) {
  const std::string base = *limitsCommit(Doc{});
  Doc d;
  d.Killed = true;
  d.SpentAtomic = "123";
  d.SpentDay = "2025-01-01";
  d.BotID = "b";
  EXPECT_EQ(*limitsCommit(d), base);

  Doc payees;
  payees.Payees = {"0x1", "0x2"};
  Doc swapped;
  swapped.Payees = {"0x2", "0x1"};
  Doc cap;
  cap.MaxAtomic = "1000001";
  Doc daily;
  daily.DailyAtomic = "1";
  Doc domain;
  domain.Domains = {"a.test"};
  const std::string p = *limitsCommit(payees);
  EXPECT_NE(p, base);
  EXPECT_NE(*limitsCommit(swapped), p);
  EXPECT_NE(*limitsCommit(cap), base);
  EXPECT_NE(*limitsCommit(daily), base);
  EXPECT_NE(*limitsCommit(domain), base);
}

// 32 lowercase hex characters, and two calls must differ.
TEST(ProofNonce, IsFreshHex) {
  const auto a = proofNonce();
  const auto b = proofNonce();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace zarn::wallet
