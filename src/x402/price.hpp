// Prices: dollar amounts in a network's default stablecoin, and atomic-unit amounts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zarn::x402 {

// The stablecoin a network's dollar prices are charged in, with its EIP-712 domain.
struct DefaultAsset {
  std::string_view network;
  std::string_view address;
  int decimals;
  std::string_view name;
  std::string_view version;
};

// Base Sepolia and Base USDC; nullptr for other networks.
const DefaultAsset* DefaultAssetFor(std::string_view network);

// A dollar amount in atomic units of a token with the given decimals: an optional "$", optional
// spaces, digits with an optional fraction, and an optional ticker "USD" or "USDC" after a
// space. Extra fraction digits are cut off, not rounded ("$0.0000019" is "1" at 6 decimals).
// Errors: "bad price <text>".
Result<std::string> DollarsToAtomic(std::string_view money, int decimals);

// Compares two base-10 unsigned integers of any length; nullopt when either is not one.
std::optional<int> CompareAmounts(std::string_view a, std::string_view b);

}  // namespace zarn::x402
