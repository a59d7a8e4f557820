// run and status: the agent service and what the ledger says about it.
#include <malloc.h>

#include <chrono>
#include <ctime>
#include <iostream>
#include <mutex>
#include <optional>

#include "agent/layout.hpp"
#include "agent/service.hpp"
#include "base/redact.hpp"
#include "base/settings.hpp"
#include "base/signals.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "cli/commands.hpp"
#include "cli/flags.hpp"
#include "erc8004/register.hpp"
#include "ledger/client.hpp"
#include "update/result.hpp"

namespace zarn::cli {
namespace {

constexpr auto kStatusTimeout = std::chrono::seconds(20);

std::string UserAgent() { return "zarn-agent/" + std::string(settings::kVersion); }

std::string_view RoleText(const Invocation& inv, std::string_view role) {
  return inv.text(role == "server-node" ? "roleServer" : "roleLight");
}

// Parses the options of run or status (the name option bound to `name`) and opens the agent.
// On failure prints the "needName" or "notInit" line and sets the exit code.
std::optional<agent::Layout> parseAndOpen(const Invocation& inv, const FlagSet& flags,
                                          const std::string& name, int& code) {
  if (flags.Parse(inv.args).outcome != FlagSet::Outcome::kOk || base::IsBlank(name)) {
    inv.err_("needName");
    code = kExitUsage;
    return std::nullopt;
  }
  auto layout = agent::Open(inv.dataRoot, name);
  if (!layout) {
    inv.err_("notInit", {name});
    code = kExitFailed;
    return std::nullopt;
  }
  return std::move(*layout);
}

}  // namespace

int cmdRun(const Invocation& inv) {
  std::string name, ledgerOption, configDir, passFile;
  FlagSet flags;
  flags.String("name", &name);
  flags.String("ledger", &ledgerOption);
  flags.String("config-dir", &configDir);
  flags.String("passphrase-file", &passFile);
  int code = kExitOK;
  auto layout = parseAndOpen(inv, flags, name, code);
  if (!layout) return code;
  auto key = openLedgerKey(inv, *layout, passFile);
  // scrypt's working memory is freed by now; hand it back to the system rather than keeping
  // it in the heap of a process that lives for months.
  ::malloc_trim(0);
  if (!key) return kExitFailed;
  auto urls = ledger::ResolveURLs(first(ledgerOption, Getenv("ZARN_AGENT_LEDGER")));
  if (!urls) {
    inv.fail(urls.error());
    return kExitFailed;
  }

  Context ctx;
  base::ScopedSignalCancel signals(ctx);

  agent::Service svc;
  svc.Layout = *layout;
  svc.Key = std::move(*key);
  svc.Version = std::string(settings::kVersion);
  svc.Client.URLs = std::move(*urls);
  svc.Client.Agent = UserAgent();
  std::ostream& out = *inv.out;
  svc.Log = [&out](std::string_view line) {
    // The service hands over each line escaped and redacted; one flushed line each: under
    // systemd this is the service log.
    out << base::FormatRFC3339Local(std::time(nullptr)) << ' ' << line << std::endl;
  };
  const std::string root = layout->Root;
  svc.LoadUpdate = [root]() -> std::optional<agent::UpdateRecord> {
    update::LoadedResult r = update::LoadResult(root);
    if (!r.found || r.err) return std::nullopt;
    return agent::UpdateRecord{r.doc.From, r.doc.To, r.doc.Outcome, r.doc.Reported};
  };
  svc.MarkUpdateReported = [root] { (void)update::MarkReported(root); };
  if (erc8004::Enabled(configDir)) installERC8004Hook(svc);

  auto st = svc.Run(ctx);
  if (!st) {
    if (st.error().Is(ErrorCode::kAgentRunning)) {
      inv.err_("running", {name});
    } else {
      inv.fail(st.error());
    }
    return kExitFailed;
  }
  return kExitOK;
}

int cmdStatus(const Invocation& inv) {
  std::string name, ledgerOption;
  FlagSet flags;
  flags.String("name", &name);
  flags.String("ledger", &ledgerOption);
  int code = kExitOK;
  auto layout = parseAndOpen(inv, flags, name, code);
  if (!layout) return code;
  auto urls = ledger::ResolveURLs(first(ledgerOption, Getenv("ZARN_AGENT_LEDGER")));
  if (!urls) {
    inv.fail(urls.error());
    return kExitFailed;
  }
  const agent::Meta& m = layout->Meta;
  *inv.out << "Name: " << base::EscapeControl(m.Name) << '\n';
  inv.out_("address", {m.Address});
  inv.out_("payout", {m.Payout});
  inv.out_("role", {std::string(RoleText(inv, m.Role))});
  inv.out->flush();

  // A one-shot query: SIGINT and SIGTERM keep their default action here, so an interrupted
  // status never reports the ledger as unreachable.
  Context root;
  const Context ctx = root.WithTimeout(kStatusTimeout);
  ledger::Client client;
  client.URLs = std::move(*urls);
  client.Agent = UserAgent();
  auto found = client.Lookup(ctx, m.Address);
  if (!found) {
    inv.out_("online", {"false"});
    inv.out_(found.error().Is(ErrorCode::kNotFound) ? "notReg" : "unreachable");
    return kExitFailed;
  }
  inv.out_("online", {found->summary.Online ? "true" : "false"});
  inv.out_("ledger", {found->base});
  if (!found->summary.Code.empty()) inv.out_("code", {found->summary.Code});
  return kExitOK;
}

}  // namespace zarn::cli
