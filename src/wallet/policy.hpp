// The spending policy: one pure judgement of a payment request against the wallet document,
// and the document's calendar-day spent counter.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "wallet/amounts.hpp"
#include "wallet/doc.hpp"

namespace zarn::wallet {

using Time = std::chrono::system_clock::time_point;

// One payment request, as the pay flow is about to sign it.
struct Decision {
  std::string Network;
  std::string Asset;
  std::string PayTo;
  std::string Amount;  // atomic units
  std::string Resource;
  Time Now;
};

// A refusal by the policy: code ErrorCode::kPolicy and the refusal's message. Callers tell a
// refusal from other failures by the code, never by the text.
Error policyError(std::string msg);
// The shared refusal value, "payment stopped by policy".
Error ErrPolicy();
// A refusal whose message is a "%s" template filled with args.
Error policyf(std::string_view format, const std::vector<std::string>& args);

// No error when the payment may go ahead, else a policy refusal. The checks run in a fixed
// order (kill switch, network, asset, amount, per-payment cap, daily cap, payee, host) and
// the first that fails decides.
Status Allow(const Doc& doc, const Decision& decision);

// The UTC date of a time, "YYYY-MM-DD".
std::string DayKey(Time t);
// RFC 3339 in UTC with whole seconds, "2025-01-02T03:04:05Z".
std::string UTCText(Time t);
// The document's counter when it belongs to the UTC date of t and is an integer, else 0.
Atomic spentToday(const Doc& doc, Time t);
// Adds a settled amount to the document's counter, restarting it on a new UTC date; an amount
// that is not an integer changes nothing.
void addSpent(Doc& doc, std::string_view amount, Time t);

}  // namespace zarn::wallet
