// EIP-712 typed-data hashing and signing for the one message type payments need: the EIP-3009
// TransferWithAuthorization of a token, under the domain (name, version, chainId,
// verifyingContract).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "eth/keccak.hpp"
#include "eth/key.hpp"
#include "eth/u256.hpp"

namespace zarn::eth {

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

// The address that signed the message under the domain: the inverse of
// SignTransferWithAuthorization (v may also be 0 or 1). Errors: "bad signature".
Result<Address20> RecoverTransferWithAuthorization(const Hash256& domainSeparator,
                                                   const TransferWithAuthorization& message,
                                                   std::span<const std::uint8_t, 65> signature);

}  // namespace zarn::eth
