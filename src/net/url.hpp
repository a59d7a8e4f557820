// One strict reading of absolute URLs with an authority, shared by every caller that checks a
// URL before using it. Callers with tighter needs (no user information, a real port number, a
// valid IPv6 address) apply their own rules to the parts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarn::net {

struct URL {
  std::string scheme;      // lower case
  bool hasUser = false;    // user information was given (it is not kept)
  std::string host;        // as written; IPv6 literals without their brackets; may be empty
  bool ipLiteral = false;  // the host was written in brackets
  bool hasPort = false;    // a ':' followed the host
  std::string port;        // digits only, possibly none even when hasPort
  std::string path;        // as written, escapes kept
  std::string query;       // after '?', without it
  std::string fragment;    // after '#', without it
};

// "scheme://[userinfo@]host[:port][/path][?query][#fragment]". Refused: any byte outside
// printable ASCII and any backslash; a scheme that is not a letter followed by letters, digits,
// '+', '-' or '.'; no "//" after the scheme; host characters other than unreserved ones and
// sub-delimiters (or, in brackets, other than hex digits, ':' and '.'); an unclosed bracket or
// anything but a port after it; a port with a non-digit; a '%' in path, query or fragment not
// followed by two hex digits. The user information is taken up to the last '@' of the authority.
std::optional<URL> ParseURL(std::string_view text);

// Decodes %XX escapes; nullopt when a '%' is not followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view s);

// ALPHA / DIGIT / '-' / '.' / '_' / '~'.
bool IsUnreserved(char c);

}  // namespace zarn::net
