// USDC amounts and the allowlist helpers of the spending policy. Inside the wallet an amount
// is text holding a base-10 integer of atomic units (6 decimals); it is compared and added as
// an arbitrary-precision integer so that no amount overflows.
#pragma once

#include <boost/multiprecision/cpp_int.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zarn::wallet {

using Atomic = boost::multiprecision::cpp_int;

// The one network and asset payments may use: Base Sepolia and its USDC contract.
inline constexpr std::string_view kNetwork = "eip155:84532";
inline constexpr std::string_view kUSDC = "0x036CbD53842c5426634e7929541eC2318f3dCF7e";
inline constexpr int kDecimals = 6;
// Longer digit runs are not taken as amounts: every real amount is far shorter, and the
// parse must stay cheap on hostile input.
inline constexpr std::size_t kMaxDigits = 100;

// A base-10 integer: an optional "+" or "-" and 1 to kMaxDigits ASCII digits, nothing else
// (no white space, no "0x", leading zeros are decimal). Checked before any big-integer parse.
std::optional<Atomic> ParseInteger(std::string_view text);
// The base-10 text of a value.
std::string IntegerText(const Atomic& value);

// Decimal USDC ("1.5", "$0.01", ".5") to atomic units as base-10 text. Errors: "bad amount"
// (empty, signed, exponent, zero, more than one point), "USDC supports 6 decimals" (more
// than 6 decimals or any other character).
Result<std::string> ParseUSDC(std::string_view text);
// Atomic units to decimal USDC with exactly 6 decimals; anything that is not a non-negative
// integer gives "0.000000".
std::string FormatUSDC(std::string_view atomic);

// Equal after trimming, ignoring letter case.
bool sameAddr(std::string_view a, std::string_view b);
// A host for the allowlist: trimmed, lower case, without an "https://" or "http://" scheme and
// without a path. Error: "domain".
Result<std::string> cleanDomain(std::string_view text);
// Whether the resource URL's host is on the list; an entry "*.example.com" matches every
// subdomain of example.com but not example.com itself.
bool domainAllowed(const std::vector<std::string>& domains, std::string_view resource);

}  // namespace zarn::wallet
