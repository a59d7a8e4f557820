/*
 * Checks legacy transaction signing and decoding: SignLegacy yields the raw RLP bytes with their
 * Keccak hash, and DecodeLegacy turns raw bytes back into fields, V, S and the chain id. One test
 * matches a published EIP-155 vector byte for byte, one round-trips signatures under a non-mainnet
 * chain id, and one feeds the decoder malformed shapes.
 */
#include "eth/tx.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/hex.hpp"
#include "eth/rlp.hpp"

namespace zarn::eth {
namespace {

std::string Hex(std::span<const std::uint8_t> b) { return base::HexEncode(b); }

// Sixty-four copies of one hex digit, so '1' gives the key 0x1111...11.
Key KeyOf(char digit) { return *KeyFromHex(std::string(64, digit)); }
// 32 repetitions of "46" make the 64 hex digits of a 32-byte key.
Key Key46() {
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "46";
  return *KeyFromHex(hex);
}

LegacyTx Eip155Example() {
  LegacyTx tx;
  tx.Nonce = 9;
  tx.GasPrice = U256(20000000000ULL);
  tx.Gas = 21000;
  tx.To = *ParseAddress("0x3535353535353535353535353535353535353535");
  tx.Value = U256(1000000000000000000ULL);
  return tx;
}

// The worked example of EIP-155 (chain id 1, key 0x4646...46).
TEST(LegacyTx, SignsTheEip155Example) {
  auto signed_ = SignLegacy(Eip155Example(), Key46(), 1);
  ASSERT_TRUE(signed_.has_value());
  EXPECT_EQ(Hex(signed_->Raw),
            "f86c098504a817c800825208943535353535353535353535353535353535353535880de0b6b3a764000080"
            "25a028ef61340bd939bc2195fe537567866003e1a15d3c71ff63e1590620aa636276a067cbe9d8997f761a"
            "ecb703304b3800ccf555c9f3dc64214b297fb1966a3b6d83");
  EXPECT_EQ(signed_->Hash, Keccak(signed_->Raw));
}

TEST(LegacyTx, CarriesTheChainIdInV) {
  LegacyTx tx = Eip155Example();
  tx.Data = {0x8e, 0xa4, 0x22, 0x86, 0x00};
  tx.Value = 0;
  for (char d : {'1', '2', '3', '4', '5'}) {
    auto signed_ = SignLegacy(tx, KeyOf(d), 5680);
    ASSERT_TRUE(signed_.has_value());
    auto back = DecodeLegacy(signed_->Raw);
    ASSERT_TRUE(back.has_value());
    // EIP-155 sets V to chainId*2+35 plus the recovery bit: 5680*2+35 = 11395, or 11396.
    EXPECT_TRUE(back->V == 11395 || back->V == 11396) << back->V;
    EXPECT_EQ(back->ChainID, 5680u);
    EXPECT_EQ(back->Tx.Nonce, 9u);
    EXPECT_EQ(back->Tx.Gas, 21000u);
    EXPECT_EQ(back->Tx.To, tx.To);
    EXPECT_EQ(back->Tx.Data, tx.Data);
    EXPECT_EQ(back->Tx.Value, 0);
    EXPECT_LE(back->S, U256("0x7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0"));
  }
  // Deterministic signatures: the same transaction gives the same hash.
  EXPECT_EQ(SignLegacy(tx, KeyOf('7'), 5680)->Hash, SignLegacy(tx, KeyOf('7'), 5680)->Hash);
  // The chain id is part of the signed payload, so chain 1 gives a different signature and
  // therefore a different hash.
  EXPECT_NE(SignLegacy(tx, KeyOf('7'), 5680)->Hash, SignLegacy(tx, KeyOf('7'), 1)->Hash);
  // A default Key has no secret, so signing returns nothing.
  EXPECT_FALSE(SignLegacy(tx, Key(), 5680).has_value());
}

TEST(LegacyTx, DecodeRefusesOtherShapes) {
  rlp::Bytes fields;
  // Nine integer fields, the count of a signed legacy transaction, with 27 in the V slot at index
  // 6 and 1 everywhere else.
  for (int i = 0; i < 9; ++i) rlp::PutUint(fields, U256(i == 6 ? 27 : 1));
  // The recipient (field 3) is one byte here, not 20.
  EXPECT_FALSE(DecodeLegacy(rlp::List(fields)).has_value());

  const auto good = SignLegacy(Eip155Example(), Key46(), 1)->Raw;
  EXPECT_TRUE(DecodeLegacy(good).has_value());
  auto truncated = good;
  truncated.pop_back();
  // Without its last byte, the input is shorter than the outer list header says it is.
  EXPECT_FALSE(DecodeLegacy(truncated).has_value());
  // A typed (EIP-2718) transaction starts with its type byte.
  auto typed = good;
  // The leading 0x01 decodes as a complete one-byte item, which leaves the whole list as trailing
  // bytes.
  typed.insert(typed.begin(), 0x01);
  EXPECT_FALSE(DecodeLegacy(typed).has_value());
}

}  // namespace
}  // namespace zarn::eth
