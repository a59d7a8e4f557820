// The challenge bytes the pay flow reads itself: capChallenge on the way to the preview and
// pickAccept choosing what a dry run reports. Neither may fail on any input; a capped challenge
// offers no window above 120 seconds and still picks the same entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "wallet/pay.hpp"

using namespace zarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string capped = wallet::capChallenge(in);
  if (capped != in) {
    auto j = base::ParseJSON(capped, 64);
    if (!j || !j->is_object()) std::abort();
    for (const auto& e : j->at("accepts")) {
      if (!e.is_object()) continue;
      const auto t = e.find("maxTimeoutSeconds");
      if (t != e.end() && t->is_number() && t->get<double>() > 120) std::abort();
    }
    if (wallet::capChallenge(capped) != capped) std::abort();  // a fixed point
  }
  auto picked = wallet::pickAccept(in);
  auto again = wallet::pickAccept(capped);
  if (picked.has_value() != again.has_value()) std::abort();
  if (picked && (picked->PayTo != again->PayTo || picked->Network != again->Network ||
                 picked->Amount != again->Amount || picked->Asset != again->Asset)) {
    std::abort();
  }
  if (!picked && picked.error().text != "payment requirements" &&
      picked.error().text != "only Base Sepolia (eip155:84532) payments are enabled") {
    std::abort();
  }
  return 0;
}
