/*
 * Checks EIP-712 hashing, signing and recovery for the TransferWithAuthorization message against
 * fixed vectors. One fixture builds a domain and a message, and the tests compare the type hashes,
 * domain separator, struct hash, final digest and a signature with fixed hex. Further tests check
 * that changing any single field changes the digest, and that signatures are low-S with v of 27 or
 * 28. Recovery must return the payer for the fixed signature and accept v given as 0 or 1. It must
 * refuse the high-S twin, out-of-range v, zero r or s, and r equal to the group order.
 */
#include "eth/eip712.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "base/hex.hpp"

namespace zarn::eth {
namespace {

// The expected digests below are written with a 0x prefix, so the prefix is added here.
std::string Hex(std::span<const std::uint8_t> b) { return "0x" + base::HexEncode(b); }

// Fills all 32 bytes of a Word with one byte; used for the nonce and for the largest 256-bit
// value.
Word Repeat(std::uint8_t b) {
  Word w;
  w.fill(b);
  return w;
}

// The Base Sepolia USDC authorisation computed independently with viem.
struct Vector {
  TypedDomain domain;
  TransferWithAuthorization message;
};

// The parse results are dereferenced unchecked, so the literals below must stay valid for their
// parsers.
Vector BaseSepoliaVector() {
  Vector v;
  v.domain.name = "USDC";
  v.domain.version = "2";
  v.domain.chainId = WordFromU64(84532);
  v.domain.verifyingContract = *ParseAddress("0x036CbD53842c5426634e7929541eC2318f3dCF7e");
  v.message.from = *ParseAddress("0x19E7E376E7C213B7E7e7e46cc70A5dD086DAff2A");
  v.message.to = *ParseAddress("0x1563915e194D8CfBA1943570603F7606A3115508");
  v.message.value = *ParseUint256("10000");
  v.message.validAfter = *ParseUint256("0");
  v.message.validBefore = *ParseUint256("1767225600");
  v.message.nonce = Repeat(0xa5);
  return v;
}

TEST(EIP712, TypeHashes) {
  EXPECT_EQ(Hex(DomainTypeHash()),
            "0x8b73c3c69bb8fe3d512ecc4cf759cc79239f7b179b0ffacaa9a75d522b39400f");
  EXPECT_EQ(Hex(TransferWithAuthorizationTypeHash()),
            "0x7c7c6cdb67a18743f49ec6fa9b35f50d52ed05cbed4cc592e13b44501c1a2267");
}

TEST(EIP712, TransferWithAuthorizationVector) {
  const Vector v = BaseSepoliaVector();
  const Hash256 domain = DomainSeparator(v.domain);
  const Hash256 str = StructHash(v.message);
  EXPECT_EQ(Hex(domain), "0x71f17a3b2ff373b803d70a5a07c046c1a2bc8e89c09ef722fcb047abe94c9818");
  EXPECT_EQ(Hex(str), "0xebf0980bcf3617c16b0111089f4f971c45ee35deaab33373b333eba171f249da");
  EXPECT_EQ(Hex(TypedDataDigest(domain, str)),
            "0x18ff772aaffebed3ee78143ccddc8ab50626c23b87d906045346043c82a2ce6b");

  // The key made of 64 '1' digits must derive the message's from address. The check guards that a
  // later signature mismatch comes from signing, not from a different key.
  const Key payer = *KeyFromHex(std::string(64, '1'));
  ASSERT_EQ(payer.Address(), "0x19E7E376E7C213B7E7e7e46cc70A5dD086DAff2A");
  auto sig = SignTransferWithAuthorization(payer, v.domain, v.message);
  // On failure the error text is printed.
  ASSERT_TRUE(sig) << sig.error().text;
  EXPECT_EQ(Hex(*sig),
            "0xf35586f0d2f69efc2199b192484b866b01206517046a0c9343c1b51046d176bc"
            "7cef7fc2c174cfa79b09ab114a0dbebdbc8be70f9623692dcc4dad022fe23dcd1b");
}

TEST(EIP712, EveryFieldReachesTheDigest) {
  const Vector base = BaseSepoliaVector();
  const Hash256 want = TypedDataDigest(DomainSeparator(base.domain), StructHash(base.message));
  auto digestOf = [](const Vector& v) {
    return TypedDataDigest(DomainSeparator(v.domain), StructHash(v.message));
  };
  // Ten copies of the fixture, each with exactly one field changed; the index in the failure
  // message names the field.
  std::vector<Vector> changed(10, base);
  changed[0].domain.name = "USD Coin";
  changed[1].domain.version = "1";
  changed[2].domain.chainId = WordFromU64(8453);
  // Flipping the low bit of one byte is the smallest change to an address, nonce or contract.
  changed[3].domain.verifyingContract[19] ^= 1;
  changed[4].message.from[0] ^= 1;
  changed[5].message.to[19] ^= 1;
  changed[6].message.value = *ParseUint256("10001");
  changed[7].message.validAfter = *ParseUint256("1");
  changed[8].message.validBefore = *ParseUint256("1767225601");
  changed[9].message.nonce[31] ^= 1;
  for (std::size_t i = 0; i < changed.size(); ++i) {
    EXPECT_NE(digestOf(changed[i]), want) << "field " << i;
  }
}

TEST(EIP712, SignaturesAreLowSWithV27Or28) {
  // Half the group order: every s must be at most this.
  const std::string halfOrder = "7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0";
  Vector v = BaseSepoliaVector();
  // A fresh random key. Across 64 different nonces both recovery parities are expected to appear,
  // which the final check asserts.
  const Key key = *Generate();
  bool saw27 = false, saw28 = false;
  for (int i = 0; i < 64; ++i) {
    // Only the first nonce byte changes, so each iteration signs a different digest.
    v.message.nonce[0] = static_cast<std::uint8_t>(i);
    auto sig = SignTransferWithAuthorization(key, v.domain, v.message);
    ASSERT_TRUE(sig);
    // Bytes 32 to 63 are s. Both strings are lowercase hex of equal length, so string order equals
    // numeric order.
    const std::string s = base::HexEncode(std::span<const std::uint8_t>(sig->data() + 32, 32));
    EXPECT_LE(s, halfOrder);
    ASSERT_TRUE((*sig)[64] == 27 || (*sig)[64] == 28);
    saw27 |= (*sig)[64] == 27;
    saw28 |= (*sig)[64] == 28;
  }
  EXPECT_TRUE(saw27 && saw28);
  // A default Key holds no scalar, so signing must fail.
  EXPECT_FALSE(SignTransferWithAuthorization(Key(), v.domain, v.message));
}

// The viem signature of the vector recovers its payer; any change of the message, the domain or
// the signature recovers someone else or nothing.
TEST(EIP712, RecoversTheSigner) {
  const Vector v = BaseSepoliaVector();
  const auto sig = *base::HexDecode(
      "f35586f0d2f69efc2199b192484b866b01206517046a0c9343c1b51046d176bc"
      "7cef7fc2c174cfa79b09ab114a0dbebdbc8be70f9623692dcc4dad022fe23dcd1b");
  // The decoded signature is 65 bytes and is copied into the fixed array that recovery takes.
  std::array<std::uint8_t, 65> raw{};
  std::copy(sig.begin(), sig.end(), raw.begin());
  const Hash256 domain = DomainSeparator(v.domain);
  auto signer = RecoverTransferWithAuthorization(domain, v.message, raw);
  ASSERT_TRUE(signer) << signer.error().text;
  EXPECT_EQ(*signer, v.message.from);

  // v may come as 0 or 1 as well.
  auto zeroBased = raw;
  // The vector's last byte is 0x1b, which is 27, so 0 names the same recovery id in zero-based
  // form.
  zeroBased[64] = 0;
  EXPECT_EQ(RecoverTransferWithAuthorization(domain, v.message, zeroBased).value_or(Address20{}),
            v.message.from);

  Vector other = v;
  other.message.value = *ParseUint256("1");
  auto moved = RecoverTransferWithAuthorization(DomainSeparator(other.domain), other.message, raw);
  // Recovery may either fail or return another address; only returning the payer would be wrong.
  EXPECT_TRUE(!moved || *moved != v.message.from);
  other = v;
  other.domain.chainId = WordFromU64(8453);
  moved = RecoverTransferWithAuthorization(DomainSeparator(other.domain), other.message, raw);
  EXPECT_TRUE(!moved || *moved != v.message.from);

  // The same signature with s replaced by n - s (and v flipped) is valid ECDSA, but has the
  // high-S form: refused, so each signature has one encoding.
  const U256 n("0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141");
  const U256 s = *FromBigEndian(std::span<const std::uint8_t>(raw.data() + 32, 32));
  auto high = raw;
  // The original v is 27, so the twin gets 28.
  const Word highS = ToWord(n - s);
  std::copy(highS.begin(), highS.end(), high.begin() + 32);
  high[64] = 28;
  EXPECT_FALSE(RecoverTransferWithAuthorization(domain, v.message, high));

  struct Case {
    const char* name;
    std::function<void(std::array<std::uint8_t, 65>&)> edit;
  };
  // These cases cover v values outside both 27/28 and 0/1, r or s set to zero, and r equal to the
  // order n.
  const Case bad[] = {
      {"v 29", [](auto& b) { b[64] = 29; }},
      {"v 2", [](auto& b) { b[64] = 2; }},
      {"r zero", [](auto& b) { std::fill(b.begin(), b.begin() + 32, 0); }},
      {"s zero", [](auto& b) { std::fill(b.begin() + 32, b.begin() + 64, 0); }},
      {"r at the order",
       [](auto& b) {
         const Word w =
             ToWord(U256("0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141"));
         std::copy(w.begin(), w.end(), b.begin());
       }},
  };
  for (const Case& c : bad) {
    auto b = raw;
    c.edit(b);
    EXPECT_FALSE(RecoverTransferWithAuthorization(domain, v.message, b)) << c.name;
  }
}

TEST(EIP712, ParseUint256) {
  // The parser reads decimal into a 32-byte big-endian word. "000258" shows that leading zeros are
  // accepted.
  EXPECT_EQ(*ParseUint256("0"), Word{});
  EXPECT_EQ(*ParseUint256("000258"), WordFromU64(258));
  EXPECT_EQ(*ParseUint256("18446744073709551615"), WordFromU64(UINT64_MAX));
  const std::string max =
      "115792089237316195423570985008687907853269984665640564039457584007913129639935";
  EXPECT_EQ(*ParseUint256(max), Repeat(0xff));
  Word twoTo64{};
  // 2^64 is the lowest bit of byte 23, since bytes 24 to 31 hold the low 64 bits.
  twoTo64[23] = 1;
  EXPECT_EQ(*ParseUint256("18446744073709551616"), twoTo64);
  // Refused: empty input, signs, surrounding whitespace, a hex prefix, an exponent, a fraction,
  // and max + 1, which is 2^256.
  for (const char* bad :
       {"", "-1", "+1", " 1", "1 ", "0x10", "1e3", "1.0",
        "115792089237316195423570985008687907853269984665640564039457584007913129639936"}) {
    EXPECT_FALSE(ParseUint256(bad)) << bad;
  }
}

TEST(EIP712, ParseAddress) {
  const auto a = ParseAddress("0x036cbd53842c5426634e7929541ec2318f3dcf7e");
  ASSERT_TRUE(a);
  EXPECT_EQ(ChecksumHex(*a), "0x036CbD53842c5426634e7929541eC2318f3dCF7e");
  // An upper-case 0X prefix and upper-case digits parse to the same address.
  EXPECT_EQ(ParseAddress("0X036CBD53842C5426634E7929541EC2318F3DCF7E"), a);
  // Refused: empty input, a bare prefix, 42 hex digits with no prefix, 39 digits, a non-hex digit,
  // and a leading space.
  for (const char* bad :
       {"", "0x", "036cbd53842c5426634e7929541ec2318f3dcf7e00",
        "0x036cbd53842c5426634e7929541ec2318f3dcf7", "0x036cbd53842c5426634e7929541ec2318f3dcf7g",
        " 0x036cbd53842c5426634e7929541ec2318f3dcf7e"}) {
    EXPECT_FALSE(ParseAddress(bad)) << bad;
  }
}

}  // namespace
}  // namespace zarn::eth
