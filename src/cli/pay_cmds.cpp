// pay, wallet pay, wallet record and serve-paywall: paying an x402 resource from the bot wallet,
// recording a payment on the ledger, and receiving payments.
#include <charconv>
#include <string>

#include "base/context.hpp"
#include "base/signals.hpp"
#include "base/strings.hpp"
#include "cli/commands.hpp"
#include "cli/wallet_common.hpp"
#include "wallet/amounts.hpp"
#include "wallet/pay.hpp"
#include "wallet/paywall.hpp"

namespace zarn::cli {
namespace {

struct PayRequest {
  std::string agent;
  std::string url;
  std::string maxAtomic;
  bool dryRun = false;
  std::string ledgerOpt;
  std::string passFile;
  bool recordOnly = false;
};

int finishPay(const Invocation& inv, const PayRequest& p) {
  auto signing = ReadSigning(inv, p.passFile, p.ledgerOpt);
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
  if (p.dryRun && run.Err) {
    inv.out_("payDry", {r.Amount, r.PayTo});
    return kExitOK;
  }
  if (!r.Wallet.empty()) inv.out_("walletBot", {r.Wallet});
  if (!r.Tx.empty()) inv.out_("walletTx", {r.Tx});
  if (!r.Ledger.empty()) inv.out_("walletLedger", {r.Ledger});
  if (run.Err) return kExitOK;
  if (run.Err.error().Is(ErrorCode::kPolicy)) {
    inv.err_("limitBlocked");
    inv.fail(run.Err.error());
    return kExitPolicy;
  }
  inv.fail(run.Err.error());
  return kExitFailed;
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
  const auto parsed =
      flags.Parse(hoistPositionals(inv.args, {"name", "bot", "max", "ledger", "passphrase-file"}));
  if (parsed.outcome != FlagSet::Outcome::kOk) {
    inv.err_("needBot");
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
  PayRequest p;
  p.agent = ref->agent;
  p.url = parsed.rest.front();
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

int cmdServePaywall(const Invocation& inv) {
  std::string name, bot, price, path = std::string(wallet::kDefaultPaidPath), portText = "8410",
                                passFile;
  FlagSet flags = RefFlags(name, bot);
  flags.String("price", &price);
  flags.String("path", &path);
  flags.String("port", &portText);
  flags.String("passphrase-file", &passFile);
  const auto parsed = flags.Parse(inv.args);
  int port = 0;
  const auto conv = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (parsed.outcome != FlagSet::Outcome::kOk || conv.ec != std::errc() ||
      conv.ptr != portText.data() + portText.size()) {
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
  auto st = wallet::ServePaywall(ctx, inv.dataRoot, ref->agent, price, path,
                                 ":" + std::to_string(port), PassPtr(*pass));
  if (!st) {
    inv.fail(st.error());
    return kExitFailed;
  }
  return kExitOK;
}

}  // namespace zarn::cli
