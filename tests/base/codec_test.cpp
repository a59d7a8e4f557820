/*
 * Checks the text codecs and string helpers against fixed inputs. It covers hex and Base64 round
 * trips with strict refusals, masking of key-shaped hex, and escaping of control characters for
 * log lines. It also covers trimming, UTF-8 decoding, substitution, integer parsing and splitting.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hex.hpp"
#include "base/redact.hpp"
#include "base/strings.hpp"

namespace zarn::base {
namespace {

TEST(Hex, RoundTripAndRefusals) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(HexEncode(bytes), "000fa0ff");
  EXPECT_EQ(HexDecode("000FA0ff"), bytes);
  // Odd length, a non-hex digit, a 0x prefix and a leading space are all refused, while an empty
  // string decodes to zero bytes.
  for (const char* bad : {"0", "0g", "0x00", " 00", "zz"}) {
    EXPECT_FALSE(HexDecode(bad).has_value()) << bad;
  }
  EXPECT_EQ(HexDecode("")->size(), 0u);
}

TEST(Base64, StandardPaddedAndStrict) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(AsBytes(c.plain)), c.encoded);
    auto back = Base64Decode(c.encoded);
    ASSERT_TRUE(back.has_value()) << c.encoded;
    EXPECT_EQ(std::string(back->begin(), back->end()), c.plain);
  }
  // Everything a lenient decoder lets through must be refused here.
  for (const char* bad : {"Zm8", "Zm=v", "Zm9v====", "Zm9", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n",
                          "Zg==Zg==", "Z===", "-_8="}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
}

TEST(Redact, MasksKeyShapedHexOnly) {
  const std::string k64(64, 'a');
  const std::string mixed = "AbCdEf0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"key=0x" + k64, "key=0x[key]"},
      {"0x" + mixed + " tail", "0x[key] tail"},
      {"0X" + k64, "0x[key]"},
      {"addr 0x" + std::string(40, 'b'), "addr 0x" + std::string(40, 'b')},
      {"0x" + std::string(63, 'c'), "0x" + std::string(63, 'c')},
      {"sig 0x" + std::string(130, 'd'), "sig 0x[key]" + std::string(66, 'd')},
      {"0x" + k64 + "0x" + k64, "0x[key]0x[key]"},
      {"no hex here", "no hex here"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.out) << c.in;
}

TEST(EscapeControl, OutsideTextStaysOnOneLine) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"plain text, \\ and \"quotes\"", "plain text, \\ and \"quotes\""},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"caf\xC3\xA9 \xE4\xB8\xAD", "caf\xC3\xA9 \xE4\xB8\xAD"},  // UTF-8 stays
      {"c1 \xC2\x9B csi", "c1 \\u009b csi"},                     // U+009B as UTF-8
      {"raw \x9b byte \xff", "raw \\x9b byte \\xff"},            // not UTF-8
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                          // a real U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControl(c.in), c.out) << c.in;
  // LogSafe applies masking and escaping together.
  EXPECT_EQ(LogSafe("k=0x" + std::string(64, 'a') + "\n"), "k=0x[key]\\n");
}

TEST(Strings, TrimDecodeSubstitute) {
  EXPECT_EQ(Trim(" \t\n x y \r\n"), "x y");
  EXPECT_EQ(Trim("\xC2\xA0value\xE3\x80\x80"), "value");  // NBSP and ideographic space
  EXPECT_TRUE(IsBlank(" \t "));
  EXPECT_FALSE(IsBlank(" a "));

  struct Utf8Case {
    std::string in;
    std::vector<char32_t> cps;
  } utf8[] = {
      {"a\xC3\xA9", {'a', 0xE9}},
      {"\xE2\x82\xAC", {0x20AC}},
      {"\xF0\x9F\x98\x80", {0x1F600}},
      {"\xC0\xAF", {0xFFFD, 0xFFFD}},              // overlong
      {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},  // surrogate
      {"\xE2\x82", {0xFFFD, 0xFFFD}},              // truncated
      {"\xFF", {0xFFFD}},
  };
  for (const auto& c : utf8) {
    std::vector<char32_t> got;
    // Each DecodeUTF8 call must move i forward, or this loop never ends; each byte of a malformed
    // sequence yields its own U+FFFD.
    for (std::size_t i = 0; i < c.in.size();) got.push_back(DecodeUTF8(c.in, i));
    EXPECT_EQ(got, c.cps);
  }

  // Placeholders are filled in order, %% gives a literal percent, and a placeholder without a
  // value stays as written.
  EXPECT_EQ(Substitute("Agent %s seq=%d 100%%", {"a", "7"}), "Agent a seq=7 100%");
  EXPECT_EQ(Substitute("%s and %s", {"x"}), "x and %s");
  EXPECT_EQ(ParseInt64("-42"), -42);
  EXPECT_FALSE(ParseInt64("4 2").has_value());
  // A leading plus sign and one past the int64 maximum are refused.
  EXPECT_FALSE(ParseInt64("+1").has_value());
  EXPECT_FALSE(ParseInt64("9223372036854775808").has_value());

  using Pieces = std::vector<std::string_view>;
  // Empty pieces are kept, except one after a trailing separator, and empty input gives no pieces.
  EXPECT_EQ(Split("a,,b,", ','), (Pieces{"a", "", "b"}));
  EXPECT_EQ(Split(",a", ','), (Pieces{"", "a"}));
  EXPECT_EQ(Split("line", '\n'), (Pieces{"line"}));
  EXPECT_EQ(Split("", ','), Pieces{});
}

}  // namespace
}  // namespace zarn::base
