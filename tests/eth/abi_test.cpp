/*
 * Tests the ABI encoder and decoder by comparing their hex output with expected strings built word
 * by word. The helpers turn bytes into hex, a number into its 32-byte word, and text into hex
 * right-padded to whole words, so each expected encoding reads as a list of words. Selectors are
 * checked against fixed 4-byte values. Whole calls are encoded and then decoded back. Malformed
 * inputs must give an empty result: wrong kinds or arity, short or dirty words, offsets or lengths
 * past the data, and offsets that make many elements share one large element.
 */
#include "eth/abi.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hex.hpp"

namespace zarn::eth::abi {
namespace {

std::string Hex(const Bytes& b) { return base::HexEncode(b); }
// The decode result is dereferenced unchecked, so every hex string passed here must be even-length
// valid hex.
Bytes B(std::string_view hex) { return *base::HexDecode(hex); }
std::string Word(std::uint64_t v) {
  std::string h = base::HexEncode(ToWord(U256(v)));
  return h;
}
std::string Padded(std::string_view text) {
  std::string h = base::HexEncode(base::AsBytes(text));
  // Rounds the digit count up to a multiple of 64 with '0' digits, which are zero bytes: "abc"
  // gives 6 digits, padded to 64, and a 49-byte string gives 98 digits, padded to 128.
  h.resize((h.size() + 63) / 64 * 64, '0');
  return h;
}

// Both members are dynamic, so the tuple is dynamic too and is reached through an offset wherever
// it is nested.
const Type kEntry = Type::Tuple({Type::Text(), Type::Blob()});

TEST(Abi, Selectors) {
  const struct {
    const char* signature;
    const char* want;
  } cases[] = {
      {"ownerOf(uint256)", "6352211e"},
      {"transfer(address,uint256)", "a9059cbb"},
      {"register(string,(string,bytes)[])", "8ea42286"},
      {"g(uint256[][],string[])", "2289b18c"},
  };
  for (const auto& c : cases) {
    const auto sel = Selector(c.signature);
    EXPECT_EQ(base::HexEncode(sel), c.want) << c.signature;
  }
  // The tuple is rendered in parentheses with a [] suffix, matching the text hashed for the
  // register selector above.
  EXPECT_EQ(TypeName(Type::Array(kEntry)), "(string,bytes)[]");
}

// The nested dynamic example of the Solidity ABI specification: g([[1, 2], [3]], ["one",
// "two", "three"]).
TEST(Abi, EncodesTheSpecificationExample) {
  const std::vector<Type> types = {Type::Array(Type::Array(Type::Uint())),
                                   Type::Array(Type::Text())};
  const std::vector<Value> values = {
      Value::Array(
          {Value::Array({Value::Uint(1), Value::Uint(2)}), Value::Array({Value::Uint(3)})}),
      Value::Array({Value::Text("one"), Value::Text("two"), Value::Text("three")})};
  // The head holds 0x40, which is just past the two head words, and 0x140, which is 0x40 plus the
  // first argument's eight words. Inside the outer array, the inner offsets count from after its
  // length word: the two offset words take 0x40, and [1, 2] adds three words, giving 0xa0. The
  // string offsets are 0x60 past three offset words, then 0xa0 and 0xe0, because each short string
  // takes a length word and one padded word.
  const std::string want = "2289b18c" + Word(0x40) + Word(0x140) + Word(2) + Word(0x40) +
                           Word(0xa0) + Word(2) + Word(1) + Word(2) + Word(1) + Word(3) + Word(3) +
                           Word(0x60) + Word(0xa0) + Word(0xe0) + Word(3) + Padded("one") +
                           Word(3) + Padded("two") + Word(5) + Padded("three");
  auto got = EncodeCall("g", types, values);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Hex(*got), want);

  // Decoding the arguments gives the values back.
  const Bytes args(got->begin() + 4, got->end());
  auto back = Decode(types, args);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].items[1].items[0].number, 3);
  EXPECT_EQ((*back)[1].items[2].text(), "three");
}

TEST(Abi, EncodesRegisterCall) {
  const std::string uri = "https://ledger.example/agents/x/registration.json";
  const std::string value = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";
  auto got = EncodeCall(
      "register", {Type::Text(), Type::Array(kEntry)},
      {Value::Text(uri), Value::Array({Value::Tuple({Value::Text("zarnLedgerAgent"),
                                                     Value::Blob(base::AsBytes(value))})})});
  ASSERT_TRUE(got.has_value());
  // head: two offsets; uri; array of one dynamic tuple.
  const std::string want = "8ea42286" + Word(0x40) + Word(0x40 + 0x20 + 0x40) + Word(uri.size()) +
                           Padded(uri) + Word(1) + Word(0x20) + Word(0x40) + Word(0x80) + Word(15) +
                           Padded("zarnLedgerAgent") + Word(42) + Padded(value);
  EXPECT_EQ(Hex(*got), want);

  // Values of the wrong kind or arity are refused.
  EXPECT_FALSE(Encode({Type::Uint()}, {Value::Text("x")}).has_value());
  // A tuple given fewer members than its type declares.
  EXPECT_FALSE(Encode({kEntry}, {Value::Tuple({Value::Text("x")})}).has_value());
  // Fewer values than types.
  EXPECT_FALSE(Encode({Type::Uint(), Type::Uint()}, {Value::Uint(1)}).has_value());
}

TEST(Abi, DecodesReturnData) {
  const std::string owner = "0000000000000000000000005aaeb6053f3e94c9b9a09f33669435e7ef1beaed";
  auto addr = Decode({Type::Addr()}, B(owner));
  ASSERT_TRUE(addr.has_value());
  EXPECT_EQ(ChecksumHex((*addr)[0].address), "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed");

  // Offset 0x20 points just past the offset word itself, where the length 3 and then the padded
  // bytes follow.
  auto bytes = Decode({Type::Blob()}, B(Word(0x20) + Word(3) + Padded("abc")));
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ((*bytes)[0].text(), "abc");
  // The last word's padding may be missing; the bytes themselves may not.
  EXPECT_TRUE(Decode({Type::Blob()}, B(Word(0x20) + Word(3) + "616263")).has_value());

  const std::string bad[] = {
      "",                      // nothing
      owner.substr(2),         // short word
      "01" + owner.substr(2),  // dirty upper address bytes
  };
  for (const auto& hex : bad) EXPECT_FALSE(Decode({Type::Addr()}, B(hex)).has_value()) << hex;
  const std::string badBytes[] = {
      Word(0x40) + Word(3) + Padded("abc"),                   // offset past the length word
      Word(0x20) + Word(4) + "616263",                        // length past the end
      Word(0x20) + Word(1ULL << 40) + Padded("abc"),          // absurd length
      "ff" + Word(0x20).substr(2) + Word(3) + Padded("abc"),  // offset above 2^64
  };
  for (const auto& hex : badBytes) EXPECT_FALSE(Decode({Type::Blob()}, B(hex)).has_value()) << hex;
}

// Offsets that all point at one large element must not multiply it in memory.
TEST(Abi, RefusesOverlappingOffsetsThatMultiplyData) {
  const int n = 64;
  // There are n offsets, all equal to n * 32, which is relative to the word after the count, just
  // past the offset words, so every element is the one 1024-byte string at the end. Decoding each
  // element separately would build 64 KiB from about 3 KiB of input.
  std::string hex = Word(0x20) + Word(n);
  for (int i = 0; i < n; ++i) hex += Word(static_cast<std::uint64_t>(n) * 32);  // all to one string
  hex += Word(1024) + std::string(2048, '6');
  EXPECT_FALSE(Decode({Type::Array(Type::Text())}, B(hex)).has_value());

  // The same array with distinct elements decodes.
  auto ok = Encode({Type::Array(Type::Text())},
                   {Value::Array(std::vector<Value>(n, Value::Text(std::string(1024, 'f'))))});
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(Decode({Type::Array(Type::Text())}, *ok).has_value());
}

}  // namespace
}  // namespace zarn::eth::abi
