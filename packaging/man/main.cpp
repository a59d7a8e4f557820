// zarn-manpage LANG DATE OUT: writes zarn-agent(1) in English (en) or Traditional Chinese (zh)
// from the help text of that language's catalog, for the build. DATE (YYYY-MM-DD) is the
// release's, from the changelog, so that the same sources always give the same page.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "base/settings.hpp"
#include "i18n/catalog.hpp"
#include "manpage.hpp"

namespace {

using zarn::man::Entry;
using zarn::man::Words;

// English entries for the fixed list sections; the section names keep the Words defaults. Every
// term and text is a string literal, so the string_views in Entry stay valid after this returns.
Words English() {
  Words w;
  w.fileEntries = {
      {"/var/lib/zarn-agent/", "The data root: root's, mode 0755."},
      {"/var/lib/zarn-agent/<name>/",
       "An agent's key, meta.json and heartbeat, owned by the zarn-agent account."},
      {"/var/lib/zarn-agent/wallets/<name>/",
       "The agent's bot wallet: key, policy, spend log and export audit, readable by root only."},
      {"/var/lib/zarn-agent/backups/", "What upgrade-now saved before it replaced the executable."},
      {"/etc/zarn-agent/config.toml", "Settings of run and upgrade-now (erc8004 = true)."},
      {"/etc/zarn-agent/paywall-<name>.env",
       "Price, port and path of zarn-agent-paywall@<name>.service."},
      {"/usr/share/doc/zarn-agent/examples/zarn-agent-pay",
       "A sudoers rule through which bots pay from their wallets."},
  };
  w.environmentEntries = {
      {"ZARN_AGENT_DATA",
       "The data root when --data-dir is not given (default /var/lib/zarn-agent)."},
      {"ZARN_AGENT_LEDGER", "The ledger base of run and status, instead of the built-in one."},
      {"ZARN_AGENT_PASSPHRASE_FILE", "The passphrase file when --passphrase-file is not given."},
      {"LC_ALL, LANG", "A locale beginning with zh chooses Chinese when --lang is not given."},
  };
  // The generator follows the same codes itself: main returns 2 for a bad command line and 1 for a
  // failed render or write.
  w.exitEntries = {
      {"0", "Success, also for help and version."},
      {"1", "An operation failed."},
      {"2", "The command line was not understood."},
      {"3", "The spending policy refused the payment."},
  };
  // Comma-separated "name(section)" items; SeeAlso in manpage.cpp trims each item, bolds the name
  // and leaves the "(section)" part plain.
  w.seeAlsoText =
      "systemctl(1), journalctl(1), sudo(8), sudoers(5), systemd-sysusers(8), "
      "systemd-tmpfiles(8), apt-get(8)";
  return w;
}

// Starts from English() and replaces every section name and each entry list; seeAlsoText is the
// one field kept, since page names are the same in both languages.
Words Chinese() {
  Words w = English();
  w.manual = "使用者命令";
  w.name = "名稱";
  w.synopsis = "概要";
  w.commands = "命令";
  w.usage = "命令用法";
  w.files = "檔案";
  w.environment = "環境變數";
  w.exitStatus = "結束狀態";
  w.seeAlso = "參見";
  // Chinese has no spaces at which lines could be broken: the help's lines stay as they are.
  w.fill = false;
  // Section headings taken from the help are used as written; Upper changes only ASCII a-z, so it
  // could not change them anyway.
  w.upperHeadings = false;
  w.fileEntries = {
      {"/var/lib/zarn-agent/", "資料根目錄：屬於 root，權限 0755。"},
      {"/var/lib/zarn-agent/<name>/", "代理的金鑰、meta.json 與心跳，屬於 zarn-agent 帳號。"},
      {"/var/lib/zarn-agent/wallets/<name>/",
       "代理的機器人錢包：金鑰、政策、支出紀錄與匯出稽核，僅 root 可讀。"},
      {"/var/lib/zarn-agent/backups/", "upgrade-now 替換執行檔前所做的備份。"},
      {"/etc/zarn-agent/config.toml", "run 與 upgrade-now 的設定（erc8004 = true）。"},
      {"/etc/zarn-agent/paywall-<name>.env",
       "zarn-agent-paywall@<name>.service 的價格、連接埠與路徑。"},
      {"/usr/share/doc/zarn-agent/examples/zarn-agent-pay", "讓機器人從錢包付款的 sudoers 規則。"},
  };
  w.environmentEntries = {
      {"ZARN_AGENT_DATA", "未指定 --data-dir 時的資料根目錄（預設 /var/lib/zarn-agent）。"},
      {"ZARN_AGENT_LEDGER", "run 與 status 使用的帳本基底網址，取代內建值。"},
      {"ZARN_AGENT_PASSPHRASE_FILE", "未指定 --passphrase-file 時的密語檔。"},
      {"LC_ALL, LANG", "未指定 --lang 時，以 zh 開頭的語系改用中文。"},
  };
  w.exitEntries = {
      {"0", "成功，help 與 version 亦同。"},
      {"1", "操作失敗。"},
      {"2", "無法理解命令列。"},
      {"3", "支出政策拒絕了付款。"},
  };
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  // Exit 2 for a command line not understood, as the page's own exit-status list says.
  if (argc != 4) {
    std::cerr << "usage: zarn-manpage en|zh DATE OUT\n";
    return 2;
  }
  const std::string lang = argv[1];
  if (lang != "en" && lang != "zh") {
    std::cerr << "zarn-manpage: language must be en or zh\n";
    return 2;
  }
  const std::string out = argv[3];
  // Any language other than zh has already been refused above, so the other branch is always en.
  const Words words = lang == "zh" ? Chinese() : English();
  // The help text of the chosen language's catalog; its layout decides the page's sections, and
  // Render refuses it when the layout is wrong.
  const std::string_view help = zarn::i18n::catalogText(zarn::i18n::ForLanguage(lang), "help");
  std::string why;
  // argv[2] is the DATE, passed through only Escape into the .TH line; the version comes from the
  // built settings.
  const auto page = zarn::man::Render(help, words, zarn::settings::kVersion, argv[2], &why);
  // Render has put its reason in why; nothing has been written at this point.
  if (!page) {
    std::cerr << "zarn-manpage: " << why << '\n';
    return 1;
  }
  // Written beside the target and renamed: a failed run leaves no page behind.
  const std::string tmp = out + ".tmp";
  {
    // trunc so that a .tmp left by an earlier run is overwritten rather than appended to.
    std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
    file << *page;
    // The stream's state is tested after the flush: a failed open (failbit already set) and a
    // failed write both end here.
    if (!file.flush()) {
      std::cerr << "zarn-manpage: cannot write " << tmp << '\n';
      return 1;
    }
  }
  // The page takes its final name only after it has been written in full.
  if (std::rename(tmp.c_str(), out.c_str()) != 0) {
    std::cerr << "zarn-manpage: cannot rename " << tmp << " to " << out << '\n';
    return 1;
  }
  return 0;
}
