// pay, wallet pay, wallet record and serve-paywall: paying an x402 resource from the bot wallet,
// recording a payment on the ledger, and receiving payments.
#include <unistd.h>

#include <charconv>
#include <mutex>
#include <string>

#include "base/context.hpp"
#include "base/dir.hpp"
#include "base/privileges.hpp"
#include "base/signals.hpp"
#include "base/strings.hpp"
#include "cli/commands.hpp"
#include "cli/wallet_common.hpp"
#include "wallet/amounts.hpp"
#include "wallet/pay.hpp"
#include "wallet/paywall.hpp"

namespace zarn::cli {
namespace {

// The fields finishPay reads. maxAtomic stays empty without --max and otherwise holds the atomic
// amount from wallet::ParseUSDC. recordOnly selects wallet::Record, and walletRecord leaves url
// empty.
struct PayRequest {
  std::string agent;
  std::string url;
  std::string maxAtomic;
  bool dryRun = false;
  std::string ledgerOpt;
  std::string passFile;
  bool recordOnly = false;
};

// Gets the passphrase and ledger URLs, runs one of Record, Preview or Pay, and maps the outcome to
// an exit code: kExitOK on success, kExitPolicy when the outcome carries ErrorCode::kPolicy, and
// kExitFailed otherwise.
int finishPay(const Invocation& inv, const PayRequest& p) {
  std::optional<Signing> signing;
  // Through sudo, the passphrase path passes doorPassphrase's ownership checks, and ReadSigning
  // gets neither that path nor a ledger option, so only the deployment's settings apply. What
  // doorPassphrase returns then replaces the passphrase in signing.
  if (inv.door) {
    // The deployment's ledger only, and a passphrase file of root's choosing only.
    auto pass = doorPassphrase(p.passFile);
    if (!pass) {
      inv.fail(pass.error());
      return kExitFailed;
    }
    signing = ReadSigning(inv, "", "");
    if (signing) signing->passphrase = std::move(*pass);
  } else {
    signing = ReadSigning(inv, p.passFile, p.ledgerOpt);
  }
  if (!signing) return kExitFailed;  // the passphrase is wiped by its holder on every way out
  Context ctx;
  base::ScopedSignalCancel signals(ctx);
  wallet::PayOptions opts;
  opts.Root = inv.dataRoot;
  opts.Name = p.agent;
  opts.URL = p.url;
  opts.MaxAtomic = p.maxAtomic;
  opts.DryRun = p.dryRun;
  opts.Passphrase = PassPtr(signing->passphrase);
  opts.LedgerURLs = signing->ledgerURLs;
  const wallet::PayOutcome run = p.recordOnly ? wallet::Record(ctx, opts)
                                 : p.dryRun   ? wallet::Preview(ctx, opts)
                                              : wallet::Pay(ctx, opts);
  const wallet::PayResult& r = run.Result;
  // A dry run that succeeds reports only the amount and the payee and stops. The wallet,
  // transaction and ledger lines below print for a real payment or a record, and before any
  // failure is reported.
  if (p.dryRun && run.Err) {
    inv.out_("payDry", {r.Amount, r.PayTo});
    return kExitOK;
  }
  if (!r.Wallet.empty()) inv.out_("walletBot", {r.Wallet});
  if (!r.Tx.empty()) inv.out_("walletTx", {r.Tx});
  if (!r.Ledger.empty()) inv.out_("walletLedger", {r.Ledger});
  // run.Err converts to true on success; the branches below deal only with a failed outcome.
  if (run.Err) return kExitOK;
  if (run.Err.error().Is(ErrorCode::kPolicy)) {
    inv.err_("limitBlocked");
    inv.fail(run.Err.error());
    return kExitPolicy;
  }
  inv.fail(run.Err.error());
  return kExitFailed;
}

// Through sudo a bot may pay from the wallet its sudo rule names, within that wallet's policy,
// and nothing else: the data root, the ledger and the agent are not its to choose (a rule that
// fixes --bot must not be undone by a second --bot).
std::string doorRefusal(const Invocation& inv, const std::string& name,
                        const std::string& ledgerOpt) {
  if (inv.dataDirChosen) return "through sudo, pay uses the default data root only";
  if (!base::IsBlank(ledgerOpt)) return "through sudo, pay uses the deployment's ledger only";
  if (!base::IsBlank(name)) return "through sudo, pay takes the wallet from --bot alone";
  // Counts each spelling of the bot option before "--", with any number of leading dashes and with
  // or without "=", so "--bot=a -bot b" makes bots 2. Arguments with no leading dash, or made only
  // of dashes, are skipped.
  int bots = 0;
  for (const std::string& a : inv.args) {
    if (a == "--") break;
    const std::size_t start = a.find_first_not_of('-');
    if (start == 0 || start == std::string::npos) continue;
    const std::string_view opt = std::string_view(a).substr(start);
    if (opt == "bot" || opt.substr(0, 4) == "bot=") ++bots;
  }
  if (bots > 1) return "through sudo, pay takes --bot once";
  return {};
}

}  // namespace

int walletPay(const Invocation& inv) {
  std::string name, bot, max, ledgerOpt, passFile;
  bool dryRun = false;
  FlagSet flags = RefFlags(name, bot);
  flags.String("max", &max);
  flags.Bool("dry-run", &dryRun);
  flags.String("ledger", &ledgerOpt);
  flags.String("passphrase-file", &passFile);
  // hoistPositionals lets the URL come before the options on the command line. The names listed
  // are the options whose value may follow as a separate argument.
  const auto parsed =
      flags.Parse(hoistPositionals(inv.args, {"name", "bot", "max", "ledger", "passphrase-file"}));
  if (parsed.outcome != FlagSet::Outcome::kOk) {
    parseFailed(inv, parsed);
    return kExitUsage;
  }
  auto ref = agentRef(bot, name);
  if (!ref) {
    inv.err_("needBot");
    return kExitUsage;
  }
  if (parsed.rest.size() != 1) {
    inv.err_("needURL");
    return kExitUsage;
  }
  if (inv.door) {
    if (auto refused = doorRefusal(inv, name, ledgerOpt); !refused.empty()) {
      *inv.err << refused << '\n';
      return kExitUsage;
    }
  }
  PayRequest p;
  p.agent = ref->agent;
  p.url = parsed.rest.front();
  // Without --max, maxAtomic stays empty and is passed to the wallet that way.
  if (!base::IsBlank(max)) {
    auto atomic = wallet::ParseUSDC(max);
    if (!atomic) {
      inv.fail(atomic.error());
      return kExitUsage;
    }
    p.maxAtomic = *atomic;
  }
  p.dryRun = dryRun;
  p.ledgerOpt = ledgerOpt;
  p.passFile = passFile;
  return finishPay(inv, p);
}

// Records a payment on the ledger through the same finishPay as pay, taking only the wallet, the
// ledger option and the passphrase file; no URL or amount is set.
int walletRecord(const Invocation& inv) {
  std::string name, bot, ledgerOpt, passFile;
  FlagSet flags = RefFlags(name, bot);
  flags.String("ledger", &ledgerOpt);
  flags.String("passphrase-file", &passFile);
  auto ref = ParseRef(inv, flags, bot, name);
  if (!ref) return kExitUsage;
  PayRequest p;
  p.agent = ref->agent;
  p.ledgerOpt = ledgerOpt;
  p.passFile = passFile;
  p.recordOnly = true;
  return finishPay(inv, p);
}

int cmdPay(const Invocation& inv) { return walletPay(inv); }

namespace {

// Who the paywall serves as: started as root it becomes the service account (or the account
// --user names) once its socket is bound; it never serves as root.
Result<std::optional<base::Owner>> PaywallAccount(std::string_view user) {
  const std::string name =
      base::IsBlank(user) ? std::string(base::kServiceAccount) : base::Trim(user);
  // Without root the account cannot change. An empty --user, or one naming the account already
  // running by effective uid, yields an empty optional, meaning serve as is; naming any other
  // account fails.
  if (!base::HoldsRoot()) {
    if (base::IsBlank(user)) return std::optional<base::Owner>();
    auto named = base::LookupAccount(name);
    if (named && named->uid == ::geteuid()) return std::optional<base::Owner>();
    return Fail("serve-paywall --user needs root");
  }
  // As root the account is the one --user names, or else base::kServiceAccount. It must exist and
  // must not have uid 0.
  auto account = base::LookupAccount(name);
  if (!account) {
    return Fail("serve-paywall does not serve as root, and the account " + name +
                " it would serve as does not exist (name another with --user)");
  }
  if (account->uid == 0) return Fail("serve-paywall does not serve as root");
  return std::optional<base::Owner>(*account);
}

// The whole of text as a number of type T, in decimal.
template <typename T>
bool WholeNumber(const std::string& text, T& out) {
  // from_chars reads decimal with no leading space or '+', and the ptr check rejects trailing
  // text. "8410" gives 8410, while "8410x" and "" fail, and a value outside T's range fails
  // through ec.
  const auto conv = std::from_chars(text.data(), text.data() + text.size(), out);
  return conv.ec == std::errc() && conv.ptr == text.data() + text.size();
}

}  // namespace

int cmdServePaywall(const Invocation& inv) {
  // The two client flags start from a default-built ClientShares, so leaving them out keeps its
  // own values.
  const wallet::ClientShares defaults;
  std::string name, bot, price, path = std::string(wallet::kDefaultPaidPath), portText = "8410",
                                passFile, user,
                                connectionsText = std::to_string(defaults.connections),
                                paymentsText = std::to_string(defaults.payments);
  FlagSet flags = RefFlags(name, bot);
  flags.String("price", &price);
  flags.String("path", &path);
  flags.String("port", &portText);
  flags.String("passphrase-file", &passFile);
  flags.String("user", &user);
  flags.String("client-connections", &connectionsText);
  flags.String("client-payments", &paymentsText);
  const auto parsed = flags.Parse(inv.args);
  int port = 0;
  wallet::ClientShares shares;
  // A flag error, or a port or share count that is not a whole decimal number, gives the same
  // usage line.
  if (parsed.outcome != FlagSet::Outcome::kOk || !WholeNumber(portText, port) ||
      !WholeNumber(connectionsText, shares.connections) ||
      !WholeNumber(paymentsText, shares.payments)) {
    inv.err_("usage");
    return kExitUsage;
  }
  auto ref = agentRef(bot, name);
  if (!ref) {
    inv.err_("needBot");
    return kExitUsage;
  }
  if (base::IsBlank(price)) {
    inv.err_("needPrice");
    return kExitUsage;
  }
  auto pass = passphrase(passFile);
  if (!pass) {
    inv.fail(pass.error());
    return kExitFailed;
  }
  Context ctx;
  base::ScopedSignalCancel signals(ctx);
  inv.out_("paywallReady", {ref->agent, price, path, std::to_string(port)});
  inv.out->flush();
  // Once the wallet key's address is known and the socket bound.
  auto leaveRoot = [&]() -> Status {
    // The optional holding the passphrase is reset first, so it is wiped on every return path of
    // the lambda, including a failed lookup or drop.
    pass->reset();  // wiped: nothing secret is needed any more
    auto account = PaywallAccount(user);
    if (!account) return Fail(account.error());
    if (*account) {
      if (auto st = base::DropPrivileges(**account); !st) return st;
    }
    // Checked again after any drop. A process not started as root has an empty optional and drops
    // nothing; this line refuses one that still holds root.
    if (base::HoldsRoot()) return Fail("serve-paywall does not serve as root");
    return {};
  };
  std::mutex errMu;
  // The mutex serializes calls, so each warning prints as a whole line and is flushed at once,
  // even with concurrent callers.
  auto warn = [&](const std::string& line) {
    std::lock_guard<std::mutex> hold(errMu);
    inv.fail(Error{ErrorCode::kFailed, line});
    inv.err->flush();
  };
  auto st =
      wallet::ServePaywall(ctx, inv.dataRoot, ref->agent, price, path, ":" + std::to_string(port),
                           PassPtr(*pass), nullptr, {}, {}, leaveRoot, warn, shares);
  if (!st) {
    inv.fail(st.error());
    return kExitFailed;
  }
  return kExitOK;
}

}  // namespace zarn::cli
