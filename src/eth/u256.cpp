/*
 * Converts unsigned 256-bit values between the fixed-width boost integer, 32-byte big-endian
 * words, minimal big-endian bytes, and decimal or hex text. Both text parsers share one routine.
 * It drops leading zeros, caps the digit count, and accumulates in an unbounded integer. It
 * refuses anything above 2^256 − 1 instead of wrapping.
 */
#include "eth/u256.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

namespace zarn::eth {
namespace {

int DigitValue(char c, int base) {
  int d = -1;
  if (c >= '0' && c <= '9') {
    d = c - '0';
  } else if (base == 16 && c >= 'a' && c <= 'f') {
    d = c - 'a' + 10;
  } else if (base == 16 && c >= 'A' && c <= 'F') {
    d = c - 'A' + 10;
  }
  // d < base rejects digits too large for the base and lets -1 through unchanged. For example, 'C'
  // in base 16 gives 12, and 'a' in base 10 gives -1.
  return d < base ? d : -1;
}

// Digits of `base` into a value below 2^256; the unbounded integer catches overflow.
std::optional<U256> ParseDigits(std::string_view digits, int base) {
  if (digits.empty()) return std::nullopt;
  // Longer texts are only useful with leading zeros; they are cut before any arithmetic.
  const std::size_t firstNonZero = digits.find_first_not_of('0');
  // Text made only of zeros, such as "000", is zero.
  if (firstNonZero == std::string_view::npos) return U256(0);
  const std::string_view sig = digits.substr(firstNonZero);
  if (sig.size() > 78) return std::nullopt;  // 2^256 has 78 decimal and 65 hex digits
  boost::multiprecision::cpp_int v = 0;
  for (char c : sig) {
    const int d = DigitValue(c, base);
    if (d < 0) return std::nullopt;
    v = v * base + d;
  }
  // Text can pass the length check and still exceed 2^256 − 1, for example 65 significant hex
  // digits, so the final bound is on the value.
  if (v > boost::multiprecision::cpp_int(std::numeric_limits<U256>::max())) return std::nullopt;
  return U256(v);
}

}  // namespace

Word ToWord(const U256& v) {
  Word out{};
  const std::vector<std::uint8_t> min = MinimalBytes(v);
  // Right-aligns the minimal bytes: 0x1234 fills bytes 30 and 31 and leaves the rest zero.
  std::copy(min.begin(), min.end(), out.end() - static_cast<std::ptrdiff_t>(min.size()));
  return out;
}

std::vector<std::uint8_t> MinimalBytes(const U256& v) {
  std::vector<std::uint8_t> out;
  if (v == 0) return out;
  boost::multiprecision::export_bits(v, std::back_inserter(out), 8);
  return out;
}

std::optional<U256> FromBigEndian(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > 32) return std::nullopt;
  U256 v = 0;
  if (!bytes.empty()) boost::multiprecision::import_bits(v, bytes.begin(), bytes.end(), 8);
  return v;
}

std::string ToDecimal(const U256& v) { return v.str(); }

std::optional<U256> ParseDecimal(std::string_view digits) { return ParseDigits(digits, 10); }
std::optional<U256> ParseHexDigits(std::string_view digits) { return ParseDigits(digits, 16); }

std::optional<Word> ParseUint256(std::string_view decimal) {
  const auto v = ParseDecimal(decimal);
  if (!v) return std::nullopt;
  return ToWord(*v);
}

Word WordFromU64(std::uint64_t v) { return ToWord(U256(v)); }

}  // namespace zarn::eth
