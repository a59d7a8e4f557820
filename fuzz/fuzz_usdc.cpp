// Amounts typed by operators and amounts offered by payment servers: ParseUSDC and FormatUSDC
// on arbitrary text, and the integer reader behind both.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wallet/amounts.hpp"

using namespace zarn::wallet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string formatted = FormatUSDC(text);
  // Always whole digits, a point and six decimals; what it prints parses back to the same.
  const auto point = formatted.find('.');
  if (point == std::string::npos || formatted.size() - point != 7) std::abort();
  if (const auto value = ParseInteger(text); value && *value > 0 && text[0] != '+') {
    auto again = ParseUSDC(formatted);
    if (!again || *ParseInteger(*again) != *value) std::abort();
  }

  auto atomic = ParseUSDC(text);
  if (!atomic) {
    if (atomic.error().text != "bad amount" && atomic.error().text != "USDC supports 6 decimals") {
      std::abort();
    }
    return 0;
  }
  // A plain positive integer without leading zeros, which prints and parses back unchanged.
  const auto value = ParseInteger(*atomic);
  if (!value || *value <= 0 || (*atomic)[0] == '0' || (*atomic)[0] == '+') std::abort();
  auto back = ParseUSDC(FormatUSDC(*atomic));
  if (!back || *back != *atomic) std::abort();
  return 0;
}
