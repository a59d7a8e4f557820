// Small text helpers shared by every library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::base {

// White space as Unicode defines it for ASCII, plus the Latin-1 and general-punctuation spaces
// encoded in UTF-8 (operators paste values from documents).
std::string_view TrimView(std::string_view s);
std::string Trim(std::string_view s);
bool IsBlank(std::string_view s);
std::string ToLowerASCII(std::string_view s);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);

// The pieces of s between separators, empty ones included, with no piece after a final
// separator: "a,,b," gives "a", "", "b"; an empty text gives none. The pieces view s.
std::vector<std::string_view> Split(std::string_view s, char separator);

// Decodes one UTF-8 character at s[i]. Returns the code point and advances i; a byte that does
// not begin a valid sequence (overlong, surrogate, truncated, above U+10FFFF) yields U+FFFD and
// advances by one byte.
char32_t DecodeUTF8(std::string_view s, std::size_t& i);
void AppendUTF8(std::string& out, char32_t c);

// Fills a catalog template: each "%s" takes the next text argument, each "%d" the next integer,
// "%%" is a percent sign. Arguments are given as texts; a "%d" argument is expected to be
// decimal already. Missing arguments leave the placeholder as it stands; extra ones are ignored.
std::string Substitute(std::string_view tmpl, const std::vector<std::string>& args);

// Parses a base-10 signed 64-bit integer with an optional leading '-'; nothing else allowed.
std::optional<std::int64_t> ParseInt64(std::string_view s);

}  // namespace zarn::base
