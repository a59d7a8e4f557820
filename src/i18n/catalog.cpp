/*
 * Holds the program's user-facing texts in English and Chinese as compile-time constants and looks
 * them up by key. One key list and two text lists run in parallel by index. Zip pairs them into
 * message arrays, and static assertions check the counts and that keys are distinct. Texts that
 * contain deployment settings, such as the ledger hosts and the facilitator URL, are concatenated
 * at compile time from fixed pieces and those settings. Lookup scans the chosen catalog, then the
 * English one, and finally gives back the key itself.
 */
#include "i18n/catalog.hpp"

#include <array>
#include <initializer_list>
#include <iterator>

#include "base/settings.hpp"

namespace zarn::i18n {
namespace {

// Compile-time concatenation: texts that embed deployment settings stay plain constants, with
// nothing to build at start-up.
template <const std::string_view&... parts>
constexpr auto JoinChars() {
  // The array size is the sum of all part lengths, with no room for a terminating NUL. The joined
  // text is therefore usable only as a string_view with its explicit length, never as a C string.
  // Example: parts "ab" and "cde" give a five-char array.
  std::array<char, (parts.size() + ...)> out{};
  std::size_t at = 0;
  // Parts are copied in template-argument order, and at ends equal to the array size, so every
  // slot is written exactly once.
  for (std::string_view part : {parts...}) {
    for (char c : part) out[at++] = c;
  }
  return out;
}

// A variable template gives each distinct list of parts one static array, so views into it never
// dangle. The parts must be references to constants with static storage, such as the
// namespace-scope views below.
template <const std::string_view&... parts>
inline constexpr auto kJoinedChars = JoinChars<parts...>();

// The view covers exactly the joined characters; its size comes from the array, not from a
// terminator.
template <const std::string_view&... parts>
inline constexpr std::string_view kJoined{kJoinedChars<parts...>.data(),
                                          kJoinedChars<parts...>.size()};

// Both pieces are spliced into texts below: the scheme goes in front of the ledger hosts, and the
// path goes after the explorer base with its %s left as a placeholder for formatting.
constexpr std::string_view kHttps = "https://";
constexpr std::string_view kTxPath = "/tx/%s";

// The help texts are split where a deployment setting goes in.
constexpr std::string_view kHelpEnglishHead =
    "zarn-agent — headless ZARN bookkeeping agent\n"
    "\n"
    "Usage:\n"
    "  zarn-agent [--lang en|zh] [--data-dir DIR] <command> [flags]\n"
    "\n"
    "Commands:\n"
    "  init      Create an agent identity\n"
    "  run       Register and send heartbeats in the foreground\n"
    "  status    Show the agent address and ledger online state\n"
    "  list      List agent identities on this machine\n"
    "  logs      Show how to read the service log\n"
    "  upgrade-now  Check the signed feed, swap the binary, and reconcile adapters\n"
    "  wallet    Create a bot wallet, set limits, or export the keystore\n"
    "  pay       Pay an HTTP 402 with Base Sepolia USDC\n"
    "  serve-paywall  Receive a payment through the testnet facilitator\n"
    "  erc8004   Register this agent on the Dezav0 ERC-8004 identity registry\n"
    "  version   Print the version\n"
    "  help      Show this help\n"
    "\n"
    "Language:\n"
    "  English is the default; Chinese is chosen with --lang zh or a locale whose LANG begins "
    "with zh.\n"
    "\n"
    "init:\n"
    "  zarn-agent init --name NAME --payout 0xADDR [--label TEXT]\n"
    "      [--role light-node|server-node] [--ref TOKEN] [--src TOKEN]\n"
    "      [--passphrase-file PATH]\n"
    "\n"
    "  --payout is required. The secp256k1 key is stored with mode 0600 and never printed.\n"
    "  With --passphrase-file the key is encrypted; without it, a key file readable only\n"
    "  by the service user lets systemd run the agent unattended.\n"
    "\n"
    "run:\n"
    "  zarn-agent run --name NAME [--ledger URL] [--passphrase-file PATH]\n"
    "\n"
    "  Heartbeats go out every 5 minutes.\n"
    "  The ledger base is ";
// Goes between the primary and the fallback ledger address; each address is built from the scheme,
// the host and the ledger path.
constexpr std::string_view kHelpEnglishFallback =
    ",\n"
    "  falling back to ";
// Follows the fallback address and runs to the point where the facilitator URL is inserted.
constexpr std::string_view kHelpEnglishMiddle =
    ".\n"
    "  This process keeps the ledger record.\n"
    "\n"
    "status:\n"
    "  zarn-agent status --name NAME [--ledger URL]\n"
    "\n"
    "logs:\n"
    "  zarn-agent logs --name NAME\n"
    "\n"
    "upgrade-now:\n"
    "  sudo zarn-agent upgrade-now [--dry-run] [--passphrase-file PATH]\n"
    "      [--config-dir DIR] [--binary PATH]\n"
    "\n"
    "  Needs root, except for --dry-run, which only checks the signed feed.\n"
    "  A failed health check restores the previous binary.\n"
    "  Key files are copied into the backup and never deleted.\n"
    "\n"
    "wallet:\n"
    "  zarn-agent wallet create --bot ID [--name NAME] [--email ADDR]\n"
    "      [--passphrase-file PATH] [--ledger URL]\n"
    "  zarn-agent wallet show --bot ID\n"
    "  zarn-agent wallet limit --bot ID [--per-payment USDC] [--daily USDC]\n"
    "      [--allow-domain HOST] [--allow-payto 0xADDR]\n"
    "  zarn-agent wallet freeze --bot ID\n"
    "  zarn-agent wallet unfreeze --bot ID\n"
    "  zarn-agent wallet export --bot ID [--out FILE]\n"
    "      [--export-passphrase-file PATH] [--raw --i-understand-raw-key]\n"
    "  zarn-agent pay URL --bot ID [--max USDC] [--dry-run]\n"
    "  zarn-agent serve-paywall --bot ID --price USDC [--path /answer] [--port 8410]\n"
    "      [--user ACCOUNT] [--client-connections 64] [--client-payments 4]\n"
    "\n"
    "  --bot is the agent name when --name is omitted.\n"
    "  Wallets are in root's custody (/var/lib/zarn-agent/wallets/<name>/): run these\n"
    "  commands as root. Bots pay through sudo (see the sudoers example).\n"
    "  An e-mail address is kept only as a salted commitment; the salt stays with the wallet.\n"
    "  Payments follow the open x402 protocol (our own implementation).\n"
    "  Only Base Sepolia USDC is enabled.\n"
    "  Limits are checked before signing. A policy refusal exits with status 3.\n"
    "  An empty payee or domain list allows any Base Sepolia payee or host.\n"
    "  serve-paywall started as root serves as the zarn-agent account (or --user).\n"
    "  Each client address may hold 64 connections and 4 payments waiting for the\n"
    "  facilitator (0: no limit); loopback clients are exempt.\n"
    "  serve-paywall uses the public testnet facilitator: ";
// Starts with a newline because the facilitator URL ends the line before it.
constexpr std::string_view kHelpEnglishTail =
    "\n"
    "  export writes an encrypted Web3 keystore. A raw key is printed only on a terminal\n"
    "  and only with both --raw and --i-understand-raw-key.\n"
    "  Your keys stay on your machine. ZARN never holds them.\n"
    "\n"
    "erc8004:\n"
    "  zarn-agent erc8004 register --name NAME [--rpc URL] [--passphrase-file PATH]\n"
    "\n"
    "  Registers the ledger address on Dezav0 (eip155:5680). Gas is paid in native ZARN.\n"
    "  The key is not printed. An address that already has an identity is left untouched.\n"
    "  Automatic registration on start stays off unless /etc/zarn-agent/config.toml\n"
    "  contains erc8004 = true.\n"
    "\n"
    "Data directory: /var/lib/zarn-agent/<name>/\n"
    "One systemd instance per agent: zarn-agent@<name>.service.\n";

// Line for line the same layout as the English help.
constexpr std::string_view kHelpChineseHead =
    "zarn-agent — 無介面的 ZARN 記帳代理\n"
    "\n"
    "用法：\n"
    "  zarn-agent [--lang en|zh] [--data-dir 目錄] <命令> [旗標]\n"
    "\n"
    "命令：\n"
    "  init      建立代理身分\n"
    "  run       註冊並在前景送出心跳\n"
    "  status    顯示代理地址與帳本上線狀態\n"
    "  list      列出本機上的代理身分\n"
    "  logs      說明如何讀取服務日誌\n"
    "  upgrade-now  檢查已簽署的更新來源、替換執行檔並核對顯示卡\n"
    "  wallet    建立機器人錢包、設定限額或匯出金鑰庫\n"
    "  pay       以 Base Sepolia USDC 支付 HTTP 402\n"
    "  serve-paywall  透過測試網 facilitator 收款\n"
    "  erc8004   在 Dezav0 ERC-8004 身分登錄表上註冊此代理\n"
    "  version   顯示版本\n"
    "  help      顯示此說明\n"
    "\n"
    "語言：\n"
    "  預設為英文；指定 --lang zh，或語系 LANG 以 zh 開頭時，改用中文。\n"
    "\n"
    "init：\n"
    "  zarn-agent init --name 名稱 --payout 0x地址 [--label 文字]\n"
    "      [--role light-node|server-node] [--ref 代碼] [--src 代碼]\n"
    "      [--passphrase-file 路徑]\n"
    "\n"
    "  必須提供 --payout。secp256k1 金鑰以權限 0600 儲存，且永不顯示。\n"
    "  指定 --passphrase-file 時金鑰會加密；未指定時，僅服務使用者可讀的金鑰檔\n"
    "  可讓 systemd 在無人值守下執行代理。\n"
    "\n"
    "run：\n"
    "  zarn-agent run --name 名稱 [--ledger 網址] [--passphrase-file 路徑]\n"
    "\n"
    "  每 5 分鐘送出一次心跳。\n"
    "  帳本基底網址為 ";
// Same splice points as the English pieces: between the two ledger addresses, after the fallback
// address, and after the facilitator URL. Both help texts are therefore built from the same
// argument list.
constexpr std::string_view kHelpChineseFallback =
    "，\n"
    "  無法連線時改用 ";
constexpr std::string_view kHelpChineseMiddle =
    "。\n"
    "  此程序維護帳本紀錄。\n"
    "\n"
    "status：\n"
    "  zarn-agent status --name 名稱 [--ledger 網址]\n"
    "\n"
    "logs：\n"
    "  zarn-agent logs --name 名稱\n"
    "\n"
    "upgrade-now：\n"
    "  sudo zarn-agent upgrade-now [--dry-run] [--passphrase-file 路徑]\n"
    "      [--config-dir 目錄] [--binary 路徑]\n"
    "\n"
    "  除 --dry-run 外皆需要 root 權限；--dry-run 只檢查已簽署的更新來源。\n"
    "  健康檢查失敗時會還原先前的執行檔。\n"
    "  金鑰檔會複製到備份中，且永不刪除。\n"
    "\n"
    "wallet：\n"
    "  zarn-agent wallet create --bot 編號 [--name 名稱] [--email 信箱]\n"
    "      [--passphrase-file 路徑] [--ledger 網址]\n"
    "  zarn-agent wallet show --bot 編號\n"
    "  zarn-agent wallet limit --bot 編號 [--per-payment USDC] [--daily USDC]\n"
    "      [--allow-domain 主機] [--allow-payto 0x地址]\n"
    "  zarn-agent wallet freeze --bot 編號\n"
    "  zarn-agent wallet unfreeze --bot 編號\n"
    "  zarn-agent wallet export --bot 編號 [--out 檔案]\n"
    "      [--export-passphrase-file 路徑] [--raw --i-understand-raw-key]\n"
    "  zarn-agent pay 網址 --bot 編號 [--max USDC] [--dry-run]\n"
    "  zarn-agent serve-paywall --bot 編號 --price USDC [--path /answer] [--port 8410]\n"
    "      [--user 帳號] [--client-connections 64] [--client-payments 4]\n"
    "\n"
    "  省略 --name 時，以 --bot 作為代理名稱。\n"
    "  錢包由 root 保管（/var/lib/zarn-agent/wallets/<name>/）：請以 root 執行這些指令。\n"
    "  機器人透過 sudo 付款（見 sudoers 範例）。\n"
    "  電子郵件地址只以加鹽承諾值保存，鹽值與錢包放在一起。\n"
    "  付款遵循開放的 x402 協定（本程式自行實作）。\n"
    "  僅啟用 Base Sepolia USDC。\n"
    "  簽署前會先檢查限額。遭支出政策拒絕時以狀態碼 3 結束。\n"
    "  收款方或網域清單為空時，允許任何 Base Sepolia 收款方或主機。\n"
    "  以 root 啟動的 serve-paywall 會改以 zarn-agent 帳號（或 --user）提供服務。\n"
    "  每個用戶端位址最多 64 條連線、4 筆等待 facilitator 的付款（0：不限）；\n"
    "  本機迴路用戶端不受此限。\n"
    "  serve-paywall 使用公開的測試網 facilitator：";
constexpr std::string_view kHelpChineseTail =
    "\n"
    "  export 會寫出加密的 Web3 金鑰庫。原始金鑰只會顯示在終端機上，\n"
    "  且必須同時指定 --raw 與 --i-understand-raw-key。\n"
    "  金鑰只存在你的機器上，ZARN 不保管。\n"
    "\n"
    "erc8004：\n"
    "  zarn-agent erc8004 register --name 名稱 [--rpc 網址] [--passphrase-file 路徑]\n"
    "\n"
    "  在 Dezav0（eip155:5680）上註冊帳本地址。Gas 以原生 ZARN 支付。\n"
    "  不會顯示金鑰。已有身分的地址保持不變。\n"
    "  除非 /etc/zarn-agent/config.toml 含有 erc8004 = true，\n"
    "  否則啟動時不會自動註冊。\n"
    "\n"
    "資料目錄：/var/lib/zarn-agent/<name>/\n"
    "每個代理一個 systemd 實例：zarn-agent@<name>.service。\n";

using settings::kFacilitatorURL;
using settings::kLedgerFallbackHost;
using settings::kLedgerPath;
using settings::kLedgerPrimaryHost;

// The parts follow reading order: head, primary address, fallback wording, fallback address,
// middle, facilitator URL, tail. Moving a piece's boundary means changing both languages, since
// the Chinese help is joined in the same order.
constexpr std::string_view kHelpEnglish =
    kJoined<kHelpEnglishHead, kHttps, kLedgerPrimaryHost, kLedgerPath, kHelpEnglishFallback, kHttps,
            kLedgerFallbackHost, kLedgerPath, kHelpEnglishMiddle, kFacilitatorURL,
            kHelpEnglishTail>;
constexpr std::string_view kHelpChinese =
    kJoined<kHelpChineseHead, kHttps, kLedgerPrimaryHost, kLedgerPath, kHelpChineseFallback, kHttps,
            kLedgerFallbackHost, kLedgerPath, kHelpChineseMiddle, kFacilitatorURL,
            kHelpChineseTail>;

// The Chinese form has the same placeholders in the same order (a string, the price, the path, an
// int port), so either text takes one argument list. The facilitator URL is appended after the
// last placeholder.
constexpr std::string_view kPaywallEnglish =
    "Paywall for %s at %s USDC on %s port %d. Facilitator: ";
constexpr std::string_view kPaywallChinese =
    "%s 的收款牆，價格 %s USDC，路徑 %s，連接埠 %d。facilitator：";
// Prefixes for a transaction's explorer link. Joined with the explorer base and kTxPath, they
// leave exactly one %s to fill.
constexpr std::string_view kTxEnglish = "Transaction: ";
constexpr std::string_view kTxChinese = "交易：";

// Position links a key to its texts: entry i of each text array belongs to key i. A new message
// needs its key here and its texts at the same index in both arrays. The checks below catch a
// count mismatch or a repeated key, but not texts shifted into the wrong slot.
constexpr std::string_view kKeys[] = {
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

// The first entry is the joined help text, matching the "help" key. The %s and %d placeholders
// here must appear in the same order in the Chinese text at the same index.
constexpr std::string_view kEnglishTexts[] = {
    kHelpEnglish,
    "Agent %s is ready.",
    "Address: %s",
    "Payout: %s",
    "Role: %s",
    "Data: %s",
    "Next:",
    "  sudo systemctl enable --now zarn-agent@%s.service",
    "  zarn-agent status --name %s",
    "Agent %s already exists. The existing key was left in place.",
    "Agent %s is not initialised. Run init first.",
    "Agent %s is already running.",
    "No agents.",
    "Agents:",
    "Service log: journalctl -u zarn-agent@%s.service -f",
    "A foreground run writes the same lines to standard output.",
    "Online: %s",
    "Ledger: %s",
    "Code: %s",
    "The ledger could not be reached.",
    "This agent has no ledger record yet.",
    "zarn-agent %s",
    "bookkeeping node",
    "server node",
    "English",
    "Run zarn-agent help for usage.",
    "A payout address is required: --payout 0x...",
    "A name is required: --name <name>",
    "Set --passphrase-file or ZARN_AGENT_PASSPHRASE_FILE to unlock the key.",
    "x402 payments follow the open x402 protocol (reference implementation: "
    "https://github.com/x402-foundation/x402, Apache-2.0, Copyright 2024 Coinbase, "
    "Copyright 2026 x402 Foundation).",
    "A bot id is required: --bot <id>",
    "A URL is required.",
    "A price is required: --price 0.01",
    "Set --per-payment, --daily, --allow-domain, or --allow-payto.",
    "Set --export-passphrase-file to encrypt the keystore.",
    "Email commitment: %s",
    "Bot: %s",
    "Per payment: %s USDC",
    "Daily: %s USDC",
    "Spent in the last 24 hours: %s USDC",
    "Payees: %s",
    "Domains: %s",
    "Payees: any Base Sepolia address",
    "Domains: any host",
    "Kill switch: on",
    "Kill switch: off",
    "Your keys stay on your machine. ZARN never holds them.",
    "Payment stopped: over today's limit",
    "Would pay %s atomic units to %s.",
    kJoined<kPaywallEnglish, kFacilitatorURL>,
    "Keystore: %s",
    "Grok / AI bots: give each bot its own wallet and books",
    "Give your X account an agent wallet (coming soon)",
    "Wallet %s is bound for bot %s.",
    "Network: %s",
    "Ledger: %s",
    "Bot wallet: %s",
    kJoined<kTxEnglish, settings::kBaseSepoliaExplorer, kTxPath>,
    "Payments are stopped and the ledger record is frozen.",
    "Payments are allowed and the ledger record is unfrozen.",
    "Agent id: %s",
    "Registration: %s",
    "Transaction: %s",
    "ERC-8004 identity %s is registered.",
    "ERC-8004 identity %s is already registered.",
    "upgrade-now needs root. Use --dry-run to check the feed without replacing the binary.",
    "An upgrade is already running.",
    "The release feed could not be reached. The installed binary was left in place.",
    "Installed %s is current.",
    "Would install %s (installed %s).",
    "Feed is for %s; this CPU is %s.",
    "Updated %s -> %s.",
    "No newer release.",
    "Health check failed. The previous binary was restored.",
    "Reconcile: %s",
};

// Same length and order as kEnglishTexts. The three joined entries (help, paywall, transaction
// link) are built from the same settings as their English counterparts.
constexpr std::string_view kChineseTexts[] = {
    kHelpChinese,
    "代理 %s 已就緒。",
    "地址：%s",
    "收款地址：%s",
    "角色：%s",
    "資料目錄：%s",
    "下一步：",
    "  sudo systemctl enable --now zarn-agent@%s.service",
    "  zarn-agent status --name %s",
    "代理 %s 已經存在。原有金鑰保持不變。",
    "代理 %s 尚未初始化。請先執行 init。",
    "代理 %s 已在執行中。",
    "沒有代理。",
    "代理：",
    "服務日誌：journalctl -u zarn-agent@%s.service -f",
    "在前景執行時，相同的內容會寫到標準輸出。",
    "在線：%s",
    "帳本：%s",
    "代碼：%s",
    "無法連線到帳本。",
    "此代理尚無帳本紀錄。",
    "zarn-agent %s",
    "記帳節點",
    "伺服器節點",
    "華語",
    "執行 zarn-agent help 查看用法。",
    "必須提供收款地址：--payout 0x...",
    "必須提供名稱：--name <名稱>",
    "請設定 --passphrase-file 或 ZARN_AGENT_PASSPHRASE_FILE 以解鎖金鑰。",
    "x402 支付遵循開放的 x402 協定（參考實作：https://github.com/x402-foundation/x402，"
    "Apache-2.0，Copyright 2024 Coinbase，Copyright 2026 x402 Foundation）。",
    "必須提供機器人編號：--bot <編號>",
    "必須提供網址。",
    "必須提供價格：--price 0.01",
    "請設定 --per-payment、--daily、--allow-domain 或 --allow-payto。",
    "請設定 --export-passphrase-file 以加密金鑰庫。",
    "電子郵件承諾值：%s",
    "機器人：%s",
    "每筆付款：%s USDC",
    "每日：%s USDC",
    "過去 24 小時已支出：%s USDC",
    "收款方：%s",
    "網域：%s",
    "收款方：任何 Base Sepolia 地址",
    "網域：任何主機",
    "緊急停止：開啟",
    "緊急停止：關閉",
    "金鑰只存在你的機器上，ZARN 不保管。",
    "付款已停止：超過今日限額",
    "將支付 %s 個最小單位給 %s。",
    kJoined<kPaywallChinese, kFacilitatorURL>,
    "金鑰庫：%s",
    "Grok / AI 機器人：為每個機器人配置專屬的錢包與帳簿",
    "為你的 X 帳號配置代理錢包（即將推出）",
    "錢包 %s 已綁定給機器人 %s。",
    "網路：%s",
    "帳本：%s",
    "機器人錢包：%s",
    kJoined<kTxChinese, settings::kBaseSepoliaExplorer, kTxPath>,
    "付款已停止，帳本紀錄已凍結。",
    "已允許付款，帳本紀錄已解除凍結。",
    "代理編號：%s",
    "註冊資料：%s",
    "交易：%s",
    "ERC-8004 身分 %s 已註冊。",
    "ERC-8004 身分 %s 先前已註冊。",
    "upgrade-now 需要 root 權限。使用 --dry-run 可只檢查更新來源而不替換執行檔。",
    "已有升級正在進行。",
    "無法連線到發行來源。已安裝的執行檔保持不變。",
    "已安裝的 %s 是最新版本。",
    "將安裝 %s（已安裝 %s）。",
    "更新來源適用於 %s；此 CPU 為 %s。",
    "已更新 %s -> %s。",
    "沒有較新的版本。",
    "健康檢查失敗。已還原先前的執行檔。",
    "核對：%s",
};

// Ties this list to kKeyCount from the catalog interface, so a key added without updating that
// count fails to compile.
static_assert(std::size(kKeys) == kKeyCount);
// Each language must have one text per key; a missing or extra text breaks the build instead of
// shifting lookups at run time.
static_assert(std::size(kEnglishTexts) == std::size(kKeys));
static_assert(std::size(kChineseTexts) == std::size(kKeys));

// Compares every pair once at compile time; with n keys that is n(n−1)/2 comparisons and nothing
// at run time.
constexpr bool DistinctKeys() {
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    for (std::size_t j = i + 1; j < std::size(kKeys); ++j) {
      if (kKeys[i] == kKeys[j]) return false;
    }
  }
  return true;
}
// Find stops at the first match, so a repeated key would permanently hide its second text; this
// assertion rejects that at compile time.
static_assert(DistinctKeys());

// Taking both arrays by reference to the same N keeps the lists parallel by construction.
template <std::size_t N>
constexpr std::array<Message, N> Zip(const std::string_view (&keys)[N],
                                     const std::string_view (&texts)[N]) {
  std::array<Message, N> out{};
  // Slot i pairs key i with text i, keeping the key order that lookups scan in.
  for (std::size_t i = 0; i < N; ++i) out[i] = Message{keys[i], texts[i]};
  return out;
}

// Built at compile time with static storage, so every text, the joined ones included, stays valid
// for the whole run.
constexpr auto kEnglishMessages = Zip(kKeys, kEnglishTexts);
constexpr auto kChineseMessages = Zip(kKeys, kChineseTexts);
constexpr Catalog kEnglishCatalog{kEnglishMessages};
constexpr Catalog kChineseCatalog{kChineseMessages};

// Linear scan in key order. Returns a pointer into the catalog for the first matching key, or null
// when the key is absent.
const Message* Find(const Catalog& catalog, std::string_view key) {
  for (const Message& message : catalog) {
    if (message.key == key) return &message;
  }
  return nullptr;
}

}  // namespace

// In the same order as every catalog's messages.
std::span<const std::string_view> Keys() { return kKeys; }

const Catalog& English() { return kEnglishCatalog; }

const Catalog& Chinese() { return kChineseCatalog; }

// Only the exact code "zh" selects Chinese. Anything else, including "ZH", "zh_TW" or an empty
// code, gives English.
const Catalog& ForLanguage(std::string_view code) {
  return code == "zh" ? kChineseCatalog : kEnglishCatalog;
}

// Tries the given catalog, then English, then gives back the key itself, so a missing key shows as
// its own name instead of empty text. Example: an unknown key "foo" returns "foo". In that last
// case the result views the caller's key and lives only as long as that string does.
std::string_view catalogText(const Catalog& catalog, std::string_view key) {
  if (const Message* found = Find(catalog, key)) return found->text;
  if (const Message* found = Find(kEnglishCatalog, key)) return found->text;
  return key;
}

}  // namespace zarn::i18n
