// PAYMENT-RESPONSE headers come from the paid server, settle answers from the facilitator.
// Input: the header value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "x402/wire.hpp"

using namespace zarn::x402;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  auto s = DecodeSettlement(value);
  if (!s) {
    if (s.error().text.rfind("bad settlement", 0) != 0) std::abort();
    return 0;
  }
  // A success always names a real transaction hash.
  if (s->success && !IsHex0x(s->transaction, 64)) std::abort();
  // What the paywall sends on reads back the same.
  auto again = DecodeSettlement(EncodeHeader(SettlementJSON(*s)));
  if (!again || again->success != s->success || again->transaction != s->transaction ||
      again->payer != s->payer || again->amount != s->amount ||
      again->errorReason != s->errorReason || again->network != s->network) {
    std::abort();
  }
  return 0;
}
