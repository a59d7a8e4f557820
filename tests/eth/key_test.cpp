/*
 * Tests the key module: EIP-55 checksum formatting and parsing, key parsing with reduction modulo
 * the group order n, key generation, deterministic digest and personal-message signing, and
 * recovery from hex signatures. Sub256 supplies the n - s values for high-S twins and the expected
 * reduced scalars. MustKey records a failure but still returns a Key, so the test keeps running.
 * The final test scans the stack memory below the caller after each key operation, looking for any
 * 8-byte piece of the scalar in either byte order.
 */
#include "eth/key.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/hex.hpp"

namespace zarn::eth {
namespace {

constexpr char kOrderHex[] = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
constexpr char kKeyOneAddress[] = "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf";

std::vector<std::uint8_t> Bytes(std::string_view hex) { return *base::HexDecode(hex); }

// a - b for 32-byte big-endian numbers with a >= b.
std::vector<std::uint8_t> Sub256(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int d = a[i] - b[i] - borrow;
    borrow = d < 0;
    a[i] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
  }
  return a;
}

Key MustKey(std::string_view hex) {
  auto k = KeyFromHex(hex);
  EXPECT_TRUE(k.has_value()) << hex;
  // On failure it returns an empty Key, so later expectations fail instead of the test crashing.
  return k ? *k : Key();
}

// --- EIP-55 ---

// The published examples of EIP-55.
constexpr const char* kEip55[] = {
    "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed",
    "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
    "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB",
    "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb",
};

// Lowercases every character, including the x of the prefix.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
// Starts at index 2, so the "0x" prefix stays lower case.
std::string UpperDigits(std::string s) {
  for (std::size_t i = 2; i < s.size(); ++i) {
    s[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
  }
  return s;
}

TEST(Checksum, PublishedExamples) {
  for (const std::string want : kEip55) {
    SCOPED_TRACE(want);
    Address20 raw{};
    // The raw bytes come from the lowercase digits after "0x".
    const auto bytes = Bytes(Lower(want).substr(2));
    std::copy(bytes.begin(), bytes.end(), raw.begin());
    EXPECT_EQ(ChecksumHex(raw), want);
    // Already checksummed, all lower-case, all upper-case: the same answer.
    for (const std::string& in :
         {want, Lower(want), UpperDigits(want), "  " + Lower(want) + "\n"}) {
      auto got = ChecksumAddress(in);
      ASSERT_TRUE(got.has_value()) << in << ": " << got.error().text;
      EXPECT_EQ(*got, want);
    }
  }
}

TEST(Checksum, DigitsOnlyCountAsEitherCase) {
  const std::string zero = "0x" + std::string(40, '0');
  // An all-zero address has no letters, so every case pattern matches and it comes back unchanged.
  EXPECT_EQ(ChecksumAddress(zero).value_or("error"), zero);
}

TEST(Checksum, Refusals) {
  const std::string good = kEip55[0];
  std::string flipped = good;
  // A well-formed address whose case is wrong must give the checksum error, not the format error.
  flipped[3] = 'A';  // "0x5aA..." -> "0x5AA...": one letter's case flipped
  std::string withG = Lower(good);
  withG[10] = 'g';
  const struct {
    std::string in;
    const char* err;
  } cases[] = {
      {flipped, "payout checksum does not match"},
      {"0X" + Lower(good).substr(2), "payout must be a 0x address"},
      {good.substr(0, 41), "payout must be a 0x address"},
      {good + "0", "payout must be a 0x address"},
      {withG, "payout must be a 0x address"},
      {"", "payout must be a 0x address"},
      {Lower(good).substr(2) + "00", "payout must be a 0x address"},  // 42 chars, no prefix
      {"0x" + std::string(39, '0') + " ", "payout must be a 0x address"},
  };
  for (const auto& c : cases) {
    auto got = ChecksumAddress(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().text, c.err) << c.in;
  }
}

// --- keys ---

TEST(KeyFromHex, AcceptedForms) {
  const std::string digits = std::string(63, '0') + "1";
  // The digits are accepted with or without 0x and with surrounding whitespace; all forms must
  // give key one.
  for (const std::string& in : {digits, "0x" + digits, " \t0x" + digits + "\n", digits + "  "}) {
    auto k = KeyFromHex(in);
    ASSERT_TRUE(k.has_value()) << in;
    EXPECT_EQ(k->Address(), kKeyOneAddress);
    EXPECT_EQ(AddressOf(*k), kKeyOneAddress);
    // The scalar comes back as its 32 bytes, hex-encoded without a prefix.
    EXPECT_EQ(base::HexEncode(k->Scalar().span()), digits);
  }
}

TEST(KeyFromHex, Refusals) {
  const std::string order = kOrderHex;
  const std::string ones = std::string(64, '1');
  // Refused: 31 or 33 bytes, an upper-case prefix, a doubled prefix, a non-hex digit, empty input,
  // a bare prefix, zero, and n with or without the prefix, since n reduces to zero. Every case has
  // the same error text.
  for (const std::string& in :
       {std::string(62, '1'), std::string(66, '1'), "0x" + std::string(62, '1'), "0X" + ones,
        "0x0x" + ones.substr(2), std::string(63, '1') + "g", std::string(), std::string("0x"),
        std::string(64, '0'), order /* n reduces to zero */, "0x" + order}) {
    auto k = KeyFromHex(in);
    ASSERT_FALSE(k.has_value()) << in;
    EXPECT_EQ(k.error().text, "agent key is not a 32-byte scalar") << in;
  }
}

// Scalars at or above the group order are reduced modulo n.
TEST(KeyFromHex, ReducesModuloOrder) {
  const auto n = Bytes(kOrderHex);
  const struct {
    std::string in;
    std::string scalar;
  } cases[] = {
      {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364142",
       std::string(63, '0') + "1"},  // n + 1
      {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140",
       "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140"},  // n - 1 stays
      {std::string(64, 'f'), base::HexEncode(Sub256(Bytes(std::string(64, 'f')), n))},  // 2^256 - 1
  };
  for (const auto& c : cases) {
    const Key k = MustKey(c.in);
    EXPECT_EQ(base::HexEncode(k.Scalar().span()), c.scalar) << c.in;
  }
  // Since n + 1 reduces to 1, its address is key one's.
  EXPECT_EQ(MustKey("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364142").Address(),
            kKeyOneAddress);
}

TEST(Key, EmptyHolder) {
  // An empty holder is invalid, has an empty scalar and address, and fails both signing calls with
  // one message. FromScalar also refuses a 31-byte scalar.
  const Key none;
  EXPECT_FALSE(none.valid());
  EXPECT_TRUE(none.Scalar().empty());
  EXPECT_EQ(none.Address(), "");
  EXPECT_EQ(none.SignPersonal("x").error().text, "no agent key");
  EXPECT_EQ(none.SignDigest(Hash256{}).error().text, "no agent key");
  EXPECT_FALSE(Key::FromScalar(SecureBytes(31)).has_value());
}

TEST(Generate, DistinctValidKeys) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto k = Generate();
    ASSERT_TRUE(k.has_value());
    ASSERT_EQ(k->Scalar().size(), 32U);
    // A generated address must already be in checksum form, so ChecksumAddress returns it
    // unchanged.
    EXPECT_EQ(ChecksumAddress(k->Address()).value_or(""), k->Address());
    seen.insert(k->Address());
  }
  // All 20 addresses must differ.
  EXPECT_EQ(seen.size(), 20U);
}

// --- signatures ---

// RFC 6979 with key 1 over sha256("Satoshi Nakamoto"): the widely published r and s.
TEST(SignDigest, DeterministicClassicVector) {
  const Key k = MustKey(std::string(63, '0') + "1");
  Hash256 digest{};
  const auto d = Bytes("a0dc65ffca799873cbea0ac274015b9526505daaaed385155425f7337704883e");
  std::copy(d.begin(), d.end(), digest.begin());
  auto sig = k.SignDigest(digest);
  ASSERT_TRUE(sig.has_value());
  const std::string hex = base::HexEncode(*sig);
  EXPECT_EQ(hex.substr(0, 64), "934b1ea10a4b3c1757e2b0c017d0b6143ce3c9a7e6a4a49860d7a6ab210ee3d8");
  EXPECT_EQ(hex.substr(64, 64), "2442ce9d2b916064108014783e923ec36b49743e2ffa1c4496f01a512aafd9e5");
  // SignDigest ends in a recovery id of 0 or 1, unlike the 27/28 that SignPersonal's text ends
  // with.
  EXPECT_LE((*sig)[64], 1);
}

TEST(PersonalMessage, HashAndKnownSignature) {
  EXPECT_EQ(base::HexEncode(PersonalMessageHash("hello")),
            "50b2c43fd39106bafbba0da34fc430e1f91e3c96ea2acee2bc34119f92b37750");
  // Key 0x46 x 32 signing "hello", as ethers' Wallet.signMessage produces it.
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "46";
  const Key k = MustKey(hex);
  EXPECT_EQ(k.Address(), "0x9d8A62f656a8d1615C1294fd71e9CFb3E4855A4F");
  // SignPersonal returns 0x-prefixed lowercase hex of r, s and v, with v 27 written as 1b.
  EXPECT_EQ(k.SignPersonal("hello").value_or(""),
            "0xf63c93dc642a4839770b35abf9cb304ac2f1b5463d9a9abd87546feaa0af992e"
            "659cf087c433e45c45f6135cb819ab1922c6359dbb1b8c8d7a54141de2cd4beb1b");
}

TEST(PersonalMessage, RoundTripShapeAndLowS) {
  const auto half = Bytes("7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0");
  // The messages are empty, multi-line, non-ASCII UTF-8 and 1000 bytes long; every one must sign
  // and recover.
  const std::string messages[] = {"", "hello", "ZARN Agent Ledger v1\n{}",
                                  "héllo \xE2\x80\xA8 世界", std::string(1000, 'z')};
  for (int i = 0; i < 8; ++i) {
    auto k = Generate();
    ASSERT_TRUE(k.has_value());
    for (const auto& m : messages) {
      auto sig = k->SignPersonal(m);
      ASSERT_TRUE(sig.has_value());
      // 132 characters is "0x" plus 130 hex digits, which is 65 bytes.
      ASSERT_EQ(sig->size(), 132U);
      EXPECT_EQ(sig->substr(0, 2), "0x");
      EXPECT_TRUE(sig->ends_with("1b") || sig->ends_with("1c")) << *sig;
      EXPECT_EQ(sig->find_first_not_of("0123456789abcdef", 2), std::string::npos);
      EXPECT_EQ(k->SignPersonal(m).value_or(""), *sig);       // deterministic
      // After "0x" and the 64 digits of r come the 64 digits of s.
      EXPECT_LE(sig->substr(66, 64), base::HexEncode(half));  // s <= n/2, same-length hex
      EXPECT_EQ(RecoverPersonal(m, *sig).value_or(""), k->Address());
    }
  }
}

TEST(RecoverPersonal, RecoveryByteForms) {
  const Key k = MustKey(std::string(63, '0') + "7");
  const std::string sig = *k.SignPersonal("msg");
  // v 27 (1b) maps to recovery id 00 and 28 to 01; both forms must recover the signer.
  const std::string recid = sig.ends_with("1b") ? "00" : "01";
  EXPECT_EQ(RecoverPersonal("msg", sig.substr(0, 130) + recid).value_or(""), k.Address());
  std::string upper = sig;
  // Every character after the prefix is raised, so upper-case hex must be accepted too.
  for (std::size_t i = 2; i < upper.size(); ++i) {
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  }
  EXPECT_EQ(RecoverPersonal("msg", upper).value_or(""), k.Address());
  // Another message recovers some other address (or none), never the signer.
  EXPECT_NE(RecoverPersonal("msh", sig).value_or(""), k.Address());
}

TEST(RecoverPersonal, Refusals) {
  const Key k = MustKey(std::string(63, '0') + "7");
  const std::string sig = *k.SignPersonal("msg");
  const auto n = Bytes(kOrderHex);
  const auto s = Bytes(sig.substr(66, 64));
  // The high-S twin (n - s with the other recovery id) is refused.
  const std::string twin =
      sig.substr(0, 66) + base::HexEncode(Sub256(n, s)) + (sig.ends_with("1b") ? "1c" : "1b");
  const std::string bad[] = {
      sig.substr(0, 130),                                 // no recovery byte
      sig + "00",                                         // too long
      sig.substr(2) + "1b",                               // no prefix
      sig.substr(0, 130) + "1d",                          // v 29
      sig.substr(0, 130) + "02",                          // recid 2
      "0x" + std::string(kOrderHex) + sig.substr(66),     // r = n
      sig.substr(0, 66) + std::string(kOrderHex) + "1b",  // s = n
      sig.substr(0, 10) + "zz" + sig.substr(12),          // not hex
      twin,
  };
  for (const auto& b : bad) {
    auto got = RecoverPersonal("msg", b);
    ASSERT_FALSE(got.has_value()) << b;
    // Every malformed form gives the same error text.
    EXPECT_EQ(got.error().text, "bad signature") << b;
  }
}

}  // namespace
}  // namespace zarn::eth

// --- what libsecp256k1 leaves on the stack ---

namespace zarn::eth {
namespace {

using Piece = std::array<std::uint8_t, 8>;

// The 8-byte pieces of a scalar as memory may hold them: in its own order, and as the
// little-endian 64-bit limbs that libsecp256k1 computes with.
// Built in place, so that no copy is left on the stack.
std::vector<Piece> Pieces(const SecureBytes& scalar) {
  // Each 8-byte chunk of the scalar gives two pieces. Piece 2i is the chunk's bytes in order
  // b0..b7. Piece 2i+1 is b7..b0, which is how a little-endian 64-bit limb holding that chunk lies
  // in memory.
  std::vector<Piece> out(8);
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t k = 0; k < 8; ++k) {
      out[2 * i][k] = scalar[8 * i + k];
      out[2 * i + 1][k] = scalar[8 * i + 7 - k];
    }
  }
  return out;
}

// The size of the stack region below the caller's frame that is cleared and then scanned.
constexpr std::size_t kDepth = 16 * 1024;

// Zeroes the stack that deep below the caller (mapping it, if it never went so deep).
[[gnu::noinline]] __attribute__((no_sanitize_address)) void ClearStack() {
  // volatile keeps the stores from being removed. The array is 4096 bytes deeper than the scan, so
  // the region scanned later from a sibling frame lies inside the zeroed area.
  volatile std::uint8_t frame[kDepth + 4096];
  for (std::size_t i = 0; i < sizeof frame; ++i) frame[i] = 0;
}

// Whether the stack below the caller holds a piece: what the frames the caller returned from
// left there. Not instrumented, since it reads memory no live frame owns.
[[gnu::noinline]] __attribute__((no_sanitize_address)) int StackBelowHolds(
    const std::vector<Piece>& pieces) {
  // The scan covers [top - kDepth, top) at every byte offset, so an unaligned copy is also found.
  // Each piece is counted wherever it matches.
  const auto* top = static_cast<const volatile std::uint8_t*>(__builtin_frame_address(0));
  int found = 0;
  // p + 8 <= top keeps each 8-byte comparison below this function's own frame.
  for (const volatile std::uint8_t* p = top - kDepth; p + 8 <= top; ++p) {
    for (const Piece& piece : pieces) {
      bool same = true;
      for (std::size_t k = 0; k < 8 && same; ++k) same = p[k] == piece[k];
      found += same ? 1 : 0;
    }
  }
  return found;
}

TEST(Key, LeavesNoScalarOnTheStack) {
  const std::string hex = "3b910c5ea427d86610fe429a71c305bd58e2941f6a0dc7338e21b54cf06917aa";
  const SecureBytes scalar = *base::HexDecodeSecure(hex);
  const auto pieces = Pieces(scalar);
  ClearStack();
  // The scan must start clean, so any later match comes from the call made between two scans.
  ASSERT_EQ(StackBelowHolds(pieces), 0);

  auto key = Key::FromScalar(scalar);  // key verification and public key derivation
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(StackBelowHolds(pieces), 0) << "after FromScalar";
  ASSERT_TRUE(KeyFromHex(hex).has_value());
  EXPECT_EQ(StackBelowHolds(pieces), 0) << "after KeyFromHex";
  ASSERT_TRUE(key->SignDigest(Keccak(std::string_view("message"))).has_value());
  EXPECT_EQ(StackBelowHolds(pieces), 0) << "after SignDigest";
  ASSERT_TRUE(key->SignPersonal("message").has_value());
  EXPECT_EQ(StackBelowHolds(pieces), 0) << "after SignPersonal";

  // The pieces are built from the generated scalar after the call returns. The vector's storage is
  // on the heap, so building it does not write the pieces into the scanned stack.
  auto fresh = Generate();  // rejection sampling checks each candidate
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(StackBelowHolds(Pieces(fresh->Scalar())), 0) << "after Generate";
}

}  // namespace
}  // namespace zarn::eth
