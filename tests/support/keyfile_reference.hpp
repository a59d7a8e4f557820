// Key files read the plain way, with the JSON library parsing the whole text, key included.
// ParseKeyFile keeps the key text away from the library, and must accept and refuse exactly
// the texts this accepts and refuses, reading the same key: the unit tests and the fuzz target
// hold it to that.
#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zarn::testing {

struct ReferenceKeyFile {
  bool ok = false;
  std::string key;
};

inline ReferenceKeyFile ReferenceParseKeyFile(std::string_view text) {
  using json = nlohmann::json;
  const json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  const auto absent = [&](const char* name) {
    const auto it = doc.find(name);
    return it == doc.end() || it->is_null();
  };
  for (const char* name : {"kind", "purpose", "kdf", "cipher", "salt", "nonce", "ct", "key"}) {
    if (!absent(name) && !doc[name].is_string()) return {};
  }
  for (const char* name : {"v", "n", "r", "p"}) {
    if (absent(name)) continue;
    const auto& v = doc[name];
    if (v.is_number_unsigned()) {
      if (v.get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return {};
      }
    } else if (!v.is_number_integer()) {
      return {};
    }
  }
  ReferenceKeyFile out;
  out.ok = true;
  if (!absent("key")) out.key = doc["key"].get<std::string>();
  return out;
}

}  // namespace zarn::testing
