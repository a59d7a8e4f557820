// erc8004 register, and the registration a service runs when it starts.
#include "agent/layout.hpp"
#include "agent/service.hpp"
#include "base/redact.hpp"
#include "base/signals.hpp"
#include "base/strings.hpp"
#include "cli/commands.hpp"
#include "cli/flags.hpp"
#include "erc8004/register.hpp"
#include "erc8004/rpc.hpp"

namespace zarn::cli {

// Only the register sub-command exists; anything else is a usage error.
int cmdERC8004(const Invocation& inv) {
  if (inv.args.empty() || inv.args.front() != "register") {
    inv.err_("usage");
    return kExitUsage;
  }
  std::string name, rpc, passFile;
  FlagSet flags;
  flags.String("name", &name);
  flags.String("rpc", &rpc);
  flags.String("passphrase-file", &passFile);
  // Options are parsed from the arguments after the sub-command word.
  const std::vector<std::string> rest(inv.args.begin() + 1, inv.args.end());
  if (flags.Parse(rest).outcome != FlagSet::Outcome::kOk || base::IsBlank(name)) {
    inv.err_("needName");
    return kExitUsage;
  }
  auto layout = agent::Open(inv.dataRoot, name);
  if (!layout) {
    inv.err_("notInit", {name});
    return kExitFailed;
  }
  // On failure this returns kExitFailed without printing anything itself.
  auto key = openLedgerKey(inv, *layout, passFile);
  if (!key) return kExitFailed;

  auto dir = agent::OpenDir(*layout);
  if (!dir) {
    inv.fail(dir.error());
    return kExitFailed;
  }
  erc8004::Options opts;
  opts.Key = &*key;
  opts.Dir = &*dir;
  // The RPC endpoint is used only when one is given, and only after SanitizeRPC accepts it.
  if (!base::IsBlank(rpc)) {
    auto clean = erc8004::SanitizeRPC(rpc);
    if (!clean) {
      inv.fail(clean.error());
      return kExitFailed;
    }
    opts.RPCs = {*clean};
  }

  // The signal guard stays in scope for the whole Register call.
  Context ctx;
  base::ScopedSignalCancel signals(ctx);
  erc8004::Registration reg;
  const Status st = erc8004::Register(ctx, opts, reg);
  // Whatever Register filled in is printed even when it fails, each field only if it is set.
  if (!reg.AgentID.empty()) inv.out_("erc8004ID", {reg.AgentID});
  if (!reg.URI.empty()) inv.out_("erc8004URI", {reg.URI});
  if (!reg.Tx.empty()) inv.out_("erc8004Tx", {reg.Tx});
  if (!st) {
    *inv.err << base::LogSafe(st.error().text) << '\n';
    return kExitFailed;
  }
  // The message depends on whether the identity was already registered.
  inv.out_(reg.Already ? "erc8004Already" : "erc8004Ready", {reg.Address});
  return kExitOK;
}

void installERC8004Hook(agent::Service& svc) {
  // The hook captures svc by reference, so the service must outlive every call to OnStart.
  svc.OnStart = [&svc](const Context& ctx) {
    // Without its directory a run could not record what it sends: it does not start.
    auto dir = agent::OpenDir(svc.Layout);
    erc8004::Registration reg;
    // Failure to open the directory is turned into a failed Status and logged below like a
    // registration failure.
    Status st = dir ? Status() : Status(Fail(dir.error()));
    if (st) {
      erc8004::Options opts;
      opts.Key = &svc.Key;
      opts.Dir = &*dir;
      st = erc8004::Register(ctx, opts, reg);
    }
    if (!st) {
      svc.log("erc8004 " + st.error().text);
    } else if (reg.Already) {
      svc.log("erc8004 already " + reg.AgentID);
    } else {
      svc.log("erc8004 registered " + reg.AgentID + " tx " + reg.Tx);
    }
  };
}

}  // namespace zarn::cli
