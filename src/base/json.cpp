/*
 * Bounds nesting before parsing: one pass counts bracket depth outside strings, and only texts
 * within the bound reach the non-throwing nlohmann parser.
 */
#include "base/json.hpp"

#include <algorithm>

namespace zarn::base {

int JSONNestingDepth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    // Backslash escapes are tracked so the quote in "a\"[" does not end the string and the bracket
    // inside it is not counted.
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

std::optional<nlohmann::ordered_json> ParseJSON(std::string_view text, int maxDepth) {
  if (JSONNestingDepth(text) > maxDepth) return std::nullopt;
  try {
    auto j = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace zarn::base
