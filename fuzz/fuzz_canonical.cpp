// Canonical JSON must be a fixed point: the canonical text of any JSON document parses back
// to an equal value whose canonical text is the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "ledger/canonical.hpp"

using nlohmann::ordered_json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto doc = ordered_json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return 0;

  const auto first = zarn::ledger::Canonical(doc);
  if (!first) {
    // The only refusal possible for parsed text is the nesting limit.
    if (first.error().text != "canonical: nesting deeper than 512 levels") std::abort();
    return 0;
  }
  const auto back = ordered_json::parse(*first, nullptr, false);
  if (back.is_discarded()) std::abort();
  const auto second = zarn::ledger::Canonical(back);
  if (!second || *second != *first) std::abort();
  // Same value apart from member order (compared as sorted maps) and number kinds.
  if (nlohmann::json(doc) != nlohmann::json(back)) std::abort();
  return 0;
}
