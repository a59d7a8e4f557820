// The part of the contract ABI the program calls: uint256, address, string, bytes, tuples and
// dynamic arrays of them; encoding of calls and decoding of return data.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "eth/key.hpp"
#include "eth/u256.hpp"

namespace zarn::eth::abi {

using Bytes = std::vector<std::uint8_t>;

enum class Kind { kUint256, kAddress, kString, kBytes, kTuple, kArray };

struct Type {
  Kind kind = Kind::kUint256;
  std::vector<Type> elems;  // a tuple's components, or an array's one element type

  static Type Uint() { return {Kind::kUint256, {}}; }
  static Type Addr() { return {Kind::kAddress, {}}; }
  static Type Text() { return {Kind::kString, {}}; }
  static Type Blob() { return {Kind::kBytes, {}}; }
  static Type Tuple(std::vector<Type> components) { return {Kind::kTuple, std::move(components)}; }
  static Type Array(Type elem) { return {Kind::kArray, {std::move(elem)}}; }
};

// Its canonical name in signatures: "uint256", "(string,bytes)[]", ...
std::string TypeName(const Type& t);

struct Value {
  Kind kind = Kind::kUint256;
  U256 number;               // uint256
  Address20 address{};       // address
  abi::Bytes data;           // string (UTF-8 bytes) or bytes
  std::vector<Value> items;  // tuple components or array elements

  static Value Uint(const U256& v);
  static Value Addr(const Address20& a);
  static Value Text(std::string_view s);
  static Value Blob(std::span<const std::uint8_t> b);
  static Value Tuple(std::vector<Value> components);
  static Value Array(std::vector<Value> elems);

  std::string text() const { return {data.begin(), data.end()}; }
};

// The first four bytes of the Keccak-256 hash of a function signature such as
// "ownerOf(uint256)".
std::array<std::uint8_t, 4> Selector(std::string_view signature);

// The head/tail encoding of values as the tuple of `types`. Errors: "abi: value does not match
// its type" when a value's kind, or a tuple's arity, differs from its type.
Result<Bytes> Encode(const std::vector<Type>& types, const std::vector<Value>& values);
// Selector of name(types...) followed by the encoded arguments.
Result<Bytes> EncodeCall(std::string_view name, const std::vector<Type>& types,
                         const std::vector<Value>& values);

// Decodes return data as the tuple of `types`. Offsets and lengths must stay inside the data,
// addresses must have zero upper bytes, and the decoded values may not hold more bytes than
// the data (so overlapping offsets cannot multiply it). Errors: "abi: bad data".
Result<std::vector<Value>> Decode(const std::vector<Type>& types,
                                  std::span<const std::uint8_t> data);

}  // namespace zarn::eth::abi
