/*
 * Prepares text for logs: EscapeControl writes control characters and invalid UTF-8 as visible
 * escapes, Redact masks each 0x-prefixed run of 64 hex digits, and LogSafe applies the two in that
 * order.
 */
#include "base/redact.hpp"

#include "base/strings.hpp"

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
    // A match needs 66 characters from i: '0', then 'x' or 'X', then 64 hex digits. A shorter or
    // broken run copies only this '0', and scanning goes on at the next character.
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

std::string EscapeControl(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c == '\n' || c == '\r' || c == '\t') {
      out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
      ++i;
      continue;
    }
    if (c < 0x80) {  // the other C0 controls and DEL
      out += {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
      ++i;
      continue;
    }
    const std::size_t start = i;
    const char32_t cp = DecodeUTF8(text, i);
    const std::string_view raw = text.substr(start, i - start);
    // DecodeUTF8 returns U+FFFD and advances one byte on malformed input, so comparing the raw
    // bytes tells a genuinely encoded U+FFFD from an error.
    if (cp == 0xFFFD && raw != "\xEF\xBF\xBD") {
      out += {'\\', 'x', kHex[c >> 4], kHex[c & 15]};  // not valid UTF-8: one byte
    } else if (cp >= 0x80 && cp <= 0x9F) {
      out += "\\u00";
      out += {kHex[cp >> 4], kHex[cp & 15]};
    } else {
      out.append(raw);
    }
  }
  return out;
}

std::string LogSafe(std::string_view line) { return Redact(EscapeControl(line)); }

}  // namespace zarn::base
