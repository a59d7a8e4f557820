// The manual page writer on small help texts: what becomes which section, and roff's special
// characters in the help reaching the page as text.
#include "manpage.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zarn::man {
namespace {

// Supplies what the help text cannot: one entry each for files, environment and exit status, plus
// see-also text that the expected page splits into bold names with their section numbers, one per
// line.
Words Plain() {
  Words w;
  w.fileEntries = {{"/etc/x", "settings"}};
  w.environmentEntries = {{"X_DATA", "the data root"}};
  w.exitEntries = {{"0", "success"}};
  w.seeAlsoText = "systemctl(1), sudoers(5)";
  return w;
}

// The first line is "NAME — SUMMARY" with the dash in UTF-8, and headings end in ':' with indented
// lines under them. "Usage" becomes SYNOPSIS and "Commands" becomes .TP entries. A heading named
// after a command ("init:") goes under COMMAND USAGE as .SS, and "Data directory:" lands in FILES
// ahead of the entries.
constexpr std::string_view kHelp =
    "zarn-agent \xE2\x80\x94 a small agent\n"
    "\n"
    "Usage:\n"
    "  zarn-agent [--lang en|zh] <command>\n"
    "\n"
    "Commands:\n"
    "  init      Create an agent\n"
    "  upgrade-now  Swap the binary\n"
    "\n"
    "Language:\n"
    "  English is the default;\n"
    "  Chinese with --lang zh.\n"
    "\n"
    "init:\n"
    "  zarn-agent init --name NAME\n"
    "      [--role a|b]\n"
    "  sudo zarn-agent init --name NAME\n"
    "\n"
    "  .dot starts this line, 'so does a quote, and C:\\dir has a backslash.\n"
    "  See https://example.org/x\n"
    "  next line.\n"
    "\n"
    "Data directory: /var/lib/x/<name>/\n";

// Fixed version and date make the .TH line predictable. On failure the reason goes into the test
// failure and "" is returned, so the caller's comparison fails rather than crashing.
std::string Must(std::string_view help, const Words& w) {
  std::string why;
  auto page = Render(help, w, "1.2.3", "2026-01-02", &why);
  EXPECT_TRUE(page) << why;
  return page.value_or("");
}

// Hyphens become \-, backslashes become \e, and \& is prefixed to a leading '.' or '\'' only at
// the start of the text, so "a.b 'c'" is left untouched.
TEST(ManPage, EscapesWhatRoffWouldTakeAsControl) {
  EXPECT_EQ(Escape("--name"), "\\-\\-name");
  EXPECT_EQ(Escape(".dot"), "\\&.dot");
  EXPECT_EQ(Escape("'quote"), "\\&'quote");
  EXPECT_EQ(Escape("a.b 'c'"), "a.b 'c'");
  EXPECT_EQ(Escape("C:\\dir"), "C:\\edir");
  EXPECT_EQ(Escape(""), "");
}

// The program name is bolded wherever it appears in usage lines, even after "sudo". Extra
// indentation beyond the two-space margin is kept behind \&, and a .br stays after the URL line.
TEST(ManPage, TheHelpsLayoutBecomesSections) {
  const std::string page = Must(kHelp, Plain());
  const std::string want =
      ".TH ZARN\\-AGENT 1 \"2026\\-01\\-02\" \"zarn\\-agent 1.2.3\" \"User Commands\"\n"
      ".nh\n"
      ".ad l\n"
      ".SH NAME\n"
      "zarn\\-agent \\- a small agent\n"
      ".SH SYNOPSIS\n"
      ".nf\n"
      "\\fBzarn\\-agent\\fR [\\-\\-lang en|zh] <command>\n"
      ".fi\n"
      ".SH COMMANDS\n"
      ".TP\n\\fBinit\\fR\nCreate an agent\n"
      ".TP\n\\fBupgrade\\-now\\fR\nSwap the binary\n"
      ".SH LANGUAGE\n"
      "English is the default;\n"
      "Chinese with \\-\\-lang zh.\n"
      ".SH COMMAND USAGE\n"
      ".SS init\n"
      ".nf\n"
      "\\fBzarn\\-agent\\fR init \\-\\-name NAME\n"
      "\\&    [\\-\\-role a|b]\n"
      "sudo \\fBzarn\\-agent\\fR init \\-\\-name NAME\n"
      ".fi\n"
      ".PP\n"
      "\\&.dot starts this line, 'so does a quote, and C:\\edir has a backslash.\n"
      "See https://example.org/x\n"
      ".br\n"
      "next line.\n"
      ".SH FILES\n"
      "Data directory: /var/lib/x/<name>/\n"
      ".br\n"
      ".TP\n\\fB/etc/x\\fR\nsettings\n"
      ".SH ENVIRONMENT\n"
      ".TP\n\\fBX_DATA\\fR\nthe data root\n"
      ".SH EXIT STATUS\n"
      ".TP\n\\fB0\\fR\nsuccess\n"
      ".SH SEE ALSO\n"
      "\\fBsystemctl\\fR(1),\n\\fBsudoers\\fR(5)\n";
  // Comparison starts at .TH, so the header lines before it need not be spelled out here.
  const auto body = page.find(".TH ");
  ASSERT_NE(body, std::string::npos) << page;
  EXPECT_EQ(page.substr(body), want);
  // rfind with position 0 returns 0 only when the page starts with that text, so the coding
  // comment must be the very first line.
  EXPECT_EQ(page.rfind(".\\\" -*- coding: UTF-8 -*-\n", 0), 0u) << "preconv reads the coding";
}

// With fill off, each prose line gets its own .br. With upperHeadings off, "Language" keeps its
// case.
TEST(ManPage, KeepsLinesWhereTheyCannotBeFilled) {
  Words w = Plain();
  w.fill = false;
  w.upperHeadings = false;
  const std::string page = Must(kHelp, w);
  EXPECT_NE(
      page.find(".SH Language\nEnglish is the default;\n.br\nChinese with \\-\\-lang zh.\n.br\n"),
      std::string::npos)
      << page;
}

// The full-width colon (bytes EF BC 9A) ends a heading just as ':' does, so the Chinese headings
// still map to SYNOPSIS, COMMANDS entries and an .SS block.
TEST(ManPage, FullWidthColonsEndHeadings) {
  const std::string help =
      "zarn-agent \xE2\x80\x94 \xE4\xBB\xA3\xE7\x90\x86\n"
      "\n"
      "\xE7\x94\xA8\xE6\xB3\x95\xEF\xBC\x9A\n"  // 用法：
      "  zarn-agent <command>\n"
      "\xE5\x91\xBD\xE4\xBB\xA4\xEF\xBC\x9A\n"  // 命令：
      "  init      \xE5\xBB\xBA\xE7\xAB\x8B\n"
      "init\xEF\xBC\x9A\n"
      "  zarn-agent init\n";
  const std::string page = Must(help, Plain());
  EXPECT_NE(page.find(".SH SYNOPSIS\n"), std::string::npos) << page;
  EXPECT_NE(page.find(".TP\n\\fBinit\\fR\n\xE5\xBB\xBA\xE7\xAB\x8B\n"), std::string::npos) << page;
  EXPECT_NE(page.find(".SS init\n"), std::string::npos) << page;
}

TEST(ManPage, RefusesAHelpOfAnotherLayout) {
  struct Case {
    std::string help;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"", "the help text is empty"},
      {"zarn-agent: no dash\n\nUsage:\n  zarn-agent\nCommands:\n  init  x\n",
       "the help's first line is not \"NAME \xE2\x80\x94 SUMMARY\""},
      {"zarn-agent \xE2\x80\x94 x\n  stray\nUsage:\n", "line 2 stands before the first heading"},
      {"zarn-agent \xE2\x80\x94 x\nUsage:\n  zarn-agent\n", "the help lists no commands"},
      {"zarn-agent \xE2\x80\x94 x\nUsage:\n  zarn-agent\nCommands:\n  init\n",
       "command line 5 has no description"},
      {"zarn-agent \xE2\x80\x94 x\nUsage:\nmargin\n", "line 3 stands before the commands"},
  };
  // A refused render must leave the reason in why, and each case starts with a fresh why.
  for (const Case& c : cases) {
    std::string why;
    EXPECT_FALSE(Render(c.help, Plain(), "1", "2026-01-02", &why)) << c.help;
    EXPECT_EQ(why, c.why) << c.help;
  }
}

}  // namespace
}  // namespace zarn::man
