/*
 * Checks ParseURL, PercentDecode and IsUnreserved against tables of inputs. ParseURL is expected
 * to split a URL into scheme, user flag, host, bracket flag, port, path, query and fragment. Host
 * case and percent escapes are kept as written, while the scheme comes back lower-case. It must
 * refuse each malformed input listed, and each refusal carries a stated reason. PercentDecode must
 * turn each %XX into its byte and refuse truncated or non-hex escapes, and IsUnreserved is checked
 * over every char value.
 */
#include "net/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace zarn::net {
namespace {

// Path, query and fragment default to empty, so cases without them can stop after the port.
URL Parts(std::string scheme, bool hasUser, std::string host, bool ipLiteral, bool hasPort,
          std::string port, std::string path = "", std::string query = "",
          std::string fragment = "") {
  // Aggregate initialisation fills URL's members in declaration order, so reordering them would
  // silently swap same-typed fields such as path and query.
  return URL{std::move(scheme), hasUser,         std::move(host),  ipLiteral,          hasPort,
             std::move(port),   std::move(path), std::move(query), std::move(fragment)};
}

// Only the scheme changes case: "HTTPS" becomes "https" while "Ledger.Example.org" and "%2F" stay
// as written, and brackets are stripped from the host with ipLiteral set.
TEST(ParseURL, SplitsIntoParts) {
  const struct {
    const char* in;
    URL want;
  } cases[] = {
      {"https://ledger.example.org", Parts("https", false, "ledger.example.org", false, false, "")},
      {"HTTPS://Ledger.Example.org:8443/a%2Fb/?x=1&y#top",
       Parts("https", false, "Ledger.Example.org", false, true, "8443", "/a%2Fb/", "x=1&y", "top")},
      {"http://[::1]:8080/x", Parts("http", false, "::1", true, true, "8080", "/x")},
      {"http://[::ffff:10.0.0.1]", Parts("http", false, "::ffff:10.0.0.1", true, false, "")},
      {"https://[]/", Parts("https", false, "", true, false, "", "/")},
      // Whether these are acceptable is the caller's call.
      {"https://u:p@h/", Parts("https", true, "h", false, false, "", "/")},
      {"https://a@b@h:1/", Parts("https", true, "h", false, true, "1", "/")},
      {"https:///p", Parts("https", false, "", false, false, "", "/p")},
      {"https://h:", Parts("https", false, "h", false, true, "")},
      {"https://h:99999", Parts("https", false, "h", false, true, "99999")},
      {"https://[1:2:3]/", Parts("https", false, "1:2:3", true, false, "", "/")},
      {"https://a!$&'()*+,;=b/", Parts("https", false, "a!$&'()*+,;=b", false, false, "", "/")},
      {"git+ssh.v-1://h", Parts("git+ssh.v-1", false, "h", false, false, "")},
      // The first '?' or '#' ends the path; a '?' after '#' is part of the fragment.
      {"https://h?q", Parts("https", false, "h", false, false, "", "", "q")},
      {"https://h/p#f?x", Parts("https", false, "h", false, false, "", "/p", "", "f?x")},
      {"https://h/p?q?r#f#g", Parts("https", false, "h", false, false, "", "/p", "q?r", "f#g")},
      // '@' after the authority is no user information.
      {"https://evil.example#@good/x",
       Parts("https", false, "evil.example", false, false, "", "", "", "@good/x")},
  };
  // Each row streams its input into the failure message, so a failing case names itself.
  for (const auto& c : cases) {
    const auto got = ParseURL(c.in);
    // The field checks below dereference got, so a failed parse has to end the test here.
    ASSERT_TRUE(got) << c.in;
    // Fields are compared one by one so a mismatch names the exact field.
    EXPECT_EQ(got->scheme, c.want.scheme) << c.in;
    EXPECT_EQ(got->hasUser, c.want.hasUser) << c.in;
    EXPECT_EQ(got->host, c.want.host) << c.in;
    EXPECT_EQ(got->ipLiteral, c.want.ipLiteral) << c.in;
    EXPECT_EQ(got->hasPort, c.want.hasPort) << c.in;
    EXPECT_EQ(got->port, c.want.port) << c.in;
    EXPECT_EQ(got->path, c.want.path) << c.in;
    EXPECT_EQ(got->query, c.want.query) << c.in;
    EXPECT_EQ(got->fragment, c.want.fragment) << c.in;
  }
}

// Spaces, control bytes, non-ASCII bytes and backslashes are refused anywhere, including inside
// the host.
TEST(ParseURL, Refuses) {
  const struct {
    const char* in;
    const char* why;
  } cases[] = {
      {"", "empty"},
      {"ledger.example.org/api", "no scheme"},
      {"//ledger.example.org", "empty scheme"},
      {"1https://h", "scheme starts with a digit"},
      {"ht_tp://h", "'_' in the scheme"},
      {"https:h", "no authority"},
      {"https:/h", "no authority"},
      {" https://h", "space"},
      {"https://h/a b", "space"},
      {"https://led ger.example.org", "space"},
      {"https://h/\x7f", "DEL"},
      {"https://l\xc3\xa9"
       "dger.example.org/",
       "UTF-8"},
      {"https://h\\@evil/", "backslash"},
      {"https://h%41/", "escape in the host"},
      {"https://a:b:1/", "second ':' outside brackets"},
      {"https://h:8a", "non-digit port"},
      {"https://h:https/x", "non-digit port"},
      {"https://[zz::1]/", "not hex in brackets"},
      {"https://[::1%25eth0]/", "zone identifier"},
      {"https://[::1", "unclosed bracket"},
      {"https://[::1]x/", "text after the bracket"},
      {"https://[::1]]:1/", "text after the bracket"},
      {"https://h/%zz", "bad escape"},
      {"https://h/%4", "short escape"},
      {"https://h/%", "short escape"},
      {"https://h/%4?x", "short escape before the query"},
      {"https://h/?a=%g0", "bad escape in the query"},
      {"https://h/#%2", "short escape in the fragment"},
  };
  // Only refusal is checked; the why text just labels the failure message.
  for (const auto& c : cases) {
    EXPECT_FALSE(ParseURL(c.in)) << c.in << " (" << c.why << ")";
  }
}

TEST(PercentDecode, DecodesAndRefusesBadEscapes) {
  // "%2F" and "%2f" both give '/', and "%41" gives 'A', so hex digits are accepted in either case.
  EXPECT_EQ(PercentDecode("/a%2Fb%2fc%41"), "/a/b/cA");
  // The decoded NUL byte must survive, hence std::string(1, '\0') rather than a literal, which
  // would end at the NUL and compare as empty.
  EXPECT_EQ(PercentDecode("%00"), std::string(1, '\0'));
  EXPECT_EQ(PercentDecode(""), "");
  // In "%%41" the first '%' is followed by '%', which is not hex, so the input is refused rather
  // than rescanned from the second '%'.
  for (const char* bad : {"%", "%4", "a%g1", "%%41"}) {
    EXPECT_FALSE(PercentDecode(bad)) << bad;
  }
}

TEST(IsUnreserved, ExactlyAlphanumericsAndFourMarks) {
  std::string yes;
  // The int loop covers all 256 values, including those that become negative as a signed char, and
  // appends matches in ascending order of c.
  for (int c = 0; c < 256; ++c) {
    if (IsUnreserved(static_cast<char>(c))) yes.push_back(static_cast<char>(c));
  }
  // There are 66 characters in ASCII order: 62 alphanumerics plus '-', '.', '_' and '~'; no byte
  // above 127 qualifies.
  EXPECT_EQ(yes, "-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz~");
}

}  // namespace
}  // namespace zarn::net
