/*
 * Tests the account-bindings parser. Parse turns a file of [[account]] sections with handle,
 * user_id and agent keys into Account rows, or into an error whose text may carry a line number.
 * check judges one row's three fields and returns "" or a reason, and splitKV splits one key =
 * value line. The cases pin down the exact error wording, which line is blamed, and which rule
 * wins when several fail.
 */
#include "bindings/bindings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn::bindings {
namespace {

using Rows = std::vector<Account>;

// One leading @ is dropped from the handle. Spaces, tabs and a trailing \r around headers and
// assignments are trimmed, and quotes are optional. user_id stays a string, so "0012345" keeps its
// zeros.
TEST(Bindings, ParsesQuotedAndBareRows) {
  const std::string text =
      "# X accounts bound to agents\n"
      "[[account]]\n"
      "handle = \"@zarn_bot\"\n"
      "user_id = \"0012345\"\n"
      "agent = \"x-zarn\"\n"
      "\n"
      "  [[account]]  \r\n"
      "\thandle=second_1\n"
      "user_id =  987654321\n"
      "agent= x.second\n"
      "agent = x-second\n";  // a repeated key keeps the later value
  auto rows = Parse(text);
  // ASSERT_TRUE streams rows.error() only when the assertion fails, which is when rows holds an
  // error.
  ASSERT_TRUE(rows) << rows.error().text;
  EXPECT_EQ(*rows,
            (Rows{{"zarn_bot", "0012345", "x-zarn"}, {"second_1", "987654321", "x-second"}}));
}

TEST(Bindings, EmptyAndCommentOnlyFilesHaveNoRows) {
  // Blank lines and comment lines, indented ones too, yield no row and no error.
  for (const char* text : {"", "\n\n", "# only\n   # comments\n\n"}) {
    auto rows = Parse(text);
    ASSERT_TRUE(rows) << text;
    EXPECT_TRUE(rows->empty());
  }
}

TEST(Bindings, Errors) {
  // row2 is one complete row (handle b, user id 2, agent b), appended below to build the duplicate
  // cases.
  const std::string row2 = "[[account]]\nhandle = b\nuser_id = 2\nagent = b\n";
  struct Case {
    std::string text;
    std::string want;
  };
  // Row checks run when a row is closed. At end of file the error has no line prefix, and a row
  // closed by the next header names that header's line. "@" alone becomes an empty handle and
  // counts as missing. Key names are case-sensitive.
  const std::vector<Case> cases = {
      {"handle = a\n", "line 1: expected [[account]]"},
      {"# c\n\n[account]\n", "line 3: expected [[account]]"},
      {"[[account]]\nhandle\n", "line 2: bad assignment"},
      {"[[account]]\n= a\n", "line 2: bad assignment"},
      {"[[account]]\nhandle =\n", "line 2: bad assignment"},
      {"[[account]]\nhandle = \"\"\n", "line 2: bad assignment"},
      {"[[account]]\nHandle = a\n", "line 2: unknown field"},
      {"[[account]]\nname = a\n", "line 2: unknown field"},
      // A row closed by the next [[account]] is blamed on that line.
      {"[[account]]\nhandle = abcdefghijklmnop\nuser_id = 1\nagent = a\n\n" + row2,
       "line 6: handle length"},
      {"[[account]]\nhandle = abcdefghijklmnop\nuser_id = 1\nagent = a\n", "handle length"},
      {"[[account]]\n[[account]]\n", "line 2: account row needs handle, user_id, and agent"},
      {"[[account]]\n", "account row needs handle, user_id, and agent"},
      {"[[account]]\nhandle = @\nuser_id = 1\nagent = a\n",
       "account row needs handle, user_id, and agent"},
      {"[[account]]\nhandle = a\nagent = a\n", "account row needs handle, user_id, and agent"},
      {"[[account]]\nhandle = a-b\nuser_id = 1\nagent = a\n", "handle characters"},
      {"[[account]]\nhandle = a.b\nuser_id = 1\nagent = a\n", "handle characters"},
      {"[[account]]\nhandle = @@a\nuser_id = 1\nagent = a\n", "handle characters"},
      // A comment after a value is part of the value.
      {"[[account]]\nhandle = a # main\nuser_id = 1\nagent = a\n", "handle characters"},
      {"[[account]]\nhandle = a\nuser_id = +1\nagent = a\n", "user id"},
      {"[[account]]\nhandle = a\nuser_id = \"1 2\"\nagent = a\n", "user id"},
      {"[[account]]\nhandle = a\nuser_id = 12a\nagent = a\n", "user id"},
      {"[[account]]\nhandle = a\nuser_id = " + std::string(33, '1') + "\nagent = a\n", "user id"},
      {"[[account]]\nhandle = a\nuser_id = 1\nagent = b\n" + row2, "duplicate agent b"},
      {"[[account]]\nhandle = a\nuser_id = 2\nagent = a\n" + row2, "duplicate user id 2"},
      // The first row that repeats anything decides.
      {"[[account]]\nhandle = a\nuser_id = 1\nagent = a\n" + row2 +
           "[[account]]\nhandle = c\nuser_id = 1\nagent = c\n" + row2,
       "duplicate user id 1"},
      {"[[account]]\nhandle = a\nuser_id = 1\nagent = a\n" + row2 + row2 +
           "[[account]]\nhandle = c\nuser_id = 1\nagent = c\n",
       "duplicate agent b"},
      // Both repeated: the agent is reported.
      {"[[account]]\nhandle = a\nuser_id = 2\nagent = b\n" + row2, "duplicate agent b"},
  };
  // ASSERT_FALSE ends the whole test at the first case that parses, so later cases are then not
  // run.
  for (const auto& c : cases) {
    auto rows = Parse(c.text);
    ASSERT_FALSE(rows) << c.text;
    EXPECT_EQ(rows.error().text, c.want) << c.text;
  }
}

TEST(Bindings, RowRulesAtTheirLimits) {
  // The limits shown: a handle of 1 to 15 letters, digits or underscores, and a user id of 1 to 32
  // decimal digits. An empty agent passes check, since Parse reports a missing agent itself.
  EXPECT_EQ(check("a", "1", "x"), "");
  EXPECT_EQ(check(std::string(15, 'Z'), std::string(32, '9'), "x"), "");
  EXPECT_EQ(check("Az_09", "007", ""), "");
  EXPECT_EQ(check("", "1", "x"), "handle length");
  EXPECT_EQ(check(std::string(16, 'a'), "1", "x"), "handle length");
  // Length is tested before the characters.
  EXPECT_EQ(check(std::string(16, '-'), "1", "x"), "handle length");
  // Bytes outside ASCII letters, digits and underscore are refused even when the length fits.
  EXPECT_EQ(check("h\xc3\xa9", "1", "x"), "handle characters");
  EXPECT_EQ(check("a", "", "x"), "user id");
  EXPECT_EQ(check("a", std::string(33, '1'), "x"), "user id");
  EXPECT_EQ(check("a", "-1", "x"), "user id");
}

TEST(Bindings, SplitKV) {
  struct Case {
    std::string line;
    bool ok;
    std::string key, value;
  };
  // The split is at the first '='. One double quote at each end is removed, but a lone quote is
  // not. Single quotes and backslashes are kept as written. A blank key or empty value is refused.
  const std::vector<Case> cases = {
      {"a = b", true, "a", "b"},
      {"a=\"b = c\"", true, "a", "b = c"},
      {"a = \"b\" \"", true, "a", "b\" "},  // the outer pair only, nothing trimmed after
      {"a = 'b'", true, "a", "'b'"},
      {"a = \"\\n\"", true, "a", "\\n"},  // no escapes
      {"a = \"", true, "a", "\""},
      {"a = \"\"", false, "", ""},
      {"= b", false, "", ""},
      {"a b", false, "", ""},
      {"a =", false, "", ""},
      {" = b", false, "", ""},
  };
  for (const auto& c : cases) {
    const KV kv = splitKV(c.line);
    EXPECT_EQ(kv.ok, c.ok) << c.line;
    // Key and value are compared only for successful splits.
    if (c.ok) {
      EXPECT_EQ(kv.key, c.key) << c.line;
      EXPECT_EQ(kv.value, c.value) << c.line;
    }
  }
}

}  // namespace
}  // namespace zarn::bindings
