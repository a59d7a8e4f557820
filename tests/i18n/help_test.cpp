/*
 * Checks the layout of the help text in both catalogs as a parameterized suite. Layouts()
 * supplies, per language, the expected first-column lines, the synopses joined into one line each,
 * and the command descriptions. Each TEST_P reads its catalog's help entry through the Help
 * fixture. Lines, Indent and IsSynopsis let the tests rebuild sections, the command list and
 * wrapped synopses from plain text. A separate test requires the Chinese help to match the English
 * one line for line in blank lines and indentation.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/settings.hpp"
#include "i18n/catalog.hpp"

namespace zarn::i18n {
namespace {

// Returns views into text, which must outlive the result. A final newline adds no empty last
// element, because the loop stops once text is empty, while a blank line in the middle yields an
// empty view: 'a\n\nb\n' gives 'a', '', 'b'.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::size_t Indent(std::string_view line) {
  // Counts leading spaces only. A line of nothing but spaces, or an empty one, returns its full
  // length, which callers use to spot whitespace-only lines.
  const std::size_t first = line.find_first_not_of(' ');
  return first == std::string_view::npos ? line.size() : first;
}

bool IsSynopsis(std::string_view line) {
  // A synopsis sits two spaces in and starts with the program name, optionally after sudo.
  return line.starts_with("  zarn-agent ") || line.starts_with("  sudo zarn-agent ");
}

struct HelpLayout {
  // Also names the test instance and is what PrintTo shows.
  const char* language;
  const Catalog& (*catalog)();
  // Every line that starts in the first column, in order.
  std::vector<std::string> topLines;
  // Each synopsis with its continuation lines joined by a single space.
  std::vector<std::string> synopses;
  // Descriptions in command-list order; when empty, as for Chinese, they are not compared.
  std::vector<std::string> commandDescriptions;
};

// Lets gtest print a parameter by its language instead of a byte dump.
void PrintTo(const HelpLayout& layout, std::ostream* os) { *os << layout.language; }

// The names the Commands section must list, in this order.
const std::vector<std::string_view> kCommands = {
    "init",   "run", "status",        "list",    "logs",    "upgrade-now",
    "wallet", "pay", "serve-paywall", "erc8004", "version", "help",
};

// topLines[2] must be the Commands heading, which the column test looks up by that index, and the
// last two topLines are the closing pair. Each synopsis is written with its continuation lines
// already joined by one space.
std::vector<HelpLayout> Layouts() {
  return {
      {"English",
       &English,
       {"zarn-agent — headless ZARN bookkeeping agent",
        "Usage:", "Commands:", "Language:", "init:", "run:", "status:", "logs:", "upgrade-now:",
        "wallet:", "erc8004:", "Data directory: /var/lib/zarn-agent/<name>/",
        "One systemd instance per agent: zarn-agent@<name>.service."},
       {
           "zarn-agent [--lang en|zh] [--data-dir DIR] <command> [flags]",
           "zarn-agent init --name NAME --payout 0xADDR [--label TEXT] "
           "[--role light-node|server-node] [--ref TOKEN] [--src TOKEN] "
           "[--passphrase-file PATH]",
           "zarn-agent run --name NAME [--ledger URL] [--passphrase-file PATH]",
           "zarn-agent status --name NAME [--ledger URL]",
           "zarn-agent logs --name NAME",
           "sudo zarn-agent upgrade-now [--dry-run] [--passphrase-file PATH] "
           "[--config-dir DIR] [--binary PATH]",
           "zarn-agent wallet create --bot ID [--name NAME] [--email ADDR] "
           "[--passphrase-file PATH] [--ledger URL]",
           "zarn-agent wallet show --bot ID",
           "zarn-agent wallet limit --bot ID [--per-payment USDC] [--daily USDC] "
           "[--allow-domain HOST] [--allow-payto 0xADDR]",
           "zarn-agent wallet freeze --bot ID",
           "zarn-agent wallet unfreeze --bot ID",
           "zarn-agent wallet export --bot ID [--out FILE] "
           "[--export-passphrase-file PATH] [--raw --i-understand-raw-key]",
           "zarn-agent pay URL --bot ID [--max USDC] [--dry-run]",
           "zarn-agent serve-paywall --bot ID --price USDC [--path /answer] [--port 8410] "
           "[--user ACCOUNT] [--client-connections 64] [--client-payments 4]",
           "zarn-agent erc8004 register --name NAME [--rpc URL] [--passphrase-file PATH]",
       },
       {"Create an agent identity", "Register and send heartbeats in the foreground",
        "Show the agent address and ledger online state", "List agent identities on this machine",
        "Show how to read the service log",
        "Check the signed feed, swap the binary, and reconcile adapters",
        "Create a bot wallet, set limits, or export the keystore",
        "Pay an HTTP 402 with Base Sepolia USDC",
        "Receive a payment through the testnet facilitator",
        "Register this agent on the Dezav0 ERC-8004 identity registry", "Print the version",
        "Show this help"}},
      {"Chinese",
       &Chinese,
       {"zarn-agent — 無介面的 ZARN 記帳代理", "用法：", "命令：", "語言：", "init：", "run：",
        "status：", "logs：", "upgrade-now：", "wallet：", "erc8004：",
        "資料目錄：/var/lib/zarn-agent/<name>/",
        "每個代理一個 systemd 實例：zarn-agent@<name>.service。"},
       {
           "zarn-agent [--lang en|zh] [--data-dir 目錄] <命令> [旗標]",
           "zarn-agent init --name 名稱 --payout 0x地址 [--label 文字] "
           "[--role light-node|server-node] [--ref 代碼] [--src 代碼] "
           "[--passphrase-file 路徑]",
           "zarn-agent run --name 名稱 [--ledger 網址] [--passphrase-file 路徑]",
           "zarn-agent status --name 名稱 [--ledger 網址]",
           "zarn-agent logs --name 名稱",
           "sudo zarn-agent upgrade-now [--dry-run] [--passphrase-file 路徑] "
           "[--config-dir 目錄] [--binary 路徑]",
           "zarn-agent wallet create --bot 編號 [--name 名稱] [--email 信箱] "
           "[--passphrase-file 路徑] [--ledger 網址]",
           "zarn-agent wallet show --bot 編號",
           "zarn-agent wallet limit --bot 編號 [--per-payment USDC] [--daily USDC] "
           "[--allow-domain 主機] [--allow-payto 0x地址]",
           "zarn-agent wallet freeze --bot 編號",
           "zarn-agent wallet unfreeze --bot 編號",
           "zarn-agent wallet export --bot 編號 [--out 檔案] "
           "[--export-passphrase-file 路徑] [--raw --i-understand-raw-key]",
           "zarn-agent pay 網址 --bot 編號 [--max USDC] [--dry-run]",
           "zarn-agent serve-paywall --bot 編號 --price USDC [--path /answer] [--port 8410] "
           "[--user 帳號] [--client-connections 64] [--client-payments 4]",
           "zarn-agent erc8004 register --name 名稱 [--rpc 網址] [--passphrase-file 路徑]",
       },
       {}},
  };
}

class Help : public ::testing::TestWithParam<HelpLayout> {
 protected:
  std::string_view text() const { return catalogText(GetParam().catalog(), "help"); }
};

TEST_P(Help, EndsWithOneNewlineAndUsesSpacesOnly) {
  const std::string_view help = text();
  // At least two characters are needed before help[size - 2] is read; together the two checks
  // demand exactly one final newline.
  ASSERT_GE(help.size(), 2u);
  EXPECT_EQ(help.back(), '\n');
  EXPECT_NE(help[help.size() - 2], '\n');
  EXPECT_EQ(help.find('\t'), std::string_view::npos);
  EXPECT_EQ(help.find('\r'), std::string_view::npos);
  for (std::string_view line : Lines(help)) {
    // Lines() strips the newlines, so trailing spaces and spaces-only lines can be checked line by
    // line.
    EXPECT_FALSE(!line.empty() && line.back() == ' ') << "trailing space: '" << line << "'";
    EXPECT_FALSE(!line.empty() && Indent(line) == line.size()) << "blank line with spaces";
  }
}

TEST_P(Help, SectionsInOrderSeparatedByOneBlankLine) {
  const auto lines = Lines(text());
  const auto& want = GetParam().topLines;
  std::vector<std::string> top;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].empty()) {
      // A blank line may be neither the first nor the last line, and it may not be followed by
      // another blank.
      EXPECT_TRUE(i > 0 && i + 1 < lines.size()) << "blank line at the edge";
      if (i + 1 < lines.size()) {
        EXPECT_FALSE(lines[i + 1].empty()) << "two blank lines at " << i;
      }
      continue;
    }
    // Indented body lines are skipped; k is the index of this first-column line within want.
    if (Indent(lines[i]) != 0) continue;
    top.emplace_back(lines[i]);
    const std::size_t k = top.size() - 1;
    // Every section but the first starts after a blank line; the two closing lines go together.
    if (k > 0 && k + 1 < want.size()) {
      EXPECT_TRUE(lines[i - 1].empty()) << "no blank line before '" << lines[i] << "'";
    }
    // The last first-column line must directly follow the one before it, with no blank line
    // between them.
    if (k + 1 == want.size()) {
      EXPECT_EQ(std::string(lines[i - 1]), want[k - 1]);
    }
    // Headings are followed by their indented body.
    if (k > 0 && k + 2 < want.size()) {
      // Asserted before lines[i + 1] is read, so a heading on the last line stops the test instead
      // of reading out of range.
      ASSERT_LT(i + 1, lines.size());
      EXPECT_EQ(Indent(lines[i + 1]), 2u) << "after '" << lines[i] << "'";
    }
  }
  EXPECT_EQ(top, want);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[1].empty()) << "the title stands alone";
}

TEST_P(Help, CommandListPadsNamesToTenColumns) {
  const auto lines = Lines(text());
  // Each layout keeps the Commands heading at index 2 of topLines.
  const std::string& heading = GetParam().topLines[2];
  std::size_t i = 0;
  while (i < lines.size() && lines[i] != heading) ++i;
  ASSERT_LT(i, lines.size());
  ++i;
  std::vector<std::string_view> names;
  std::vector<std::string> descriptions;
  for (; i < lines.size() && !lines[i].empty(); ++i) {
    std::string_view line = lines[i];
    ASSERT_TRUE(line.starts_with("  ")) << line;
    line.remove_prefix(2);
    const std::string_view name = line.substr(0, line.find(' '));
    names.push_back(name);
    // Columns are counted after the two-space indent. Names up to 8 characters pad to column 10,
    // and longer names get two spaces. For example, 'init' gets 6 spaces, and 'upgrade-now' (11)
    // reaches column 13.
    const std::size_t column = name.size() > 8 ? name.size() + 2 : 10;
    ASSERT_GT(line.size(), column) << line;
    EXPECT_EQ(line.substr(name.size(), column - name.size()),
              std::string(column - name.size(), ' '))
        << line;
    // The description must start exactly at the column, so any extra padding fails.
    EXPECT_NE(line[column], ' ') << line;
    descriptions.emplace_back(line.substr(column));
  }
  EXPECT_EQ(names, kCommands);
  if (!GetParam().commandDescriptions.empty()) {
    EXPECT_EQ(descriptions, GetParam().commandDescriptions);
  }
}

TEST_P(Help, EverySynopsisWithContinuationLines) {
  const auto lines = Lines(text());
  std::vector<std::string> synopses;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t indent = Indent(lines[i]);
    // Indent 6 marks a continuation of a wrapped synopsis. It is appended after a single space,
    // matching how Layouts() writes the joined form.
    if (indent == 6) {
      // Continuation lines only ever follow a synopsis line.
      ASSERT_FALSE(synopses.empty()) << lines[i];
      EXPECT_TRUE(IsSynopsis(lines[i - 1]) || Indent(lines[i - 1]) == 6) << lines[i];
      synopses.back() += " " + std::string(lines[i].substr(6));
      continue;
    }
    // Every other line must be at column 0 or 2, or be empty, since an empty line's indent equals
    // its size.
    EXPECT_TRUE(indent == 0 || indent == 2 || indent == lines[i].size()) << lines[i];
    if (IsSynopsis(lines[i])) synopses.emplace_back(lines[i].substr(2));
  }
  EXPECT_EQ(synopses, GetParam().synopses);
}

TEST_P(Help, NamesTheConfiguredServices) {
  const std::string_view help = text();
  // The ledger URLs are rebuilt from settings, so the check follows any change of host or path.
  const std::string primary =
      "https://" + std::string(settings::kLedgerPrimaryHost) + std::string(settings::kLedgerPath);
  const std::string fallback =
      "https://" + std::string(settings::kLedgerFallbackHost) + std::string(settings::kLedgerPath);
  EXPECT_NE(help.find(primary), std::string_view::npos);
  EXPECT_NE(help.find(fallback), std::string_view::npos);
  EXPECT_NE(help.find(settings::kFacilitatorURL), std::string_view::npos);
  EXPECT_NE(help.find("/etc/zarn-agent/config.toml"), std::string_view::npos);
  EXPECT_NE(help.find("erc8004 = true"), std::string_view::npos);
  EXPECT_NE(help.find("eip155:5680"), std::string_view::npos);
  EXPECT_NE(help.find("x402"), std::string_view::npos);
  // Our payments are our own implementation of the protocol.
  EXPECT_EQ(help.find("SDK"), std::string_view::npos);
}

// Runs every TEST_P once per layout, with names such as
// BothLanguages/Help.SectionsInOrderSeparatedByOneBlankLine/English.
INSTANTIATE_TEST_SUITE_P(BothLanguages, Help, ::testing::ValuesIn(Layouts()),
                         [](const auto& tp) { return std::string(tp.param.language); });

TEST(HelpTexts, ChineseMirrorsEnglishLineForLine) {
  const auto en = Lines(catalogText(English(), "help"));
  const auto zh = Lines(catalogText(Chinese(), "help"));
  // Equal line counts plus matching blank lines and indentation let the Chinese text be checked
  // structurally, without layout rules of its own.
  ASSERT_EQ(en.size(), zh.size());
  for (std::size_t i = 0; i < en.size(); ++i) {
    EXPECT_EQ(en[i].empty(), zh[i].empty()) << "line " << i + 1;
    EXPECT_EQ(Indent(en[i]), Indent(zh[i])) << "line " << i + 1 << ": " << en[i] << " / " << zh[i];
  }
  EXPECT_NE(catalogText(English(), "help").find("Payments follow the open x402 protocol"),
            std::string_view::npos);
}

}  // namespace
}  // namespace zarn::i18n
