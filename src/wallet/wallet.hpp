// Bot wallet operations: creation and binding on the ledger, opening an agent's directory,
// document and keys together, signed ledger messages about the wallet, the wallet overview,
// and the policy changes (limits, payees, kill switch).
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agent/layout.hpp"
#include "base/context.hpp"
#include "base/dir.hpp"
#include "base/error.hpp"
#include "base/secure.hpp"
#include "eth/key.hpp"
#include "wallet/doc.hpp"
#include "wallet/policy.hpp"

namespace zarn::wallet {

// The ledger's user agent for wallet messages.
inline constexpr std::string_view kUserAgent = "zarn-agent";

struct CreateOptions {
  std::string Root;  // empty: the default data root
  std::string Name;  // the agent
  std::string BotID;
  std::string Email;                // blank: no email commitment
  std::string MaxAtomic;            // blank keeps the document's cap
  std::string DailyAtomic;          // blank keeps the document's cap
  std::vector<std::string> Payees;  // replaces the payee list when not empty
  std::string Platform;             // "grok" or "other"; empty means "other"
  std::string Operator;             // optional operator address
  const SecureBytes* Passphrase = nullptr;
  std::vector<std::string> LedgerURLs;  // empty: the default bases
  std::function<Time()> Clock;          // absent: the system clock
};

struct CreateResult {
  std::string Agent;
  std::string Wallet;
  std::string BotID;
  std::string EmailCommit;
  std::string Ledger;  // link of the agent record on the ledger that accepted the binding
  std::string Network;
};

// Creates the wallet key when missing and binds the wallet to the bot on the ledger; the
// document is written only after the ledger accepted. Every key opened is wiped on every way
// out.
Result<CreateResult> Create(const Context& ctx, const CreateOptions& opts);

// An agent opened with its wallet: the agent directory, the wallet's home (root's custody,
// where the document, the spend log, the audit and the wallet key are), the document and both
// keys. The keys are wiped when the pair is destroyed (or earlier with wipeKey).
struct Pair {
  agent::Layout Layout;
  base::Dir Dir;
  base::Dir Home;
  wallet::Doc Doc;
  eth::Key LedgerKey;
  eth::Key WalletKey;

  Pair() = default;
  Pair(Pair&&) = default;
  Pair& operator=(Pair&&) = default;
  ~Pair();
};
Result<Pair> openPair(std::string_view root, std::string_view name, const SecureBytes* passphrase);
// The wallet's home, and its wallet key alone (the paywall needs no ledger key).
Result<eth::Key> OpenWalletKey(const base::Dir& home, const SecureBytes* passphrase);

// Signs one ledger message with key and posts it; gives the agent record's link. A zero time
// means now. Only "spend" messages are tried again (4 attempts, 200 ms × n apart, never after
// HTTP 400, 409 or 413); the waits end early when ctx does.
Result<std::string> postSigned(const Context& ctx, const agent::Layout& layout, const eth::Key& key,
                               std::string_view type, const nlohmann::ordered_json& body,
                               const std::vector<std::string>& ledgerURLs, Time t = {});

// The ledger link of an address without asking the ledger: the first base (or the default
// primary base) without trailing slashes, "/agents/", the address.
std::string lookup(const std::vector<std::string>& ledgerURLs, std::string_view address);

// Overwrites a key's private scalar with zeros.
void wipeKey(eth::Key& key);

struct ShowResult {
  std::string Agent;  // from the agent's metadata
  wallet::Doc Doc;
  std::string Spent;  // decimal USDC: the enforced spent amount
  std::string Per;
  std::string Daily;
};
// The wallet as it stands, from local files only; t zero means now.
Result<ShowResult> Show(std::string_view root, std::string_view name, Time t = {});

struct LimitOptions {
  std::string PerPayment;  // decimal USDC; blank keeps the cap
  std::string Daily;       // decimal USDC; blank keeps the cap
  std::vector<std::string> AddPayees;
  std::vector<std::string> AddDomains;
  bool ReplacePayees = false;
  bool ReplaceDomains = false;
};
// Changes caps and allowlists as one read-modify-write of the document; nothing is saved when
// any value is refused.
Result<Doc> ApplyLimit(std::string_view root, std::string_view name, const LimitOptions& opts);
Result<Doc> AllowPayee(std::string_view root, std::string_view name, std::string_view payee);
// Sets or clears the kill switch, then tells the ledger ("freeze" or "unfreeze", one attempt).
// The local switch stays changed when the ledger cannot be told.
Status SetKilled(const Context& ctx, std::string_view root, std::string_view name,
                 const SecureBytes* passphrase, const std::vector<std::string>& ledgerURLs,
                 bool killed, Time t = {});

}  // namespace zarn::wallet
