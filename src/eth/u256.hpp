// Unsigned 256-bit integers: amounts, gas prices and token ids on Ethereum-style chains.
#pragma once

#include <array>
#include <boost/multiprecision/cpp_int.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::eth {

// Arithmetic wraps modulo 2^256; callers that multiply untrusted values use cpp_int.
using U256 = boost::multiprecision::number<boost::multiprecision::cpp_int_backend<
    256, 256, boost::multiprecision::unsigned_magnitude, boost::multiprecision::unchecked, void>>;

// One 256-bit ABI word, big-endian.
using Word = std::array<std::uint8_t, 32>;

// The 32-byte big-endian form.
Word ToWord(const U256& v);
// Big-endian bytes without leading zeros; zero gives no bytes.
std::vector<std::uint8_t> MinimalBytes(const U256& v);
// Reads at most 32 big-endian bytes (leading zeros allowed); nothing for longer input.
std::optional<U256> FromBigEndian(std::span<const std::uint8_t> bytes);
std::string ToDecimal(const U256& v);
// Base-10 digits only (no sign, no blanks, leading zeros allowed), value below 2^256.
std::optional<U256> ParseDecimal(std::string_view digits);
// The same as a word.
std::optional<Word> ParseUint256(std::string_view decimal);
Word WordFromU64(std::uint64_t v);
// Base-16 digits of either case only (no prefix), value below 2^256.
std::optional<U256> ParseHexDigits(std::string_view digits);

}  // namespace zarn::eth
