// Canonical JSON: the one text form of a JSON value that signers and verifiers agree on.
// Objects with keys in ascending byte order, no white space, shortest round-trip numbers
// without exponents, minimal string escaping.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zarn::ledger {

// Deeper documents are refused so that hostile input cannot exhaust the stack.
inline constexpr std::size_t kCanonicalMaxDepth = 512;

// The canonical text of value. Errors: "canonical: unsupported " + kind ("binary",
// "discarded"), and "canonical: nesting deeper than 512 levels".
Result<std::string> Canonical(const nlohmann::ordered_json& value);
Result<std::string> Canonical(const nlohmann::json& value);

// Appends text as a canonical JSON string: quoted, escaped, invalid UTF-8 bytes replaced by
// U+FFFD.
void AppendCanonicalString(std::string& out, std::string_view text);
// Appends a 64-bit float in canonical form ("null" for NaN and infinities).
void AppendCanonicalDouble(std::string& out, double value);

}  // namespace zarn::ledger
