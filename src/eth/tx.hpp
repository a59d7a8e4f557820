// Legacy (pre-EIP-2718) transactions signed per EIP-155.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "eth/keccak.hpp"
#include "eth/key.hpp"
#include "eth/u256.hpp"

namespace zarn::eth {

struct LegacyTx {
  std::uint64_t Nonce = 0;
  U256 GasPrice;
  std::uint64_t Gas = 0;
  Address20 To{};
  U256 Value;
  std::vector<std::uint8_t> Data;
};

struct SignedTx {
  std::vector<std::uint8_t> Raw;  // RLP of [nonce, gasPrice, gas, to, value, data, v, r, s]
  Hash256 Hash{};                 // Keccak-256 of Raw, the transaction hash
};

// Signs keccak(rlp([nonce, gasPrice, gas, to, value, data, chainId, 0, 0])) with the key and
// serialises the transaction with v = chainId * 2 + 35 + recovery id.
Result<SignedTx> SignLegacy(const LegacyTx& tx, const Key& key, std::uint64_t chainId);

struct DecodedTx {
  LegacyTx Tx;
  U256 V, R, S;
  std::optional<std::uint64_t> ChainID;  // from v when v >= 35 (EIP-155)
};

// Reads a serialised legacy transaction with a 20-byte recipient. Errors: "bad transaction".
Result<DecodedTx> DecodeLegacy(std::span<const std::uint8_t> raw);

}  // namespace zarn::eth
