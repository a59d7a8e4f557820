// Masks private-key-shaped hex in text that leaves the program (log lines, RPC errors).
#pragma once

#include <string>
#include <string_view>

namespace zarn::base {

// Replaces each "0x" (either case of the digits, lower-case "0x" or "0X") followed by 64
// hexadecimal digits with "0x[key]", scanning left to right without overlap. Addresses (40
// digits) stay; a longer run keeps what follows its first 64 digits.
std::string Redact(std::string_view line);

}  // namespace zarn::base
