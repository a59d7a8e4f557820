// The spending policy's judgement and the document's day counter.
#include "wallet/policy.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/time.hpp"

namespace zarn::wallet {
namespace {

// Dereferences the parse result unchecked, so it is only for well-formed literal times.
Time At(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }

const char* kPayee = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";

// This decision passes a default Doc. Its amount of 1000000 equals the default per-payment cap,
// which the "amount equal to the cap" case relies on with no change at all.
Decision GoodDecision() {
  Decision d;
  d.Network = "eip155:84532";
  d.Asset = std::string(kUSDC);
  d.PayTo = kPayee;
  d.Amount = "1000000";
  d.Resource = "https://api.example.com/answer";
  d.Now = At("2025-03-04T10:00:00Z");
  return d;
}

// Each case starts from a default Doc and GoodDecision and changes only what it names. Cases that
// set two faults pin the order of the checks: kill switch before network, amount before spend cap,
// payee before host. Every refusal must carry ErrorCode::kPolicy.
TEST(Allow, ChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(Doc&, Decision&)> change;
    const char* want;  // nullptr: allowed
  };
  const Case cases[] = {
      {"defaults allow", [](Doc&, Decision&) {}, nullptr},
      {"killed beats a wrong network",
       [](Doc& doc, Decision& d) {
         // The kill switch refuses even where the network would also be refused.
         doc.Killed = true;
         d.Network = "eip155:1";
       },
       "wallet kill switch is on"},
      {"network is case-sensitive", [](Doc&, Decision& d) { d.Network = "EIP155:84532"; },
       "only Base Sepolia (eip155:84532) payments are enabled"},
      {"asset in lower case passes",
       [](Doc&, Decision& d) { d.Asset = "0x036cbd53842c5426634e7929541ec2318f3dcf7e"; }, nullptr},
      {"other asset",
       [](Doc&, Decision& d) { d.Asset = "0x0000000000000000000000000000000000000001"; },
       "only Base Sepolia USDC is enabled"},
      {"amount zero", [](Doc&, Decision& d) { d.Amount = "0"; }, "bad amount"},
      {"amount negative", [](Doc&, Decision& d) { d.Amount = "-1"; }, "bad amount"},
      {"amount decimal", [](Doc&, Decision& d) { d.Amount = "1.5"; }, "bad amount"},
      {"bad amount before bad cap",
       [](Doc& doc, Decision& d) {
         // A malformed amount is reported before the malformed cap is read.
         doc.MaxAtomic = "x";
         d.Amount = "abc";
       },
       "bad amount"},
      {"bad spend cap", [](Doc& doc, Decision&) { doc.MaxAtomic = "1.5"; }, "bad spend cap"},
      {"amount equal to the cap", [](Doc&, Decision&) {}, nullptr},
      {"amount above the cap", [](Doc&, Decision& d) { d.Amount = "1000001"; },
       "amount 1000001 is above the per-payment cap 1000000"},
      {"bad daily cap", [](Doc& doc, Decision&) { doc.DailyAtomic = "five"; }, "bad daily cap"},
      {"daily total equal to the cap",
       [](Doc& doc, Decision&) {
         // The per-payment cap is raised to 5000000 so that only the daily cap can refuse. With
         // the default daily limit, 4000000 already spent plus 1000000 gives exactly 5000000 and
         // passes, while plus 1000001 it gives 5000001 and is refused.
         doc.MaxAtomic = "5000000";
         doc.SpentDay = "2025-03-04";
         doc.SpentAtomic = "4000000";
       },
       nullptr},
      {"daily total over the cap",
       [](Doc& doc, Decision& d) {
         doc.MaxAtomic = "5000000";
         doc.SpentDay = "2025-03-04";
         doc.SpentAtomic = "4000000";
         d.Amount = "1000001";
       },
       "Payment stopped: over today's limit"},
      {"yesterday's counter does not count",
       [](Doc& doc, Decision& d) {
         // A counter dated the day before is ignored, so a full 5000000 fits today.
         doc.MaxAtomic = "5000000";
         doc.SpentDay = "2025-03-03";
         doc.SpentAtomic = "4000000";
         d.Amount = "5000000";
       },
       nullptr},
      {"payee listed in another case",
       [](Doc& doc, Decision& d) {
         // Payees are compared without regard to the case of their hex digits, while the network
         // check above is case-sensitive.
         doc.Payees = {kPayee};
         d.PayTo = "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";
       },
       nullptr},
      {"payee listed first of several",
       [](Doc& doc, Decision& d) {
         doc.Payees = {"0x0000000000000000000000000000000000000007", kPayee,
                       "0x0000000000000000000000000000000000000009"};
         d.PayTo = "0x0000000000000000000000000000000000000007";
       },
       nullptr},
      {"payee listed in the middle of several",
       [](Doc& doc, Decision& d) {
         doc.Payees = {"0x0000000000000000000000000000000000000007", kPayee,
                       "0x0000000000000000000000000000000000000009"};
         d.PayTo = kPayee;
       },
       nullptr},
      {"payee not listed",
       [](Doc& doc, Decision& d) {
         doc.Payees = {kPayee};
         d.PayTo = "0x0000000000000000000000000000000000000002";
       },
       "payee 0x0000000000000000000000000000000000000002 is not on the allowlist"},
      {"subdomain of a wildcard", [](Doc& doc, Decision&) { doc.Domains = {"*.example.com"}; },
       nullptr},
      {"wildcard does not cover its own domain",
       [](Doc& doc, Decision& d) {
         // "*.example.com" matches api.example.com but not example.com itself.
         doc.Domains = {"*.example.com"};
         d.Resource = "https://example.com/x";
       },
       "host is not on the allowlist"},
      {"entry with a port never matches",
       [](Doc& doc, Decision& d) {
         // A host entry with a port is never matched, even against a resource on that same port.
         doc.Domains = {"api.example.com:8443"};
         d.Resource = "https://api.example.com:8443/x";
       },
       "host is not on the allowlist"},
      {"payee checked before host",
       [](Doc& doc, Decision& d) {
         doc.Payees = {"0x0000000000000000000000000000000000000003"};
         doc.Domains = {"other.test"};
         d.PayTo = "0x0000000000000000000000000000000000000004";
       },
       "payee 0x0000000000000000000000000000000000000004 is not on the allowlist"},
      {"huge amount against a huge cap",
       [](Doc& doc, Decision& d) {
         // These 38-digit amounts are far beyond 64 bits, and they must still compare correctly
         // against caps of the same size.
         doc.MaxAtomic = "99999999999999999999999999999999999999";
         doc.DailyAtomic = "99999999999999999999999999999999999999";
         d.Amount = "99999999999999999999999999999999999998";
       },
       nullptr},
  };
  for (const auto& c : cases) {
    Doc doc;
    Decision d = GoodDecision();
    c.change(doc, d);
    const Status st = Allow(doc, d);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text, c.want) << c.name;
      EXPECT_TRUE(st.error().Is(ErrorCode::kPolicy)) << c.name;
    }
  }
}

// policyf inserts the argument as given: a "%s" inside the argument is not formatted again.
TEST(Allow, RefusalsAreTheOneKindOfError) {
  EXPECT_TRUE(ErrPolicy().Is(ErrorCode::kPolicy));
  EXPECT_EQ(ErrPolicy().text, "payment stopped by policy");
  EXPECT_EQ(policyf("payee %s is not on the allowlist", {"%s"}).text,
            "payee %s is not on the allowlist");
}

// SpentDay holds the UTC date and SpentAtomic a decimal total. Adds on the same day sum, so 700
// and 300 give 1000. A different day restarts the counter at the new amount, and an amount that is
// not a number leaves the counter unchanged.
TEST(DayCounter, RestartsOnANewUTCDay) {
  Doc doc;
  const Time late = At("2025-03-04T23:59:59Z");
  const Time next = At("2025-03-05T00:00:00Z");
  EXPECT_EQ(spentToday(doc, late), 0);
  addSpent(doc, "700", late);
  addSpent(doc, "300", late);
  EXPECT_EQ(doc.SpentDay, "2025-03-04");
  EXPECT_EQ(doc.SpentAtomic, "1000");
  EXPECT_EQ(spentToday(doc, late), 1000);
  // At 00:00:00Z the new day has begun, so the previous day's 1000 no longer counts.
  EXPECT_EQ(spentToday(doc, next), 0);
  addSpent(doc, "5", next);
  EXPECT_EQ(doc.SpentDay, "2025-03-05");
  EXPECT_EQ(doc.SpentAtomic, "5");
  addSpent(doc, "x", next);
  EXPECT_EQ(doc.SpentAtomic, "5");
  // The date is the UTC one, whatever the offset the time was read with.
  EXPECT_EQ(DayKey(At("2025-03-05T01:00:00+02:00")), "2025-03-04");
}

// A counter that is not a number reads as 0 today, and the next add replaces it instead of
// failing.
TEST(DayCounter, MalformedCounterCountsAsZero) {
  Doc doc;
  doc.SpentDay = "2025-03-04";
  doc.SpentAtomic = "lots";
  EXPECT_EQ(spentToday(doc, At("2025-03-04T12:00:00Z")), 0);
  addSpent(doc, "10", At("2025-03-04T12:00:00Z"));
  EXPECT_EQ(doc.SpentAtomic, "10");
}

}  // namespace
}  // namespace zarn::wallet
