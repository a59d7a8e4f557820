// wallet: creating a bot wallet, its limits, allowlists and kill switch, and key export.
#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include "agent/layout.hpp"
#include "base/context.hpp"
#include "base/redact.hpp"
#include "base/signals.hpp"
#include "base/strings.hpp"
#include "cli/commands.hpp"
#include "cli/flags.hpp"
#include "cli/wallet_common.hpp"
#include "ledger/client.hpp"
#include "wallet/export.hpp"
#include "wallet/wallet.hpp"

namespace zarn::cli {

// Both values are trimmed, and when both are blank there is no reference. The agent name is --name
// when given, else --bot; the bot id is --bot when given, else the agent name. For example, --bot
// b1 alone gives agent "b1" and bot "b1", while --name n --bot b1 gives agent "n" and bot "b1".
// Only the agent name goes through agent::ValidateName; a name it rejects also gives no reference.
std::optional<AgentRef> agentRef(std::string_view bot, std::string_view name) {
  const std::string b = base::Trim(bot);
  const std::string n = base::Trim(name);
  if (b.empty() && n.empty()) return std::nullopt;
  AgentRef ref;
  ref.agent = n.empty() ? b : n;
  if (!agent::ValidateName(ref.agent)) return std::nullopt;
  ref.bot = b.empty() ? ref.agent : b;
  return ref;
}

// Only a kError outcome carries a parser message, and that message is printed before the usage
// line; any other failed outcome prints the usage line alone.
void parseFailed(const Invocation& inv, const FlagSet::Parsed& parsed) {
  // Why, on a line of its own, then the usage line: "needBot" alone would blame a --bot that
  // was given.
  if (parsed.outcome == FlagSet::Outcome::kError) inv.fail(Error{ErrorCode::kFailed, parsed.error});
  inv.err_("needBot");
}

// bot and name are read only after Parse has run, so they must be the same strings that flags was
// bound to (see RefFlags); otherwise they would still hold their values from before parsing.
std::optional<AgentRef> ParseRef(const Invocation& inv, const FlagSet& flags,
                                 const std::string& bot, const std::string& name) {
  const FlagSet::Parsed parsed = flags.Parse(inv.args);
  // A parse failure and a missing or invalid reference both print "needBot", and the callers turn
  // either into kExitUsage.
  if (parsed.outcome != FlagSet::Outcome::kOk) {
    parseFailed(inv, parsed);
    return std::nullopt;
  }
  auto ref = agentRef(bot, name);
  if (!ref) inv.err_("needBot");
  return ref;
}

// The flags keep the addresses of name and bot, so both strings must outlive the returned FlagSet
// and every Parse on it.
FlagSet RefFlags(std::string& name, std::string& bot) {
  FlagSet flags;
  flags.String("name", &name);
  flags.String("bot", &bot);
  return flags;
}

// The pointer refers into p itself: it is null when no passphrase was given, and it stays valid
// only while p lives and is not moved.
const SecureBytes* PassPtr(const std::optional<SecureBytes>& p) { return p ? &*p : nullptr; }

// The passphrase is read before the ledger bases are resolved, and a passphrase error stops before
// any resolution. A passphrase that is absent is not an error: the Signing then holds nullopt.
std::optional<Signing> ReadSigning(const Invocation& inv, std::string_view passFile,
                                   std::string_view ledgerOpt) {
  auto pass = passphrase(passFile);
  if (!pass) {
    inv.fail(pass.error());
    return std::nullopt;
  }
  auto urls = ledger::ResolveURLs(ledgerOpt);
  if (!urls) {
    inv.fail(urls.error());
    return std::nullopt;
  }
  return Signing{std::move(*pass), std::move(*urls)};
}

namespace {

// Joins the items with ", ", so {"a", "b"} becomes "a, b"; an empty list gives "".
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out.append(", ");
    out.append(s);
  }
  return out;
}

// --platform defaults to "other", and every other option defaults to blank. Both the passphrase
// and the ledger bases are needed before anything is created.
int walletCreate(const Invocation& inv) {
  std::string name, bot, email, max, daily, payee, platform = "other", op, ledgerOpt, passFile;
  FlagSet flags = RefFlags(name, bot);
  flags.String("email", &email);
  flags.String("max", &max);
  flags.String("daily", &daily);
  flags.String("payee", &payee);
  flags.String("platform", &platform);
  flags.String("operator", &op);
  flags.String("ledger", &ledgerOpt);
  flags.String("passphrase-file", &passFile);
  auto ref = ParseRef(inv, flags, bot, name);
  if (!ref) return kExitUsage;
  auto signing = ReadSigning(inv, passFile, ledgerOpt);
  if (!signing) return kExitFailed;

  wallet::CreateOptions opts;
  opts.Root = inv.dataRoot;
  opts.Name = ref->agent;
  opts.BotID = ref->bot;
  opts.Email = email;
  opts.MaxAtomic = max;
  opts.DailyAtomic = daily;
  // A blank --payee leaves opts.Payees as the default; a given payee is stored trimmed.
  if (!base::IsBlank(payee)) opts.Payees = {base::Trim(payee)};
  opts.Platform = platform;
  opts.Operator = op;
  // This points into signing, which lives until the function returns and so outlasts
  // wallet::Create.
  opts.Passphrase = PassPtr(signing->passphrase);
  // Only the URL list is moved out; signing->passphrase stays in place for the pointer above.
  opts.LedgerURLs = std::move(signing->ledgerURLs);

  Context ctx;
  // A signal cancels ctx, which stops Create while it is talking to the ledger.
  base::ScopedSignalCancel signals(ctx);
  auto res = wallet::Create(ctx, opts);
  if (!res) {
    inv.fail(res.error());
    return kExitFailed;
  }
  inv.out_("walletReady", {res->Wallet, res->BotID});
  inv.out_("address", {res->Agent});
  inv.out_("walletNetwork", {res->Network});
  // The email commitment line is printed only when the wallet has one.
  if (!res->EmailCommit.empty()) inv.out_("walletEmail", {res->EmailCommit});
  inv.out_("walletLedger", {res->Ledger});
  inv.out_("walletKeys");
  return kExitOK;
}

// Reads only the local wallet record: no passphrase and no ledger are involved.
int walletShow(const Invocation& inv) {
  std::string name, bot;
  FlagSet flags = RefFlags(name, bot);
  auto ref = ParseRef(inv, flags, bot, name);
  if (!ref) return kExitUsage;
  auto shown = wallet::Show(inv.dataRoot, ref->agent);
  if (!shown) {
    inv.fail(shown.error());
    return kExitFailed;
  }
  const wallet::Doc& d = shown->Doc;
  inv.out_("walletBotLine", {d.BotID});
  inv.out_("walletBot", {d.Address});
  inv.out_("address", {shown->Agent});
  inv.out_("walletNetwork", {d.Network});
  if (!d.EmailCommit.empty()) inv.out_("walletEmail", {d.EmailCommit});
  inv.out_("walletPer", {shown->Per});
  inv.out_("walletDaily", {shown->Daily});
  inv.out_("walletSpent", {shown->Spent});
  // An empty allowlist is printed as "any payee" and "any domain" rather than as an empty list.
  if (d.Payees.empty()) {
    inv.out_("walletAnyPayee");
  } else {
    inv.out_("walletPayees", {Join(d.Payees)});
  }
  if (d.Domains.empty()) {
    inv.out_("walletAnyDomain");
  } else {
    inv.out_("walletDomains", {Join(d.Domains)});
  }
  inv.out_(d.Killed ? "walletKillOn" : "walletKillOff");
  inv.out_("walletKeys");
  return kExitOK;
}

int walletLimit(const Invocation& inv) {
  std::string name, bot;
  wallet::LimitOptions opts;
  FlagSet flags = RefFlags(name, bot);
  flags.String("per-payment", &opts.PerPayment);
  flags.String("daily", &opts.Daily);
  flags.StringList("allow-domain", &opts.AddDomains);
  flags.StringList("allow-payto", &opts.AddPayees);
  auto ref = ParseRef(inv, flags, bot, name);
  if (!ref) return kExitUsage;
  // At least one of the four settings must be given, because a run that changes nothing is treated
  // as a usage error.
  if (opts.PerPayment.empty() && opts.Daily.empty() && opts.AddDomains.empty() &&
      opts.AddPayees.empty()) {
    inv.err_("needLimit");
    return kExitUsage;
  }
  auto doc = wallet::ApplyLimit(inv.dataRoot, ref->agent, opts);
  if (!doc) {
    inv.fail(doc.error());
    return kExitFailed;
  }
  // The resulting limits are printed from the returned document's atomic amounts through
  // FormatUSDC, and the lists are printed only when they are non-empty.
  inv.out_("walletPer", {wallet::FormatUSDC(doc->MaxAtomic)});
  inv.out_("walletDaily", {wallet::FormatUSDC(doc->DailyAtomic)});
  if (!doc->Payees.empty()) inv.out_("walletPayees", {Join(doc->Payees)});
  if (!doc->Domains.empty()) inv.out_("walletDomains", {Join(doc->Domains)});
  return kExitOK;
}

int walletAllow(const Invocation& inv) {
  std::string name, bot, payee;
  FlagSet flags = RefFlags(name, bot);
  flags.String("payee", &payee);
  auto ref = ParseRef(inv, flags, bot, name);
  if (!ref) return kExitUsage;
  // A blank payee is rejected here, before the wallet is touched.
  if (base::IsBlank(payee)) {
    inv.err_("badPayout");
    return kExitUsage;
  }
  auto doc = wallet::AllowPayee(inv.dataRoot, ref->agent, payee);
  if (!doc) {
    inv.fail(doc.error());
    return kExitFailed;
  }
  std::string lines;
  // Every payee in the resulting allowlist is printed on its own line with control characters
  // escaped, and the whole list reaches the stream in one write.
  for (const auto& p : doc->Payees) lines.append(base::EscapeControl(p)).push_back('\n');
  *inv.out << lines;
  return kExitOK;
}

// killed is true for freeze and kill and false for unfreeze and unkill. Both directions need the
// passphrase and the ledger bases.
int walletKill(const Invocation& inv, bool killed) {
  std::string name, bot, ledgerOpt, passFile;
  FlagSet flags = RefFlags(name, bot);
  flags.String("ledger", &ledgerOpt);
  flags.String("passphrase-file", &passFile);
  auto ref = ParseRef(inv, flags, bot, name);
  if (!ref) return kExitUsage;
  auto signing = ReadSigning(inv, passFile, ledgerOpt);
  if (!signing) return kExitFailed;
  Context ctx;
  base::ScopedSignalCancel signals(ctx);
  auto st = wallet::SetKilled(ctx, inv.dataRoot, ref->agent, PassPtr(signing->passphrase),
                              signing->ledgerURLs, killed);
  if (!st) {
    inv.fail(st.error());
    return kExitFailed;
  }
  inv.out_(killed ? "walletKilled" : "walletUnkilled");
  return kExitOK;
}

// The raw key goes straight to the descriptor, so that no stream buffer keeps a copy.
void PrintSecret(std::ostream& out, const SecureBytes& data) {
  // The direct descriptor path is taken only for std::cout. Flushing first makes any text already
  // buffered appear before the key.
  if (&out == &std::cout) {
    std::cout.flush();
    std::string_view rest = data.view();
    // write may take only part of the key at a time, so the loop continues from where the last
    // write stopped.
    while (!rest.empty()) {
      const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    (void)::write(STDOUT_FILENO, "\n", 1);
    return;
  }
  // Any other stream, such as one a test hands in, receives the key through its own buffer.
  out << data.view() << '\n';
}

int walletExport(const Invocation& inv) {
  std::string name, bot, out, passFile, exportFile;
  bool raw = false, ack = false, ackLong = false;
  FlagSet flags = RefFlags(name, bot);
  flags.String("out", &out);
  flags.Bool("raw", &raw);
  flags.Bool("i-understand-raw-key", &ack);
  flags.Bool("i-understand-this-reveals-the-key", &ackLong);
  flags.String("passphrase-file", &passFile);
  flags.String("export-passphrase-file", &exportFile);
  auto ref = ParseRef(inv, flags, bot, name);
  if (!ref) return kExitUsage;
  auto pass = passphrase(passFile);
  if (!pass) {
    inv.fail(pass.error());
    return kExitFailed;
  }
  // Stays nullopt in raw mode, so ExportPassphrase is null there.
  std::optional<SecureBytes> exportPass;
  if (!raw) {
    auto p = passphrase(exportFile);
    if (!p) {
      inv.fail(p.error());
      return kExitFailed;
    }
    // Outside raw mode an export passphrase file is required, and its absence is a usage error.
    if (!p->has_value()) {
      inv.err_("needExportPass");
      return kExitUsage;
    }
    exportPass = std::move(*p);
  }

  wallet::ExportOptions opts;
  opts.Root = inv.dataRoot;
  opts.Name = ref->agent;
  opts.Passphrase = PassPtr(*pass);
  opts.ExportPassphrase = PassPtr(exportPass);
  opts.Raw = raw;
  // Either acknowledgement flag counts as acknowledgement.
  opts.Acknowledged = ack || ackLong;
  // Tells ExportKey whether the key would be shown on a terminal.
  opts.Terminal = isTerminal(*inv.out);
  opts.OutPath = out;
  auto res = wallet::ExportKey(opts);
  if (!res) {
    inv.fail(res.error());
    return kExitFailed;
  }
  // A raw key goes through PrintSecret. Otherwise, with --out the result is written to a file and
  // only its path is reported, and without --out the exported data goes to the output stream.
  if (res->Kind == "raw") {
    PrintSecret(*inv.out, res->Data);
  } else if (!out.empty()) {
    inv.out_("exportWrote", {res->OutPath});
  } else {
    *inv.out << res->Data.view() << '\n';
  }
  // This notice goes to standard error, so standard output carries only the key data.
  inv.err_("walletKeys");
  return kExitOK;
}

}  // namespace

// The first argument names the subcommand. A copy of the invocation without that argument goes to
// the handler, and freeze, unfreeze, kill and unkill share walletKill. An empty or unknown
// subcommand is a usage error.
int cmdWallet(const Invocation& inv) {
  if (inv.args.empty()) {
    inv.err_("usage");
    return kExitUsage;
  }
  const std::string& word = inv.args.front();
  Invocation sub = inv;
  sub.args.erase(sub.args.begin());
  if (word == "create") return walletCreate(sub);
  if (word == "show") return walletShow(sub);
  if (word == "limit") return walletLimit(sub);
  if (word == "allow") return walletAllow(sub);
  if (word == "freeze" || word == "kill") return walletKill(sub, true);
  if (word == "unfreeze" || word == "unkill") return walletKill(sub, false);
  if (word == "export") return walletExport(sub);
  if (word == "pay") return walletPay(sub);
  if (word == "record") return walletRecord(sub);
  inv.err_("usage");
  return kExitUsage;
}

}  // namespace zarn::cli
