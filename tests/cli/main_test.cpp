/*
 * Tests Main from an argument vector to its exit code and two output streams. It covers help,
 * version and usage errors, and how the language comes from --lang, LC_ALL or LANG. The
 * environment is cleared around each test so that no case sees another's locale.
 */
#include "cli/main.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "i18n/catalog.hpp"
#include "support/temp_dir.hpp"

namespace zarn::cli {
namespace {

struct Outcome {
  int code;
  std::string out, err;
};

class MainTest : public ::testing::Test {
 protected:
  // TearDown calls this again, so no test leaves its locale or data directory to the next.
  void SetUp() override {
    ::unsetenv("LC_ALL");
    ::unsetenv("LANG");
    ::unsetenv("ZARN_AGENT_DATA");
  }
  void TearDown() override { SetUp(); }

  static Outcome Run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int code = Main(args, out, err);
    return {code, out.str(), err.str()};
  }
  static std::string Text(const char* lang, const char* key) {
    return std::string(i18n::catalogText(i18n::ForLanguage(lang), key));
  }
};

// --lang applies to bare help, but an -h or --help flag among the global options takes its
// language from the environment alone. LC_ALL beats LANG, an empty LC_ALL defers to LANG, and
// zh_TW or zh_HK selects zh.
TEST_F(MainTest, HelpPaths) {
  const std::string en = Text("en", "help");
  const std::string zh = Text("zh", "help");
  struct Case {
    std::vector<std::string> args;
    const char* lcAll;
    const char* lang;
    std::string expected;
  } cases[] = {
      {{}, "", "", en},
      {{}, "", "zh_TW.UTF-8", zh},
      {{"--lang", "zh"}, "", "", zh},
      {{"help"}, "", "", en},
      {{"--lang=zh", "-h"}, "", "", en},
      {{"--help"}, "", "zh_TW.UTF-8", zh},
      // A help request among the global options ignores --lang.
      {{"--lang", "en", "-help"}, "", "zh_HK.UTF-8", zh},
      {{"--lang", "zh", "--help"}, "C", "", en},
      // zh-cn is not a known option value; C gives English.
      {{"--lang", "zh-cn"}, "", "C", en},
      // LC_ALL wins over LANG.
      {{}, "en_US.UTF-8", "zh_TW.UTF-8", en},
  };
  // Each case sets both variables; an empty string still counts as set.
  for (const auto& c : cases) {
    ::setenv("LC_ALL", c.lcAll, 1);
    ::setenv("LANG", c.lang, 1);
    Outcome o = Run(c.args);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, c.expected);
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(MainTest, UsageErrors) {
  ::setenv("LANG", "zh_TW.UTF-8", 1);
  // Global option errors always print the English usage line.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--bogus", "run"}, {"--lang"}, {"--data-dir"}}) {
    // These errors exit 2 with only the English line on standard error, whatever LANG says.
    Outcome o = Run(args);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Run zarn-agent help for usage.\n");
  }
  // An unknown command word uses the chosen language.
  Outcome o = Run({"frobnicate"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, "執行 zarn-agent help 查看用法。\n");
  o = Run({"--lang", "en", "Init"});  // matching is case-sensitive
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, "Run zarn-agent help for usage.\n");
}

// Unlike -h, -v and --version honour --lang for the about text.
TEST_F(MainTest, Version) {
  const std::string about = Text("en", "about");
  const std::string aboutZh = Text("zh", "about");
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{"version"}, "zarn-agent 0.5.0\n" + about + "\n"},
      {{"-v"}, "zarn-agent 0.5.0\n" + about + "\n"},
      {{"--version"}, "zarn-agent 0.5.0\n" + about + "\n"},
      {{"--lang", "zh", "-v"}, "zarn-agent 0.5.0\n" + aboutZh + "\n"},
      {{"--lang=zh", "--version"}, "zarn-agent 0.5.0\n" + aboutZh + "\n"},
  };
  for (const auto& c : cases) {
    Outcome o = Run(c.args);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, c.expected);
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(MainTest, LangAfterTheCommandBelongsToTheCommand) {
  zarn::testing::TempDir tmp;
  // "--lang" after the command word is not read as the global option, so the run ends with exit 2
  // and the usage line.
  Outcome o = Run({"--data-dir", tmp.path(), "list", "--lang", "zh"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, "Run zarn-agent help for usage.\n");
}

}  // namespace
}  // namespace zarn::cli
