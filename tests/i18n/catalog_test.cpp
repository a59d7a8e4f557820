/*
 * Pins down the message catalogs. Keys() gives a fixed ordered key list, and the English and
 * Chinese catalogs must hold exactly those keys at the same positions. Both languages must use the
 * same %s/%d sequence per key, checked with the local Placeholders extractor. Expected texts that
 * embed configured URLs are composed with Cat from settings constants, so they follow those
 * values. Further tests cover full-width punctuation in Chinese, catalogText's fallback to English
 * and then to the key, and ForLanguage choosing Chinese only for the exact code zh.
 */
#include "i18n/catalog.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <string_view>

#include "base/settings.hpp"

namespace zarn::i18n {
namespace {

// The "%s"/"%d" sequence of a template; "%%" is a literal percent sign.
std::string Placeholders(std::string_view text) {
  std::string seq;
  // The i + 1 bound means a '%' in the last position has no successor and is ignored, so 'no args
  // %' gives an empty sequence.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '%') continue;
    const char next = text[i + 1];
    if (next == 's' || next == 'd') seq += next;
    // The character after any '%' is consumed, so '%%' records nothing and its second '%' cannot
    // start a match; '100%% of %s' gives 's', and other conversions such as %x are skipped.
    ++i;
  }
  return seq;
}

// Builds an owned string from up to three pieces; c defaults to empty, so two-piece joins need no
// third argument.
std::string Cat(std::string_view a, std::string_view b, std::string_view c = {}) {
  return std::string(a) + std::string(b) + std::string(c);
}

TEST(CatalogKeys, FixedOrderedListOfDistinctKeys) {
  // Catalogs are compared with this list by position (see the next test), so adding a key means
  // changing this array, its size of 75 and both catalogs at the same index.
  constexpr std::array<std::string_view, 75> want = {
      "help",
      "ready",
      "address",
      "payout",
      "role",
      "data",
      "next",
      "nextEnable",
      "nextStatus",
      "exists",
      "notInit",
      "running",
      "noAgents",
      "listHead",
      "logsHint",
      "logsOut",
      "online",
      "ledger",
      "code",
      "unreachable",
      "notReg",
      "version",
      "roleLight",
      "roleServer",
      "langName",
      "usage",
      "badPayout",
      "needName",
      "passFile",
      "about",
      "needBot",
      "needURL",
      "needPrice",
      "needLimit",
      "needExportPass",
      "walletEmail",
      "walletBotLine",
      "walletPer",
      "walletDaily",
      "walletSpent",
      "walletPayees",
      "walletDomains",
      "walletAnyPayee",
      "walletAnyDomain",
      "walletKillOn",
      "walletKillOff",
      "walletKeys",
      "limitBlocked",
      "payDry",
      "paywallReady",
      "exportWrote",
      "connectBots",
      "connectX",
      "walletReady",
      "walletNetwork",
      "walletLedger",
      "walletBot",
      "walletTx",
      "walletKilled",
      "walletUnkilled",
      "erc8004ID",
      "erc8004URI",
      "erc8004Tx",
      "erc8004Ready",
      "erc8004Already",
      "needRoot",
      "upgradeBusy",
      "upgradeUnreachable",
      "upgradeCurrent",
      "upgradeWould",
      "upgradeArch",
      "upgradeOk",
      "upgradeNone",
      "upgradeRolled",
      "upgradeReconcile",
  };
  const auto keys = Keys();
  ASSERT_EQ(keys.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(keys[i], want[i]) << "index " << i;
  // The set is smaller than the list exactly when some key repeats.
  EXPECT_EQ(std::set<std::string_view>(keys.begin(), keys.end()).size(), keys.size());
}

TEST(Catalogs, HoldEveryKeyInOrderAndNothingElse) {
  const auto keys = Keys();
  for (const Catalog* catalog : {&English(), &Chinese()}) {
    // A missing or extra message fails on size before the per-index key and non-empty text checks
    // run.
    ASSERT_EQ(catalog->size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ((*catalog)[i].key, keys[i]) << "index " << i;
      EXPECT_FALSE((*catalog)[i].text.empty()) << keys[i];
    }
  }
}

TEST(Catalogs, SamePlaceholdersInSameOrder) {
  // The extractor itself, on the cases that matter.
  EXPECT_EQ(Placeholders("%s at %d, 100%% of %s"), "sds");
  EXPECT_EQ(Placeholders("no args %"), "");

  for (std::string_view key : Keys()) {
    const std::string_view en = catalogText(English(), key);
    const std::string_view zh = catalogText(Chinese(), key);
    // Equal sequences let one argument list format either language.
    EXPECT_EQ(Placeholders(en), Placeholders(zh)) << key << "\n" << en << "\n" << zh;
  }
  // A few keys whose argument lists the commands rely on.
  EXPECT_EQ(Placeholders(catalogText(English(), "paywallReady")), "sssd");
  EXPECT_EQ(Placeholders(catalogText(English(), "payDry")), "ss");
  EXPECT_EQ(Placeholders(catalogText(English(), "upgradeWould")), "ss");
  EXPECT_EQ(Placeholders(catalogText(English(), "help")), "");
}

TEST(Catalogs, ChineseTextsGivenVerbatim) {
  const std::string facilitator(settings::kFacilitatorURL);
  // The explorer link keeps its own %s, which counts toward the placeholder sequence of walletTx.
  const std::string txLink = Cat(settings::kBaseSepoliaExplorer, "/tx/%s");
  const std::pair<std::string_view, std::string> cases[] = {
      {"ready", "代理 %s 已就緒。"},
      {"address", "地址：%s"},
      {"payout", "收款地址：%s"},
      {"next", "下一步："},
      {"nextEnable", "  sudo systemctl enable --now zarn-agent@%s.service"},
      {"nextStatus", "  zarn-agent status --name %s"},
      {"version", "zarn-agent %s"},
      {"exists", "代理 %s 已經存在。原有金鑰保持不變。"},
      {"usage", "執行 zarn-agent help 查看用法。"},
      {"needName", "必須提供名稱：--name <名稱>"},
      {"langName", "華語"},
      {"roleLight", "記帳節點"},
      {"roleServer", "伺服器節點"},
      {"walletKeys", "金鑰只存在你的機器上，ZARN 不保管。"},
      {"paywallReady",
       "%s 的收款牆，價格 %s USDC，路徑 %s，連接埠 %d。facilitator：" + facilitator},
      {"walletTx", "交易：" + txLink},
      {"upgradeOk", "已更新 %s -> %s。"},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(catalogText(Chinese(), key), want) << key;
}

TEST(Catalogs, EnglishTextsBuiltFromSettings) {
  EXPECT_EQ(
      catalogText(English(), "paywallReady"),
      Cat("Paywall for %s at %s USDC on %s port %d. Facilitator: ", settings::kFacilitatorURL));
  EXPECT_EQ(catalogText(English(), "walletTx"),
            Cat("Transaction: ", settings::kBaseSepoliaExplorer, "/tx/%s"));
  EXPECT_EQ(catalogText(English(), "usage"), "Run zarn-agent help for usage.");
  EXPECT_EQ(catalogText(English(), "version"), "zarn-agent %s");
  EXPECT_EQ(catalogText(English(), "langName"), "English");
}

TEST(Catalogs, AboutCreditsTheProtocolWithoutClaimingTheSDK) {
  const std::string_view en = catalogText(English(), "about");
  const std::string_view zh = catalogText(Chinese(), "about");
  for (std::string_view text : {en, zh}) {
    EXPECT_NE(text.find("https://github.com/x402-foundation/x402"), std::string_view::npos);
    EXPECT_NE(text.find("Apache-2.0"), std::string_view::npos);
    EXPECT_NE(text.find("Copyright 2024 Coinbase"), std::string_view::npos);
    EXPECT_NE(text.find("Copyright 2026 x402 Foundation"), std::string_view::npos);
    EXPECT_EQ(text.find("SDK"), std::string_view::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string_view::npos);
  }
  EXPECT_EQ(en.substr(en.size() - 2), ").");
  EXPECT_NE(zh.find("（"), std::string_view::npos);
  EXPECT_EQ(zh.substr(zh.size() - std::string_view("）。").size()), "）。");
  EXPECT_EQ(zh.find('('), std::string_view::npos);
}

TEST(Catalogs, ChineseUsesFullWidthPunctuation) {
  for (std::string_view key : Keys()) {
    if (key == "help") continue;  // the help layout has its own tests
    const std::string_view en = catalogText(English(), key);
    const std::string_view zh = catalogText(Chinese(), key);
    if (en == zh) continue;  // command lines and the version stay as they are
    // Separators are searched together with their trailing space, so a colon inside a URL or token
    // passes, while ASCII parentheses are banned outright.
    for (std::string_view ascii : {": ", ", ", "; ", ". ", "(", ")"}) {
      EXPECT_EQ(zh.find(ascii), std::string_view::npos) << key << ": " << zh;
    }
    // A sentence keeps its full stop; "0x..." is an example, not a sentence end.
    if (en.back() == '.' && !en.ends_with("...")) {
      EXPECT_TRUE(zh.ends_with("。")) << key << ": " << zh;
    }
    // An English text ending in ':' must end in the full-width colon in Chinese.
    if (en.ends_with(":")) {
      EXPECT_TRUE(zh.ends_with("：")) << key << ": " << zh;
    }
  }
}

TEST(CatalogText, FallsBackToEnglishThenToTheKey) {
  EXPECT_EQ(catalogText(Chinese(), "usage"), "執行 zarn-agent help 查看用法。");
  EXPECT_EQ(catalogText(English(), "noAgents"), "No agents.");
  // When neither the catalog nor English has the key, the key itself comes back, the empty key
  // included.
  EXPECT_EQ(catalogText(Chinese(), "noSuchKey"), "noSuchKey");
  EXPECT_EQ(catalogText(English(), "noSuchKey"), "noSuchKey");
  EXPECT_EQ(catalogText(Chinese(), ""), "");
  // Keys are matched exactly.
  EXPECT_EQ(catalogText(English(), "Usage"), "Usage");

  // A catalog lacking a key borrows the English text.
  const Message partialMessages[] = {{"usage", "partial usage"}};
  // A Catalog can wrap a plain Message array. Lookups fall back to English key by key, and an
  // empty Catalog falls back for every key.
  const Catalog partial{partialMessages};
  EXPECT_EQ(catalogText(partial, "usage"), "partial usage");
  EXPECT_EQ(catalogText(partial, "ready"), "Agent %s is ready.");
  EXPECT_EQ(catalogText(partial, "missing"), "missing");
  EXPECT_EQ(catalogText(Catalog{}, "ready"), "Agent %s is ready.");
}

TEST(ForLanguage, OnlyZhSelectsChinese) {
  // data() compares storage, so this checks which catalog is returned, not equal content. Only
  // exactly 'zh' selects Chinese, with no trimming, no case folding and no region.
  EXPECT_EQ(ForLanguage("zh").data(), Chinese().data());
  for (std::string_view code : {"en", "", "zh-tw", "ZH", " zh", "fr"}) {
    EXPECT_EQ(ForLanguage(code).data(), English().data()) << code;
  }
  // Without distinct storage, the identity checks above would pass for either catalog.
  EXPECT_NE(English().data(), Chinese().data());
}

}  // namespace
}  // namespace zarn::i18n
