/*
 * Tests FlagSet and the helpers shared by the commands. FlagSet binds named options to caller
 * variables through String, Bool and StringList; Parse fills them and returns an outcome and the
 * arguments it did not consume. hoistPositionals, first, dataDir and passphrase are tested
 * separately with their own inputs and environment.
 */
#include "cli/flags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/shared.hpp"

namespace zarn::cli {
namespace {

using Args = std::vector<std::string>;
using Outcome = FlagSet::Outcome;

struct Parsed {
  Outcome outcome;
  std::string name;
  bool dry = false;
  std::vector<std::string> list;
  Args rest;
};

// A fresh FlagSet per call, so no case sees values bound by another.
Parsed ParseArgs(const Args& args) {
  Parsed p;
  FlagSet f;
  f.String("name", &p.name);
  f.Bool("dry-run", &p.dry);
  f.StringList("allow", &p.list);
  auto r = f.Parse(args);
  p.outcome = r.outcome;
  p.rest = r.rest;
  return p;
}

// One or two dashes both work, as do = and the next argument. A later value overrides an earlier
// one. A Bool takes only the = form. List values are trimmed and blanks refused. Parsing stops at
// the first word, "-" or "--", and "--" itself is consumed. Any -h, -help or --help gives kHelp,
// even after other options.
TEST(FlagSet, Syntax) {
  struct Case {
    Args args;
    Outcome outcome;
    std::string name;
    bool dry;
    std::vector<std::string> list;
    Args rest;
  } cases[] = {
      {{"-name", "a"}, Outcome::kOk, "a", false, {}, {}},
      {{"--name=b"}, Outcome::kOk, "b", false, {}, {}},
      {{"--name", "-x"}, Outcome::kOk, "-x", false, {}, {}},  // a value may begin with "-"
      {{"--name=a", "--name", "c"}, Outcome::kOk, "c", false, {}, {}},  // last one wins
      {{"--name="}, Outcome::kOk, "", false, {}, {}},
      {{"--dry-run"}, Outcome::kOk, "", true, {}, {}},
      {{"-dry-run=true", "--dry-run=false"}, Outcome::kOk, "", false, {}, {}},
      {{"--dry-run", "false"}, Outcome::kOk, "", true, {}, {"false"}},  // no separate value
      {{"--allow", " a.com ", "-allow=b.com"}, Outcome::kOk, "", false, {"a.com", "b.com"}, {}},
      {{"word", "--name", "a"}, Outcome::kOk, "", false, {}, {"word", "--name", "a"}},
      {{"-", "--name", "a"}, Outcome::kOk, "", false, {}, {"-", "--name", "a"}},
      {{"--", "--name", "a"}, Outcome::kOk, "", false, {}, {"--name", "a"}},
      {{"--name", "a", "pos", "--dry-run"}, Outcome::kOk, "a", false, {}, {"pos", "--dry-run"}},
      {{"--name"}, Outcome::kError, "", false, {}, {}},
      {{"--bogus"}, Outcome::kError, "", false, {}, {}},
      {{"---name", "a"}, Outcome::kError, "", false, {}, {}},
      {{"-=x"}, Outcome::kError, "", false, {}, {}},
      {{"--dry-run=maybe"}, Outcome::kError, "", false, {}, {}},
      {{"--allow", "  "}, Outcome::kError, "", false, {}, {}},
      {{"-h"}, Outcome::kHelp, "", false, {}, {}},
      {{"-help"}, Outcome::kHelp, "", false, {}, {}},
      {{"--help"}, Outcome::kHelp, "", false, {}, {}},
      {{"--name", "a", "--help"}, Outcome::kHelp, "a", false, {}, {}},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    Parsed p = ParseArgs(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << shown;
    // Values and leftovers are compared only when the parse succeeded.
    if (c.outcome != Outcome::kOk) continue;
    EXPECT_EQ(p.name, c.name) << shown;
    EXPECT_EQ(p.dry, c.dry) << shown;
    EXPECT_EQ(p.list, c.list) << shown;
    EXPECT_EQ(p.rest, c.rest) << shown;
  }
}

TEST(FlagSet, DefinedHelpOptionIsAnOrdinaryOption) {
  bool help = false;
  FlagSet f;
  f.Bool("help", &help);
  // Once "help" is registered as an option, --help sets it and the outcome stays kOk.
  EXPECT_EQ(f.Parse({"--help"}).outcome, Outcome::kOk);
  EXPECT_TRUE(help);
  EXPECT_EQ(JoinList({"a", "b", "c"}), "a,b,c");
}

TEST(Shared, HoistPositionals) {
  // The option names that take a separate value. Only these claim the next argument, and --dry-run
  // is not among them.
  const std::set<std::string, std::less<>> names = {"name", "bot", "max", "ledger",
                                                    "passphrase-file"};
  struct Case {
    Args in, out;
  } cases[] = {
      {{"https://x/y", "--bot", "b1", "--dry-run"}, {"--bot", "b1", "--dry-run", "https://x/y"}},
      {{"--max=1", "url", "--bot", "b"}, {"--max=1", "--bot", "b", "url"}},
      {{"--bot=b", "url"}, {"--bot=b", "url"}},  // "=" never takes the next argument
      {{"--bot", "--dry-run", "url"}, {"--bot", "--dry-run", "url"}},
      {{"--dry-run", "url"}, {"--dry-run", "url"}},  // not value-taking: url stays positional
      {{"url", "--", "--bot", "b"}, {"url", "--bot", "b"}},
      {{"-", "--bot", "b"}, {"--bot", "b", "-"}},
      {{"---", "x"}, {"---", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(hoistPositionals(c.in, names), c.out);
}

TEST(Shared, FirstAndDataDir) {
  // first returns its first non-blank argument, trimmed.
  EXPECT_EQ(first("  ", " b "), "b");
  EXPECT_EQ(first(" a ", "b"), "a");
  ::setenv("ZARN_AGENT_DATA", "  /srv/zarn  ", 1);
  // A blank option falls back to the trimmed ZARN_AGENT_DATA, and a blank or unset variable to
  // /var/lib/zarn-agent.
  EXPECT_EQ(dataDir(" "), "/srv/zarn");
  EXPECT_EQ(dataDir(" /x "), " /x ");  // a non-blank option is taken unchanged
  ::setenv("ZARN_AGENT_DATA", " ", 1);
  EXPECT_EQ(dataDir(""), "/var/lib/zarn-agent");
  ::unsetenv("ZARN_AGENT_DATA");
  EXPECT_EQ(dataDir(""), "/var/lib/zarn-agent");
}

TEST(Shared, PassphraseChoice) {
  ::unsetenv("ZARN_AGENT_PASSPHRASE_FILE");
  // A blank option with no environment file is success with an empty optional. A named file that
  // cannot be read is an error that names the path.
  auto none = passphrase("  ");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  ::setenv("ZARN_AGENT_PASSPHRASE_FILE", "/nonexistent/pass", 1);
  auto missing = passphrase("");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("/nonexistent/pass"), std::string::npos);
  ::unsetenv("ZARN_AGENT_PASSPHRASE_FILE");
}

}  // namespace
}  // namespace zarn::cli
