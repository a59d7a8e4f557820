// Ledger responses come from the network: decode arbitrary bodies under arbitrary statuses.
// Input: two bytes of status (big-endian, taken modulo 1000), then the body. The same bytes
// also go through the base URL check, which reads operator input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ledger/client.hpp"

using zarn::ledger::DecodeReply;
using zarn::ledger::LedgerReply;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int status = ((data[0] << 8) | data[1]) % 1000;
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);

  const LedgerReply r = DecodeReply(status, body, "https://l.example/api");
  if (r.Status != status || r.Ledger != "https://l.example/api") std::abort();
  if (r.OK != r.Error.empty()) std::abort();
  if (r.OK && (status != 200 || !r.Body)) std::abort();
  if (r.Body) {
    if (!r.Body->is_object()) std::abort();
    // Callers copy and print replies; both must be safe for whatever was accepted.
    const auto copy = *r.Body;
    (void)copy.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    (void)zarn::ledger::ReadSummary(copy);
  }

  // A cleaned base is a fixed point of the check.
  if (auto base = zarn::ledger::SanitizeBase(body)) {
    auto again = zarn::ledger::SanitizeBase(*base);
    if (!again || *again != *base) std::abort();
  }
  return 0;
}
