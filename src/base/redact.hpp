// Masks private-key-shaped hex in text that leaves the program (log lines, RPC errors).
#pragma once

#include <string>
#include <string_view>

namespace zarn::base {

// Replaces each "0x" (either case of the digits, lower-case "0x" or "0X") followed by 64
// hexadecimal digits with "0x[key]", scanning left to right without overlap. Addresses (40
// digits) stay; a longer run keeps what follows its first 64 digits.
std::string Redact(std::string_view line);

// Makes outside text (a server's error, a header, a file) safe to print on one line: control
// characters (C0 including CR, LF, TAB, ESC and NUL; DEL; the C1 range U+0080-U+009F) and bytes
// that are not valid UTF-8 are written as escapes ("\n", "\r", "\t", "\x1b", "\u0085"), so
// such text can neither start a new log line nor send a terminal sequence. Other text,
// including a backslash, is unchanged.
std::string EscapeControl(std::string_view text);

// Both, in the form every log line gets: EscapeControl, then Redact.
std::string LogSafe(std::string_view line);

}  // namespace zarn::base
