// Recursive Length Prefix, the serialisation of Ethereum transactions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "eth/u256.hpp"

namespace zarn::eth::rlp {

using Bytes = std::vector<std::uint8_t>;

// Appends one byte-string item.
void PutString(Bytes& out, std::span<const std::uint8_t> s);
// Appends an unsigned integer: its big-endian bytes without leading zeros (zero is "").
void PutUint(Bytes& out, const U256& v);
// A list item holding the already encoded items in `payload`.
Bytes List(std::span<const std::uint8_t> payload);

struct Item {
  bool list = false;
  Bytes bytes;              // a byte string's content
  std::vector<Item> items;  // a list's items
};

// Lists nest at most this deep in decoded input.
inline constexpr int kMaxDepth = 16;

// Decodes one item that fills the whole input. Only the canonical encoding is accepted (the
// single-byte form where it applies, the shortest length form, no leading zero in a length),
// so every value has one encoding. Errors: "bad rlp".
Result<Item> Decode(std::span<const std::uint8_t> data);
// An integer item: a byte string of at most 32 bytes without a leading zero. Errors: "bad rlp".
Result<U256> ToUint(const Item& item);

}  // namespace zarn::eth::rlp
