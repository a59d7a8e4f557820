// Reading JSON that comes from outside the program.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace zarn::base {

// Bracket depth of a JSON text, strings skipped; no parsing.
int JSONNestingDepth(std::string_view text);

// Parses a JSON text; nullopt when it is not JSON or nests deeper than maxDepth. The depth
// bound keeps later copies and dumps of hostile documents (both recursive) shallow.
std::optional<nlohmann::ordered_json> ParseJSON(std::string_view text, int maxDepth);

}  // namespace zarn::base
