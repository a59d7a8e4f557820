// Hexadecimal and base64 codecs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secure.hpp"

namespace zarn::base {

// Lower-case hexadecimal, no prefix.
std::string HexEncode(std::span<const std::uint8_t> bytes);
// Decodes an even number of hexadecimal digits of either case; no prefix, no white space.
std::optional<std::vector<std::uint8_t>> HexDecode(std::string_view hex);
// The same into a wiped-on-destruction buffer, for secrets.
std::optional<SecureBytes> HexDecodeSecure(std::string_view hex);

// Standard base64 with "=" padding, no line breaks.
std::string Base64Encode(std::span<const std::uint8_t> bytes);
// Strict decoder: standard alphabet, length a multiple of four, padding only at the end, and
// the unused bits of the last character zero. Anything else gives nothing.
std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

inline std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace zarn::base
