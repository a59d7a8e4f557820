// init, list and logs: creating agents and finding them again.
#include <optional>

#include "agent/layout.hpp"
#include "base/redact.hpp"
#include "base/strings.hpp"
#include "cli/commands.hpp"
#include "cli/flags.hpp"

namespace zarn::cli {
namespace {

// Any role other than "server-node" shows the light-node text.
std::string_view RoleText(const Invocation& inv, std::string_view role) {
  return inv.text(role == "server-node" ? "roleServer" : "roleLight");
}

}  // namespace

int cmdInit(const Invocation& inv) {
  // The role defaults to "light-node" when --role is not given.
  std::string name, payout, label, role = "light-node", ref, src, passFile;
  FlagSet flags;
  flags.String("name", &name);
  flags.String("payout", &payout);
  flags.String("label", &label);
  flags.String("role", &role);
  flags.String("ref", &ref);
  flags.String("src", &src);
  flags.String("passphrase-file", &passFile);
  if (flags.Parse(inv.args).outcome != FlagSet::Outcome::kOk) {
    inv.err_("usage");
    return kExitUsage;
  }
  if (base::IsBlank(name)) {
    inv.err_("needName");
    return kExitUsage;
  }
  if (base::IsBlank(payout)) {
    inv.err_("badPayout");
    return kExitUsage;
  }
  // An error fails the command. An empty optional is passed on as a null passphrase pointer.
  auto pass = passphrase(passFile);
  if (!pass) {
    inv.fail(pass.error());
    return kExitFailed;
  }
  const SecureBytes* passPtr = pass->has_value() ? &**pass : nullptr;

  agent::CreateOptions opts;
  opts.root = inv.dataRoot;
  opts.name = name;
  opts.payout = payout;
  opts.label = label;
  opts.role = role;
  opts.ref = ref;
  opts.src = src;
  opts.passphrase = passPtr;
  auto layout = agent::Create(opts);
  if (!layout) {
    // When the agent already exists, its address is also shown, but only if the agent can be
    // opened.
    if (layout.error().Is(ErrorCode::kAgentExists)) {
      inv.err_("exists", {name});
      if (auto existing = agent::Open(inv.dataRoot, name)) {
        inv.err_("address", {existing->Meta.Address});
      }
      return kExitFailed;
    }
    inv.fail(layout.error());
    return kExitFailed;
  }
  const agent::Meta& m = layout->Meta;
  // Each fact goes out as its own catalog line, ending with the suggested next commands.
  inv.out_("ready", {name});
  inv.out_("address", {m.Address});
  inv.out_("payout", {m.Payout});
  inv.out_("role", {std::string(RoleText(inv, m.Role))});
  inv.out_("data", {layout->Dir});
  inv.out_("next");
  inv.out_("nextEnable", {name});
  inv.out_("nextStatus", {name});
  return kExitOK;
}

int cmdList(const Invocation& inv) {
  FlagSet flags;
  if (flags.Parse(inv.args).outcome != FlagSet::Outcome::kOk) {
    inv.err_("usage");
    return kExitUsage;
  }
  auto agents = agent::List(inv.dataRoot);
  if (!agents) {
    inv.fail(agents.error());
    return kExitFailed;
  }
  // An empty list prints a message and still exits successfully.
  if (agents->empty()) {
    inv.out_("noAgents");
    return kExitOK;
  }
  inv.out_("listHead");
  // All rows are built into one string and written at once.
  std::string lines;
  for (const auto& m : *agents) {
    // meta.json belongs to the service account: its texts are printed escaped.
    lines.append(base::EscapeControl(m.Name))
        .append("  ")
        .append(base::EscapeControl(m.Address))
        .push_back('\n');
  }
  *inv.out << lines;
  return kExitOK;
}

int cmdLogs(const Invocation& inv) {
  std::string name;
  FlagSet flags;
  flags.String("name", &name);
  // A bad flag and a missing name both give the needName message.
  if (flags.Parse(inv.args).outcome != FlagSet::Outcome::kOk || base::IsBlank(name)) {
    inv.err_("needName");
    return kExitUsage;
  }
  // logs only prints hints and gets no data root, but the name is still validated and a bad one
  // counts as a usage error.
  if (auto st = agent::ValidateName(name); !st) {
    inv.fail(st.error());
    return kExitUsage;
  }
  inv.out_("logsHint", {name});
  inv.out_("logsOut");
  return kExitOK;
}

}  // namespace zarn::cli
