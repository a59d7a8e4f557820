// Routines shared by the wallet, pay and paywall commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secure.hpp"
#include "cli/flags.hpp"
#include "cli/shared.hpp"

namespace zarn::cli {

struct AgentRef {
  std::string agent;
  std::string bot;
};

// --bot alone names the agent and the bot; --name alone both too; together, agent NAME for
// bot BOT. Nothing for two blank options or an invalid agent name.
std::optional<AgentRef> agentRef(std::string_view bot, std::string_view name);

// A parse failure of a wallet or pay option: the parser's reason, then the bot-id line.
void parseFailed(const Invocation& inv, const FlagSet::Parsed& parsed);
// Parses a wallet sub-command's options and resolves the agent; any failure prints the bot-id
// line (exit 2), after the parser's reason when the options did not parse.
std::optional<AgentRef> ParseRef(const Invocation& inv, const FlagSet& flags,
                                 const std::string& bot, const std::string& name);

// The option set of a wallet sub-command, with the two options every one of them takes.
FlagSet RefFlags(std::string& name, std::string& bot);

const SecureBytes* PassPtr(const std::optional<SecureBytes>& p);

// What the commands that sign ledger messages need: the passphrase of the keys (absent when no
// file is named) and the ledger bases (--ledger, else the defaults; never ZARN_AGENT_LEDGER).
struct Signing {
  std::optional<SecureBytes> passphrase;
  std::vector<std::string> ledgerURLs;
};
// Prints the error and gives nothing when the passphrase file or --ledger is unusable.
std::optional<Signing> ReadSigning(const Invocation& inv, std::string_view passFile,
                                   std::string_view ledgerOpt);

int walletPay(const Invocation& inv);
int walletRecord(const Invocation& inv);

}  // namespace zarn::cli
