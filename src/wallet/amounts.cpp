/*
 * Converts USDC between decimal text and base-10 atomic-unit text, using cpp_int so that no amount
 * overflows, and checks addresses and resource hosts against the spending policy's lists.
 * ParseUSDC pads the decimal to six fraction digits and hands the digit string to ParseInteger;
 * FormatUSDC divides by Factor to split the value back into whole and fraction.
 */
#include "wallet/amounts.hpp"

#include "base/strings.hpp"
#include "net/url.hpp"

namespace zarn::wallet {
namespace {

bool AllDigits(std::string_view s) {
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// 10^6 atomic units per USDC, the scale kDecimals gives; built once on first use.
const Atomic& Factor() {
  static const Atomic f(1000000);
  return f;
}

}  // namespace

std::optional<Atomic> ParseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.size() > kMaxDigits || !AllDigits(text)) return std::nullopt;
  // Leading zeros would make Boost read the digits as octal.
  const auto nonZero = text.find_first_not_of('0');
  // Any run of zeros, with or without a sign, is zero.
  if (nonZero == std::string_view::npos) return Atomic(0);
  Atomic value(std::string(text.substr(nonZero)));
  if (negative) value = -value;
  return value;
}

std::string IntegerText(const Atomic& value) { return value.str(); }

// Example: "$1.5" gives whole "1" and fraction "5", padded to "1500000"; ".5" gives "0500000",
// whose leading zero ParseInteger drops, so 500000.
Result<std::string> ParseUSDC(std::string_view text) {
  std::string_view t = base::TrimView(text);
  if (!t.empty() && t[0] == '$') t = base::TrimView(t.substr(1));
  if (t.empty() || t[0] == '-' || t.find_first_of("eE+") != std::string_view::npos) {
    return Fail("bad amount");
  }
  const auto point = t.find('.');
  std::string_view whole = t.substr(0, point);
  std::string_view fraction;
  if (point != std::string_view::npos) {
    fraction = t.substr(point + 1);
    if (fraction.find('.') != std::string_view::npos) return Fail("bad amount");
  }
  if (whole.empty()) whole = "0";
  if (fraction.size() > static_cast<std::size_t>(kDecimals) || !AllDigits(whole) ||
      !AllDigits(fraction)) {
    return Fail("USDC supports 6 decimals");
  }
  std::string digits(whole);
  digits.append(fraction);
  digits.append(static_cast<std::size_t>(kDecimals) - fraction.size(), '0');
  const auto value = ParseInteger(digits);
  if (!value) return Fail("bad amount");  // longer than any amount
  if (*value == 0) return Fail("bad amount");
  return IntegerText(*value);
}

std::string FormatUSDC(std::string_view atomic) {
  const auto value = ParseInteger(base::TrimView(atomic));
  if (!value || *value < 0) return "0.000000";
  const std::string frac = IntegerText(*value % Factor());
  // Example: 1500005 gives 1 and 500005, so "1.500005"; 5 gives 0 and 5, padded to "0.000005".
  return IntegerText(*value / Factor()) + "." + std::string(6 - frac.size(), '0') + frac;
}

bool sameAddr(std::string_view a, std::string_view b) {
  return base::ToLowerASCII(base::TrimView(a)) == base::ToLowerASCII(base::TrimView(b));
}

Result<std::string> cleanDomain(std::string_view text) {
  std::string d = base::ToLowerASCII(base::TrimView(text));
  if (base::StartsWith(d, "https://")) d.erase(0, 8);
  if (base::StartsWith(d, "http://")) d.erase(0, 7);
  if (const auto slash = d.find('/'); slash != std::string::npos) d.resize(slash);
  if (d.empty() || d.find_first_of(" \t") != std::string::npos) return Fail("domain");
  return d;
}

// List entries are trimmed and lower-cased here, so stored entries need not be clean.
bool domainAllowed(const std::vector<std::string>& domains, std::string_view resource) {
  const auto url = net::ParseURL(resource);
  if (!url) return false;
  const std::string host = base::ToLowerASCII(url->host);
  if (host.empty()) return false;
  for (const auto& raw : domains) {
    const std::string entry = base::ToLowerASCII(base::TrimView(raw));
    if (entry == host) return true;
    if (base::StartsWith(entry, "*.")) {
      // The suffix keeps its dot, so badexample.com does not match, and the length check stops the
      // bare suffix from matching itself.
      const std::string_view suffix = std::string_view(entry).substr(1);  // ".example.com"
      if (host.size() > suffix.size() && base::EndsWith(host, suffix)) return true;
    }
  }
  return false;
}

}  // namespace zarn::wallet
