#include "eth/rlp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hex.hpp"

namespace zarn::eth::rlp {
namespace {

Bytes B(std::string_view hex) { return *base::HexDecode(hex); }
Bytes S(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string Hex(const Bytes& b) { return base::HexEncode(b); }
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

Bytes Str(std::string_view text) {
  Bytes out;
  PutString(out, S(text));
  return out;
}
Bytes Uint(const U256& v) {
  Bytes out;
  PutUint(out, v);
  return out;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The examples of the RLP description in the Ethereum documentation, and the boundaries
// between the short and the long length forms.
TEST(Rlp, EncodesPublishedExamplesAndLengthBoundaries) {
  const std::string lorem = "Lorem ipsum dolor sit amet, consectetur adipisicing elit";
  const Bytes none;
  const struct {
    Bytes got;
    std::string want;
  } cases[] = {
      {Str("dog"), "83646f67"},
      {List(Cat({Str("cat"), Str("dog")})), "c88363617483646f67"},
      {Str(""), "80"},
      {List(none), "c0"},
      {Uint(0), "80"},
      {Str(std::string(1, '\0')), "00"},
      {Str("\x7f"), "7f"},
      {Str("\x80"), "8180"},
      {Uint(15), "0f"},
      {Uint(1024), "820400"},
      {List(Cat({List(none), List(List(none)), List(Cat({List(none), List(List(none))}))})),
       "c7c0c1c0c3c0c1c0"},
      {Str(lorem), "b838" + Hex(S(lorem))},
      {Str(std::string(55, 'a')), "b7" + Repeat("61", 55)},
      {Str(std::string(56, 'a')), "b838" + Repeat("61", 56)},
      {Str(std::string(256, 'a')), "b90100" + Repeat("61", 256)},
      {List(Str(std::string(54, 'a'))), "f7b6" + Repeat("61", 54)},
      {List(Str(std::string(55, 'a'))), "f838b7" + Repeat("61", 55)},
      {Uint(U256(1) << 255), "a08" + std::string(63, '0')},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(c.got), c.want);
}

TEST(Rlp, DecodesWhatItEncodes) {
  const Bytes nested =
      List(Cat({Str("cat"), List(Cat({Str(""), Uint(1024)})), Str(std::string(300, 'z'))}));
  auto item = Decode(nested);
  ASSERT_TRUE(item.has_value());
  ASSERT_TRUE(item->list);
  ASSERT_EQ(item->items.size(), 3u);
  EXPECT_EQ(item->items[0].bytes, S("cat"));
  ASSERT_TRUE(item->items[1].list);
  EXPECT_TRUE(item->items[1].items[0].bytes.empty());
  EXPECT_EQ(*ToUint(item->items[1].items[1]), 1024);
  EXPECT_EQ(item->items[2].bytes.size(), 300u);
  EXPECT_FALSE(item->items[2].list);

  auto single = Decode(B("7f"));
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->bytes, B("7f"));
}

// Every value has exactly one accepted encoding, and nothing reads past the input.
TEST(Rlp, RefusesNonCanonicalAndTruncatedInput) {
  const std::string bad[] = {
      "",                           // nothing
      "8100",                       // single byte below 0x80 in the long form
      "817f",                       //
      "b800",                       // long form for a short length
      "b837" + Repeat("61", 55),    //
      "b90037" + Repeat("61", 55),  // leading zero in the length
      "f800",                       // the same for lists
      "83646f",                     // truncated string
      "c88363617483646f",           // truncated list
      "c3836361",                   // list shorter than its item
      "8363617400",                 // trailing bytes
      "bf" + std::string(16, 'f'),  // length of length larger than size_t
      "c0c0",                       // two items
  };
  for (const auto& hex : bad) EXPECT_FALSE(Decode(B(hex)).has_value()) << hex;

  EXPECT_FALSE(ToUint(*Decode(B("820004"))).has_value());  // leading zero
  EXPECT_FALSE(ToUint(*Decode(B("c0"))).has_value());      // a list
  EXPECT_FALSE(ToUint(*Decode(Str(std::string(33, 'a')))).has_value());
  EXPECT_EQ(*ToUint(*Decode(B("80"))), 0);
}

TEST(Rlp, BoundsNesting) {
  Bytes deep;
  for (int i = 0; i < kMaxDepth; ++i) deep = List(deep);
  EXPECT_TRUE(Decode(deep).has_value());
  EXPECT_FALSE(Decode(List(deep)).has_value());
}

}  // namespace
}  // namespace zarn::eth::rlp
