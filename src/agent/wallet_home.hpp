// Wallet custody. What limits or moves an agent's money (its wallet key, wallet.json,
// email.salt, the spend log and the export audit) lives in a home of its own,
// <root>/wallets/<name>/, that only root can create, change, rename or delete anything in, and
// only root can read the key of. The agent directory belongs to the service account, which runs
// a network-facing service; nothing there limits a payment.
//
// Wallets made before the homes existed kept their files in the agent directory; they move
// into their homes once per data root (each whole or not at all), when the first agent is made
// or the first wallet opened.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "agent/layout.hpp"
#include "base/dir.hpp"
#include "base/error.hpp"
#include "base/secure.hpp"

namespace zarn::agent {

inline constexpr std::string_view kWalletsDir = "wallets";
inline constexpr std::string_view kWalletKeysDir = "keys";
// The files a wallet home holds besides keys/wallet.key, with the same names and formats they
// had in the agent directory.
inline constexpr std::string_view kWalletFiles[] = {"wallet.json", "email.salt", "spend-log.json",
                                                    "spend-log.archive.jsonl", "export-audit.log"};

// The wallet home of an agent, opened without following links after checking that it, the
// wallets directory and the data root belong to this process's user (root in a real
// installation) and that no one else can write them. A wallet still in the agent directory is
// moved in first (its encrypted key needs the passphrase); moves are told through base::Notice.
// Without create a missing home is kNotFound; with it the home is made (0700).
Result<base::Dir> OpenWalletHome(const Layout& layout, const SecureBytes* passphrase, bool create);

// Makes the wallets directory of a data root and moves the wallets of the old layout into it,
// unless that was done before; quietly does nothing where wallets cannot be kept. Agents are
// created after this, so that none of theirs ever counts as a wallet of the old layout.
void PrepareWallets(std::string_view root);

// Creates the wallet key in the agent's wallet home unless it exists. The key is sealed with
// the passphrase exactly when the agent's ledger key is: an encrypted ledger key without a
// passphrase gives kNeedsPassphrase and creates nothing, a wrong one the refusal of the key
// store.
Status EnsureWallet(const Layout& layout, const SecureBytes* passphrase);

}  // namespace zarn::agent
