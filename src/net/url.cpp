/*
 * A strict parser for absolute URLs with an authority, plus percent-decoding and the character
 * classes they share. ParseURL rejects bad bytes first, then peels off the scheme, the "//", and
 * the authority up to the first '/', '?' or '#'. It drops user information, splits host from port,
 * and splits the remainder into path, query and fragment. The hex helpers serve both PercentDecode
 * and the escape check on that remainder.
 */
#include "net/url.hpp"

#include <algorithm>

#include "base/strings.hpp"

namespace zarn::net {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // Only valid for hex digits; every caller checks IsHex first.
  return c - 'A' + 10;
}

bool IsHostChar(char c) {
  return IsUnreserved(c) || std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool IsIPLiteralChar(char c) { return IsHex(c) || c == ':' || c == '.'; }

bool IsSchemeChar(char c) { return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.'; }

bool EscapesValid(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The bound needs two characters after the '%': "a%4" fails, "a%41" passes.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
  }
  return true;
}

}  // namespace

bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::nullopt;
    // "%2F" gives 2*16+15 = 47, a '/'.
    out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

std::optional<URL> ParseURL(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Space (0x20), DEL (0x7f) and every byte above are refused before any splitting.
    if (c <= 0x20 || c >= 0x7f || ch == '\\') return std::nullopt;
  }
  URL u;
  const auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (!IsAlpha(s[0])) return std::nullopt;
  if (!std::all_of(s.begin(), s.begin() + colon, IsSchemeChar)) return std::nullopt;
  u.scheme = base::ToLowerASCII(s.substr(0, colon));
  s.remove_prefix(colon + 1);
  if (s.substr(0, 2) != "//") return std::nullopt;
  s.remove_prefix(2);

  const auto authEnd = s.find_first_of("/?#");
  std::string_view auth = s.substr(0, authEnd);
  const std::string_view rest = authEnd == std::string_view::npos ? "" : s.substr(authEnd);
  // The last '@' ends the user information, so "a@b@host" keeps "host".
  if (const auto at = auth.rfind('@'); at != std::string_view::npos) {
    u.hasUser = true;
    auth.remove_prefix(at + 1);
  }

  std::string_view host, port;
  if (!auth.empty() && auth.front() == '[') {
    const auto close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // "[::1]:80" gives host "::1" and leaves ":80" after the bracket.
    host = auth.substr(1, close - 1);
    const std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      u.hasPort = true;
    }
    if (!std::all_of(host.begin(), host.end(), IsIPLiteralChar)) return std::nullopt;
    u.ipLiteral = true;
  } else {
    // A second ':' lands in the host, where it is refused.
    const auto pc = auth.rfind(':');
    // With no ':' the whole authority is the host, since substr with npos runs to the end.
    host = auth.substr(0, pc);
    if (pc != std::string_view::npos) {
      port = auth.substr(pc + 1);
      u.hasPort = true;
    }
    if (!std::all_of(host.begin(), host.end(), IsHostChar)) return std::nullopt;
  }
  // An empty port passes: "host:" sets hasPort with port "".
  if (!std::all_of(port.begin(), port.end(), IsDigit)) return std::nullopt;
  u.host = std::string(host);
  u.port = std::string(port);

  // Escapes are checked across path, query and fragment together.
  if (!EscapesValid(rest)) return std::nullopt;
  const auto pathEnd = rest.find_first_of("?#");
  u.path = std::string(rest.substr(0, pathEnd));
  if (pathEnd != std::string_view::npos) {
    std::string_view tail = rest.substr(pathEnd);
    if (tail.front() == '?') {
      const auto hash = tail.find('#');
      // The tail starts with '?', so the query is hash - 1 long: "?a#b" gives "a".
      u.query = std::string(tail.substr(1, hash == std::string_view::npos ? hash : hash - 1));
      tail = hash == std::string_view::npos ? std::string_view() : tail.substr(hash);
    }
    // Here the tail starts with '#', either directly or after the query was cut off.
    if (!tail.empty()) u.fragment = std::string(tail.substr(1));
  }
  return u;
}

}  // namespace zarn::net
