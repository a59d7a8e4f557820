#include "base/redact.hpp"

namespace zarn::base {
namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// The pattern is "(?i)0x[0-9a-f]{64}": fixed length, so a direct scan is equivalent to the
// leftmost-first regular expression match and runs in linear time.
std::string Redact(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == '0' && i + 66 <= line.size() && (line[i + 1] == 'x' || line[i + 1] == 'X')) {
      bool all = true;
      for (std::size_t k = i + 2; k < i + 66; ++k) {
        if (!IsHex(line[k])) {
          all = false;
          break;
        }
      }
      if (all) {
        out.append("0x[key]");
        i += 66;
        continue;
      }
    }
    out.push_back(line[i]);
    ++i;
  }
  return out;
}

}  // namespace zarn::base
