// EIP-712 typed-data hashing and signing for the one message type payments need: the EIP-3009
// TransferWithAuthorization of a token, under the domain (name, version, chainId,
// verifyingContract).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "eth/keccak.hpp"
#include "eth/key.hpp"

namespace zarn::eth {

// One 256-bit ABI word, big-endian.
using Word = std::array<std::uint8_t, 32>;

// A base-10 unsigned integer below 2^256: digits only (leading zeros allowed), no sign, no
// white space, no prefix.
std::optional<Word> ParseUint256(std::string_view decimal);
Word WordFromU64(std::uint64_t v);
// "0x" or "0X" followed by 40 hex digits of any case; the checksum is not judged.
std::optional<Address20> ParseAddress(std::string_view text);

struct TypedDomain {
  std::string name;
  std::string version;
  Word chainId{};
  Address20 verifyingContract{};
};

struct TransferWithAuthorization {
  Address20 from{};
  Address20 to{};
  Word value{};
  Word validAfter{};
  Word validBefore{};
  Word nonce{};  // bytes32
};

// keccak256 of the type strings.
Hash256 DomainTypeHash();
Hash256 TransferWithAuthorizationTypeHash();

Hash256 DomainSeparator(const TypedDomain& domain);
Hash256 StructHash(const TransferWithAuthorization& message);
// keccak256(0x19 0x01 || domainSeparator || structHash)
Hash256 TypedDataDigest(const Hash256& domainSeparator, const Hash256& structHash);

// Signs the message under the domain: 65 bytes r || s || v with low S and v = 27 or 28.
Result<std::array<std::uint8_t, 65>> SignTransferWithAuthorization(
    const Key& key, const TypedDomain& domain, const TransferWithAuthorization& message);

}  // namespace zarn::eth
