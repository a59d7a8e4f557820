/*
 * Turns dollar prices into atomic token units and compares amounts written as unsigned decimal
 * texts without converting them to numbers, so amounts of any size work. A fixed table gives each
 * known network its default stablecoin.
 */
#include "x402/price.hpp"

#include <array>

namespace zarn::x402 {
namespace {

constexpr std::array<DefaultAsset, 2> kDefaultAssets = {{
    {"eip155:84532", "0x036CbD53842c5426634e7929541eC2318f3dCF7e", 6, "USDC", "2"},
    {"eip155:8453", "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913", 6, "USD Coin", "2"},
}};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Longer than any amount of 256 bits written in dollars, with room to spare.
constexpr std::size_t kMaxPriceText = 1024;

// Keeps the last character, so "000" becomes "0" and never an empty string.
std::string_view StripZeros(std::string_view s) {
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  return s;
}

}  // namespace

const DefaultAsset* DefaultAssetFor(std::string_view network) {
  for (const auto& a : kDefaultAssets) {
    if (a.network == network) return &a;
  }
  return nullptr;
}

// Takes an optional "$", surrounding spaces and a trailing " USD" or " USDC". The fraction is cut,
// not rounded, to decimals digits and padded with zeros. For "$0.015" at 6 decimals, whole "0" and
// fraction "015000" join as "0015000", which is stripped to "15000". Both "1." and ".5" are
// refused.
Result<std::string> DollarsToAtomic(std::string_view money, int decimals) {
  const auto bad = [&] { return Fail("bad price " + std::string(money)); };
  std::string_view s = money;
  if (!s.empty() && s.front() == '$') s.remove_prefix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  if (const auto space = s.find(' '); space != std::string_view::npos) {
    std::string_view ticker = s.substr(space + 1);
    while (!ticker.empty() && ticker.front() == ' ') ticker.remove_prefix(1);
    if (ticker != "USD" && ticker != "USDC") return bad();
    s = s.substr(0, space);
  }
  const auto dot = s.find('.');
  const std::string_view whole = s.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? "" : s.substr(dot + 1);
  if (whole.empty() || (dot != std::string_view::npos && fraction.empty())) return bad();
  for (const char c : whole) {
    if (!IsDigit(c)) return bad();
  }
  for (const char c : fraction) {
    if (!IsDigit(c)) return bad();
  }
  // Any length: a spend control's cap may be as large as a wallet's (the amounts are compared
  // as texts); what a payment may carry is checked where it is signed or offered.
  if (money.size() > kMaxPriceText || decimals < 0 || decimals > 36) return bad();
  std::string digits(StripZeros(whole));
  std::string frac(fraction.substr(0, std::min<std::size_t>(fraction.size(), decimals)));
  frac.resize(static_cast<std::size_t>(decimals), '0');
  digits += frac;
  return std::string(StripZeros(digits));
}

// Gives nullopt when either side is empty or has any non-digit character, signs and dots included.
std::optional<int> CompareAmounts(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return std::nullopt;
  for (const char c : a) {
    if (!IsDigit(c)) return std::nullopt;
  }
  for (const char c : b) {
    if (!IsDigit(c)) return std::nullopt;
  }
  a = StripZeros(a);
  b = StripZeros(b);
  // Once leading zeros are stripped, the longer text is the larger number, and texts of equal
  // length compare character by character in numeric order. "0099" against "100" becomes "99"
  // against "100", which gives -1.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace zarn::x402
