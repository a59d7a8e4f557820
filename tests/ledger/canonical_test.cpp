/*
 * Checks the ledger's canonical JSON text: object keys are sorted by raw bytes at every depth,
 * each number and string has one fixed spelling, and values JSON cannot hold, or nesting past
 * kCanonicalMaxDepth, give an error with no text. Most cases go through Canon, which fails the
 * test on an error and returns the text. String cases run through AppendCanonicalString and again
 * as object keys, which shows the two share one escaping. A seeded random sweep checks that finite
 * doubles read back exactly.
 */
#include "ledger/canonical.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace zarn::ledger {
namespace {

using nlohmann::ordered_json;

// On error the expectation logs the error text and "<error>" comes back, so the caller's
// comparison fails as well and the test keeps going.
std::string Canon(const ordered_json& v) {
  auto got = Canonical(v);
  EXPECT_TRUE(got.has_value()) << got.error().text;
  return got.value_or("<error>");
}

std::string Zeros(std::size_t n) { return std::string(n, '0'); }

TEST(Canonical, SortsKeysAndEscapes) {
  ordered_json v = ordered_json::object();
  v["b"] = 1;
  v["a"] = ordered_json::array({true, nullptr, "x\n"});
  EXPECT_EQ(Canon(v), R"({"a":[true,null,"x\n"],"b":1})");

  // The unordered flavour gives the same text.
  nlohmann::json u = nlohmann::json::parse(R"({"b":1,"a":[true,null,"x\n"]})");
  EXPECT_EQ(Canonical(u).value_or(""), R"({"a":[true,null,"x\n"],"b":1})");
}

// Keys compare as unsigned bytes, so "B" (0x42) comes before "_" (0x5F), which comes before "a"
// (0x61). A prefix sorts before its extensions and the empty key sorts first. Objects inside
// arrays are sorted too, while array order is kept.
TEST(Canonical, KeyOrderIsByteOrder) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"a":1,"_":2,"B":3})", R"({"B":3,"_":2,"a":1})"},
      {R"({"aa":1,"a":2,"":3})", R"({"":3,"a":2,"aa":1})"},
      // é (C3 A9) sorts after z and before 世 (E4 B8 96); U+10000 (F0 ...) last.
      {"{\"\xE4\xB8\x96\":1,\"\xF0\x90\x80\x80\":2,\"z\":3,\"\xC3\xA9\":4}",
       "{\"z\":3,\"\xC3\xA9\":4,\"\xE4\xB8\x96\":1,\"\xF0\x90\x80\x80\":2}"},
      {R"({"o":{"y":[{"d":1,"c":2}],"x":{}},"e":[]})",
       R"({"e":[],"o":{"x":{},"y":[{"c":2,"d":1}]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Canon(ordered_json::parse(c.in)), c.want) << c.in;
}

TEST(Canonical, Integers) {
  EXPECT_EQ(Canon(0), "0");
  EXPECT_EQ(Canon(-1), "-1");
  EXPECT_EQ(Canon(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Canon(std::numeric_limits<std::int64_t>::max()), "9223372036854775807");
  EXPECT_EQ(Canon(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(Canon(std::int32_t{-42}), "-42");
}

// Each double prints as the shortest digits that read back to it, in plain decimal at any size.
// -0.0 prints as 0, and NaN and both infinities print as null. For 2^60 the shortest digits are
// 1152921504606847, sixteen of them, and the remaining three places are written as zeros.
TEST(Canonical, Floats) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double in;
    std::string want;
  } cases[] = {
      {2.0, "2"},
      {2.5, "2.5"},
      {-1.5, "-1.5"},
      {-0.0, "0"},
      {0.1, "0.1"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {123456.789, "123456.789"},
      {9007199254740991.0, "9007199254740991"},
      {-9007199254740991.0, "-9007199254740991"},
      {9007199254740993.0, "9007199254740992"},  // 2^53 + 1 is not a double; rounds to 2^53
      {std::ldexp(1.0, 60), "1152921504606847000"},
      {1e21, "1" + Zeros(21)},
      {-1e21, "-1" + Zeros(21)},
      {1.5e22, "15" + Zeros(21)},
      {1e-7, "0.0000001"},
      {-1e-7, "-0.0000001"},
      {1.234e-5, "0.00001234"},
      {0.5, "0.5"},
      {4.35, "4.35"},
      {5e-324, "0." + Zeros(323) + "5"},
      {std::numeric_limits<double>::max(), "17976931348623157" + Zeros(292)},
      {nan, "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(Canon(c.in), c.want) << c.in;
}

// Every finite double prints without exponent and reads back to itself.
TEST(Canonical, FloatsRoundTrip) {
  // The fixed seed makes any failure reproducible. Raw 64-bit draws cover subnormals, huge
  // exponents and both signs; NaN and infinity patterns are skipped.
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 10000; ++i) {
    const std::uint64_t bits = rng();
    double d = 0;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    const std::string s = Canon(d);
    // Only a sign, digits and a point may appear, so there is no exponent and no null.
    ASSERT_EQ(s.find_first_not_of("-0123456789."), std::string::npos) << s;
    ASSERT_EQ(std::strtod(s.c_str(), nullptr), d) << s;
  }
}

TEST(Canonical, Strings) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {std::string("\x01", 1), R"("\u0001")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x1b", R"("\u001b")"},
      {"\x1f", R"("\u001f")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\v", R"("\u000b")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"</script>&/", R"("</script>&/")"},
      {"\x7f", "\"\x7f\""},
      {"\xC3\xA9", "\"\xC3\xA9\""},                                  // é keeps its two bytes
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\xE2\x80\xA8\xE2\x80\xA9\""},  // U+2028, U+2029
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},                  // U+1F600
      // Bytes that do not begin a valid sequence each become U+FFFD.
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // truncated
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\x80\n", "\"\xEF\xBF\xBD\\n\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendCanonicalString(out, c.in);
    EXPECT_EQ(out, c.want);
    // Keys are written the same way.
    ordered_json obj = ordered_json::object();
    obj[c.in] = 1;
    EXPECT_EQ(Canon(obj), "{" + c.want + ":1}");
  }
  EXPECT_EQ(Canon(ordered_json::array({"a", "b\n"})), R"(["a","b\n"])");
}

// A binary value buried two objects deep still fails the whole call, with the same text as a bare
// one.
TEST(Canonical, UnsupportedKindsGiveNoPartialText) {
  const ordered_json binary = ordered_json::binary({1, 2, 3});
  const ordered_json discarded(nlohmann::detail::value_t::discarded);
  const struct {
    ordered_json in;
    const char* err;
  } cases[] = {
      {binary, "canonical: unsupported binary"},
      {ordered_json::array({1, binary}), "canonical: unsupported binary"},
      {ordered_json{{"a", 1}, {"z", ordered_json{{"k", binary}}}}, "canonical: unsupported binary"},
      {discarded, "canonical: unsupported discarded"},
  };
  for (const auto& c : cases) {
    auto got = Canonical(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, c.err);
  }
}

// A chain of kCanonicalMaxDepth containers around a 0 must pass, and one more level must fail.
// Each array level adds two bytes and each object level six ({"k": and }), plus one byte for the
// 0: with 512 levels that is 1025 and 3073 bytes.
TEST(Canonical, DepthLimit) {
  for (const bool objects : {false, true}) {
    auto nest = [&](std::size_t levels) {
      ordered_json v = 0;
      for (std::size_t i = 0; i < levels; ++i) {
        ordered_json outer = objects ? ordered_json::object() : ordered_json::array();
        if (objects) {
          outer["k"] = std::move(v);
        } else {
          outer.push_back(std::move(v));
        }
        v = std::move(outer);
      }
      return v;
    };
    const auto ok = Canonical(nest(kCanonicalMaxDepth));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->size(), objects ? 6 * kCanonicalMaxDepth + 1 : 2 * kCanonicalMaxDepth + 1);
    const auto deep = Canonical(nest(kCanonicalMaxDepth + 1));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().text, "canonical: nesting deeper than 512 levels");
  }
}

}  // namespace
}  // namespace zarn::ledger
