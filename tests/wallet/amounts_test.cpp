// USDC amounts and the allowlist helpers.
#include "wallet/amounts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn::wallet {
namespace {

// Each case maps text to atomic units at six decimals: "$0.01" is 0.01 × 1,000,000 = 10000, and
// "0.000001" is the smallest unit, 1. A "$" (even followed by a space), surrounding whitespace,
// leading zeros, a bare leading or trailing point and a whole part past 64 bits are all accepted.
TEST(ParseUSDC, Accepts) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"1", "1000000"},
      {"$0.01", "10000"},
      {" 2.5 ", "2500000"},
      {".5", "500000"},
      {"1.", "1000000"},
      {"0.000001", "1"},
      {"$ 3", "3000000"},
      {"007.25", "7250000"},
      {"\t12345678901234567890", "12345678901234567890000000"},
      {"0.100000", "100000"},
  };
  for (const auto& c : cases) {
    const auto got = ParseUSDC(c.in);
    // The streamed message, and so got.error(), is only evaluated when the assertion fails, that
    // is when got holds an error.
    ASSERT_TRUE(got) << c.in << ": " << got.error().text;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// Two error texts are told apart: zero, signs, exponents, repeated points and empty or bare-"$"
// input give "bad amount", while a seventh decimal or any other stray character gives "USDC
// supports 6 decimals".
TEST(ParseUSDC, Refuses) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"0", "bad amount"},
      {"0.0", "bad amount"},
      {"-1", "bad amount"},
      {"1e3", "bad amount"},
      {"1E3", "bad amount"},
      {"+1", "bad amount"},
      {"1.2.3", "bad amount"},
      {"", "bad amount"},
      {"  ", "bad amount"},
      {"$", "bad amount"},
      {"$-1", "bad amount"},
      {"0.0000001", "USDC supports 6 decimals"},
      {"1,5", "USDC supports 6 decimals"},
      {"abc", "USDC supports 6 decimals"},
      {"1 000", "USDC supports 6 decimals"},
      {"0x10", "USDC supports 6 decimals"},
      {"1.5 USDC", "USDC supports 6 decimals"},
      {"١", "USDC supports 6 decimals"},  // Arabic-Indic digit one
  };
  for (const auto& c : cases) {
    const auto got = ParseUSDC(c.in);
    // *got in the message is evaluated only when ASSERT_FALSE fails, which is when got holds a
    // value.
    ASSERT_FALSE(got) << c.in << " gave " << *got;
    EXPECT_EQ(got.error().text, c.want) << c.in;
  }
}

// A 100000-digit whole part must fail while a 90-digit one still parses, so length is bounded
// somewhere between the two.
TEST(ParseUSDC, HugeWholePartIsRefusedNotParsed) {
  EXPECT_FALSE(ParseUSDC(std::string(100000, '9')));
  EXPECT_TRUE(ParseUSDC(std::string(90, '9')));
}

// Formatting works on the decimal text: the 78-digit value keeps every digit, with the last six
// after the point. Whitespace is trimmed and a "+" accepted, but any other non-digit input, such
// as "-5", "1.5" or "", formats as zero.
TEST(FormatUSDC, Formats) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"1500000", "1.500000"},
      {"1", "0.000001"},
      {"0", "0.000000"},
      {" 5000000 ", "5.000000"},
      {"010", "0.000010"},  // decimal, never octal
      {"115792089237316195423570985008687907853269984665640564039457584007913129639935",
       "115792089237316195423570985008687907853269984665640564039457584007913129.639935"},
      {"abc", "0.000000"},
      {"-5", "0.000000"},
      {"", "0.000000"},
      {"0x10", "0.000000"},
      {"1.5", "0.000000"},
      {"+7", "0.000007"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatUSDC(c.in), c.want) << c.in;
}

// Unlike ParseUSDC, no whitespace is trimmed; one digit more than kMaxDigits fails even though
// every character is a digit.
TEST(ParseInteger, OnlyDecimalDigitsWithOptionalSign) {
  EXPECT_EQ(*ParseInteger("0010"), 10);
  EXPECT_EQ(*ParseInteger("-3"), -3);
  EXPECT_EQ(*ParseInteger("+3"), 3);
  for (const char* bad : {"", "-", "+", " 1", "1 ", "0x1", "1_000", "--1", "1.0"}) {
    EXPECT_FALSE(ParseInteger(bad)) << bad;
  }
  EXPECT_FALSE(ParseInteger(std::string(kMaxDigits + 1, '1')));
}

TEST(SameAddr, TrimsAndIgnoresCase) {
  EXPECT_TRUE(sameAddr(" 0xAbC ", "0xabc"));
  EXPECT_FALSE(sameAddr("0xabc", "0xabd"));
}

// Scheme prefixes are stripped repeatedly (the last case loses two), then the path; the port is
// kept. Input with no host left, or with inner whitespace, fails with "domain".
TEST(CleanDomain, Normalises) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"  HTTPS://API.Example.COM/path/x  ", "api.example.com"},
      {"http://host:8080/", "host:8080"},
      {"*.Example.com", "*.example.com"},
      {"https://http://double", "double"},
  };
  for (const auto& c : cases) {
    const auto got = cleanDomain(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  for (const char* bad : {"https://", "exa mple.com", "a\tb", "", "  ", "/path"}) {
    const auto got = cleanDomain(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text, "domain");
  }
}

// "*.example.com" matches hosts at any depth beneath it, but neither the bare domain nor
// "badexample.com". Entries are trimmed and lowercased, and the URL's port is dropped before
// comparing.
TEST(DomainAllowed, MatchesHostsAndWildcards) {
  const std::vector<std::string> list = {"*.example.com", " API.Other.org "};
  const struct {
    const char* url;
    bool want;
  } cases[] = {
      {"https://a.example.com/x", true},
      {"https://a.b.example.com:8443/x", true},
      {"https://example.com/x", false},
      {"https://badexample.com/", false},
      {"https://api.other.org/pay", true},
      {"https://API.OTHER.ORG:444/pay", true},
      {"https://other.org/", false},
      {"/relative/path", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(domainAllowed(list, c.url), c.want) << c.url;
}

// The URL's host is compared without its port, so an entry carrying one, like "host.test:8080",
// has nothing to equal.
TEST(DomainAllowed, EntryWithPortNeverMatches) {
  EXPECT_FALSE(domainAllowed({"host.test:8080"}, "http://host.test:8080/x"));
  // IPv6 hosts compare without their brackets.
  EXPECT_TRUE(domainAllowed({"::1"}, "http://[::1]:8080/x"));
  EXPECT_FALSE(domainAllowed({"[::1]"}, "http://[::1]:8080/x"));
}

}  // namespace
}  // namespace zarn::wallet
