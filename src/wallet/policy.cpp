/*
 * Judges a payment request against the wallet document and keeps the document's per-UTC-day spent
 * counter. Allow runs its checks in order and returns the first refusal, each built through
 * policyError so callers can tell it by its code. spentToday and addSpent share DayKey, so a
 * counter stamped with an earlier date reads as zero and restarts when the next amount is added.
 */
#include "wallet/policy.hpp"

#include "base/strings.hpp"
#include "base/time.hpp"

namespace zarn::wallet {
namespace {

// Floors to whole seconds, so a pre-epoch time with a fraction rounds down rather than toward
// zero; DayKey and UTCText both go through it.
std::time_t Seconds(Time t) {
  return static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace

Error policyError(std::string msg) { return {ErrorCode::kPolicy, std::move(msg)}; }
Error ErrPolicy() { return policyError("payment stopped by policy"); }
Error policyf(std::string_view format, const std::vector<std::string>& args) {
  return policyError(base::Substitute(format, args));
}

std::string DayKey(Time t) { return base::UTCDayKey(Seconds(t)); }
std::string UTCText(Time t) { return base::FormatRFC3339UTC(Seconds(t)); }

Status Allow(const Doc& doc, const Decision& d) {
  if (doc.Killed) return Fail(policyError("wallet kill switch is on"));
  if (d.Network != kNetwork) {
    return Fail(policyError("only Base Sepolia (eip155:84532) payments are enabled"));
  }
  if (!sameAddr(d.Asset, kUSDC)) return Fail(policyError("only Base Sepolia USDC is enabled"));
  const auto amount = ParseInteger(d.Amount);
  if (!amount || *amount <= 0) return Fail(policyError("bad amount"));
  const auto max = ParseInteger(doc.MaxAtomic);
  if (!max) return Fail(policyError("bad spend cap"));
  if (*amount > *max) {
    return Fail(policyf("amount %s is above the per-payment cap %s", {d.Amount, doc.MaxAtomic}));
  }
  const auto daily = ParseInteger(doc.DailyAtomic);
  if (!daily) return Fail(policyError("bad daily cap"));
  // This payment counts on top of the counter for the UTC date of d.Now: with 900000 spent today,
  // a 200000 payment and a daily cap of 1000000, the total 1100000 is refused.
  const Atomic total = spentToday(doc, d.Now) + *amount;
  if (total > *daily) return Fail(policyError("Payment stopped: over today's limit"));
  // An empty payee list allows every payee; otherwise the address must match an entry by sameAddr.
  if (!doc.Payees.empty()) {
    bool listed = false;
    for (const auto& p : doc.Payees) listed = listed || sameAddr(p, d.PayTo);
    if (!listed) return Fail(policyf("payee %s is not on the allowlist", {d.PayTo}));
  }
  if (!doc.Domains.empty() && !domainAllowed(doc.Domains, d.Resource)) {
    return Fail(policyError("host is not on the allowlist"));
  }
  return {};
}

Atomic spentToday(const Doc& doc, Time t) {
  if (doc.SpentDay != DayKey(t)) return 0;
  // An unreadable counter on today's date reads as zero.
  const auto spent = ParseInteger(doc.SpentAtomic);
  return spent ? *spent : Atomic(0);
}

void addSpent(Doc& doc, std::string_view amount, Time t) {
  const auto value = ParseInteger(amount);
  // An unreadable amount leaves both the day and the counter untouched, so a stale counter is not
  // restarted either.
  if (!value) return;
  const Atomic total = spentToday(doc, t) + *value;
  doc.SpentDay = DayKey(t);
  doc.SpentAtomic = IntegerText(total);
}

}  // namespace zarn::wallet
