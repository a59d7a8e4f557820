/*
 * Tests the JSON nesting-depth scan and the depth-limited parser, and checks that RandomBytes
 * fills buffers with differing content.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "base/json.hpp"
#include "base/random.hpp"

namespace zarn::base {
namespace {

TEST(JSON, NestingDepthSkipsStrings) {
  EXPECT_EQ(JSONNestingDepth(""), 0);
  EXPECT_EQ(JSONNestingDepth(R"({"a":[1,{"b":[]}]})"), 4);
  // Brackets inside a string, including after an escaped quote, are not counted, so only the outer
  // object gives depth 1.
  EXPECT_EQ(JSONNestingDepth(R"({"a":"[[[[{{{{\"]]"})"), 1);
  EXPECT_EQ(JSONNestingDepth(std::string(100, '[')), 100);
}

TEST(JSON, ParsesWithinTheDepthOnly) {
  // {"a":[1,2]} is depth 2: accepted with a limit of 2, refused with 1, while a bare number needs
  // a limit of 0.
  EXPECT_EQ(ParseJSON(R"({"a":[1,2]})", 2)->dump(), R"({"a":[1,2]})");
  EXPECT_FALSE(ParseJSON(R"({"a":[1,2]})", 1));
  EXPECT_EQ(ParseJSON("7", 0), nlohmann::ordered_json(7));
  // Empty, unclosed, misspelled, trailing-comma and invalid-byte inputs are all refused.
  for (const char* bad : {"", "{", "nul", "{\"a\":1,}", "\xff"}) {
    EXPECT_FALSE(ParseJSON(bad, 8)) << bad;
  }
  // Deep enough to exhaust the stack if anything recursed over it later.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_FALSE(ParseJSON(deep, 64));
}

TEST(Random, FillsAndDiffers) {
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(RandomBytes(a));
  ASSERT_TRUE(RandomBytes(b));
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<std::uint8_t, 32>{}));
  // An empty buffer is a success, not an error.
  EXPECT_TRUE(RandomBytes({}));
}

}  // namespace
}  // namespace zarn::base
