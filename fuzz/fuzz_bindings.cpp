// The x-accounts.toml parser over arbitrary text: every row it accepts passes the row rules,
// carries an agent name, and no agent or user id appears twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "bindings/bindings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rows = zarn::bindings::Parse(text);
  if (!rows) {
    if (rows.error().text.empty()) std::abort();
    return 0;
  }
  std::set<std::string> agents, users;
  for (const auto& r : *rows) {
    if (!zarn::bindings::check(r.Handle, r.UserID, r.Agent).empty() || r.Agent.empty()) {
      std::abort();
    }
    if (!agents.insert(r.Agent).second || !users.insert(r.UserID).second) std::abort();
  }
  return 0;
}
