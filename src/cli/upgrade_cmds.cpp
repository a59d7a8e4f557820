// upgrade-now: brings the machine to the newest signed release, with the derived agents
// reconciled before and after, one run at a time.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <ostream>

#include "base/files.hpp"
#include "base/redact.hpp"
#include "base/settings.hpp"
#include "base/signals.hpp"
#include "base/strings.hpp"
#include "cli/flags.hpp"
#include "cli/upgrade.hpp"
#include "reconcile/reconcile.hpp"
#include "update/feed.hpp"
#include "update/install.hpp"
#include "update/result.hpp"
#include "update/systemctl.hpp"

namespace zarn::cli {
namespace {

using namespace std::chrono_literals;

// One client serves the feed and the package.
constexpr std::chrono::milliseconds kUpgradeTimeout = 120s;
constexpr std::chrono::milliseconds kHealthTimeout = 180s;
constexpr mode_t kLockMode = 0600;
constexpr mode_t kRootMode = 0755;

std::vector<std::string> FeedOf(const UpgradeEnv& env) {
  return env.feed.empty() ? update::DefaultFeed() : env.feed;
}

// "Updated FROM -> TO." from the result record the run just wrote.
void PrintUpdated(const Invocation& inv) {
  const update::LoadedResult r = update::LoadResult(inv.dataRoot);
  if (r.found && !r.err) inv.out_("upgradeOk", {r.doc.From, r.doc.To});
}

}  // namespace

Result<base::File> lockUpgrade(const std::string& dataRoot) {
  auto root = base::Dir::Make(dataRoot, kRootMode);
  if (!root) return Fail(root.error());
  // Whoever can open the file can hold the lock (flock needs no write access). A lock file
  // that is not root's own, left by an installation that gave the data root to the service
  // account, is replaced: nobody else can then have it open.
  if (::geteuid() == 0) {
    auto st = root->lstat(kUpgradeLock);
    if (st && S_ISREG(st->st_mode) && (st->st_uid != 0 || (st->st_mode & 07777) != kLockMode)) {
      if (auto removed = root->remove(kUpgradeLock); !removed) return Fail(removed.error());
    }
  }
  return root->lock(kUpgradeLock, kLockMode, false);
}

int dryRun(const Context& ctx, const Invocation& inv, const UpgradeEnv& env) {
  // No client of the command's: the feed's own 30-second time-out applies.
  auto bytes = update::FetchVerified(ctx, FeedOf(env), env.publicKey, env.transport);
  if (!bytes) {
    // Interrupted is not unreachable.
    if (auto e = ctx.err()) {
      inv.fail(*e);
      return kExitFailed;
    }
    inv.out_("upgradeUnreachable");
    return kExitOK;
  }
  auto m = update::Verify(*bytes, env.publicKey);
  if (!m) {
    inv.fail(m.error());
    return kExitFailed;
  }
  const std::string installed(settings::kVersion);
  if (m->Arch != kBuildArch) {
    inv.out_("upgradeArch", {m->Arch, std::string(kBuildArch)});
  } else if (update::CompareVersions(m->Version, installed) == 1) {
    inv.out_("upgradeWould", {m->Version, installed});
  } else {
    inv.out_("upgradeCurrent", {installed});
  }
  return kExitOK;
}

int cmdUpgrade(const Invocation& inv) { return upgradeWith(inv, UpgradeEnv{}); }

int upgradeWith(const Invocation& inv, const UpgradeEnv& env) {
  bool dry = false;
  std::string passFile;
  std::string configDir(base::kDefaultConfigDir);
  std::string binary(kDefaultBinary);
  FlagSet flags;
  flags.Bool("dry-run", &dry);
  flags.String("passphrase-file", &passFile);
  flags.String("config-dir", &configDir);
  flags.String("binary", &binary);
  const FlagSet::Parsed parsed = flags.Parse(inv.args);
  // Nothing may follow the options, and a blank path names no directory or executable.
  if (parsed.outcome != FlagSet::Outcome::kOk || !parsed.rest.empty() || base::IsBlank(configDir) ||
      base::IsBlank(binary)) {
    inv.err_("usage");
    return kExitUsage;
  }
  const bool root = env.isRoot ? env.isRoot() : ::geteuid() == 0;
  if (!dry && !root) {
    inv.err_("needRoot");
    return kExitFailed;
  }
  auto pass = passphrase(passFile);  // wiped when the command returns
  if (!pass) {
    inv.fail(pass.error());
    return kExitFailed;
  }
  Context ctx;
  base::ScopedSignalCancel signals(ctx);
  if (dry) return dryRun(ctx, inv, env);

  auto lock = lockUpgrade(inv.dataRoot);
  if (!lock) {
    if (lock.error().Is(ErrorCode::kLocked)) {
      inv.out_("upgradeBusy");
      return kExitOK;
    }
    inv.fail(lock.error());
    return kExitFailed;
  }

  std::ostream& out = *inv.out;
  // One flushed line each: under a service manager or a pipe, progress shows as it happens.
  auto print = [&out](std::string_view line) { out << line << '\n' << std::flush; };

  const update::Systemctl systemctl{inv.dataRoot, env.systemctl};
  SystemdServices services(systemctl);
  net::CurlTransport curl;
  net::Transport* client = env.transport != nullptr ? env.transport : &curl;
  const std::vector<std::string> feed = FeedOf(env);

  update::Options u;
  u.Current = std::string(settings::kVersion);
  u.Arch = std::string(kBuildArch);
  u.BinaryPath = binary;
  u.DataRoot = inv.dataRoot;
  u.ConfigDir = configDir;
  u.HealthTimeout = kHealthTimeout;
  u.PublicKey = env.publicKey;
  u.ListUnits = [&systemctl] { return systemctl.ListUnits(); };
  u.Restart = [&systemctl](const std::string& name) { return systemctl.Restart(name); };
  u.Active = [&systemctl](const std::string& name) { return systemctl.Active(name); };
  u.Heartbeat = [&systemctl](const std::string& name) { return systemctl.Heartbeat(name); };
  u.Fetch = [&](const Context& c) {
    return update::FetchVerified(c, feed, env.publicKey, client, kUpgradeTimeout);
  };
  u.Download = [client](const Context& c, const update::Manifest& m) {
    return update::DownloadGET(c, client, m, kUpgradeTimeout);
  };
  u.Log = [&print](const std::string& line) { print(base::LogSafe(line)); };

  reconcile::Options r;
  r.Root = inv.dataRoot;
  r.ConfigDir = configDir;
  r.Passphrase = pass->has_value() ? &**pass : nullptr;
  r.GPU = env.gpu;
  r.System = &services;
  r.LedgerURLs = env.ledgerURLs;
  r.Log = print;  // its lines come escaped and redacted
  // The error may quote x-accounts.toml: out_ escapes it.
  auto reconcileReported = [&] {
    if (auto st = reconcile::Run(ctx, r); !st) inv.out_("upgradeReconcile", {st.error().text});
  };

  // An update that was cut off after replacing the executable is finished first. Should that
  // fail, the machine is left as it is for the operator: a new run would back up whatever is
  // installed now as the executable to return to.
  const update::Applied recovered = update::Recover(ctx, u);
  if (recovered.err) {
    inv.fail(*recovered.err);
    return kExitFailed;
  }
  if (recovered.outcome == update::kOutcomeOK) {
    PrintUpdated(inv);
  } else if (recovered.outcome == update::kOutcomeRolledBack) {
    inv.err_("upgradeRolled");
  }

  reconcileReported();
  const update::Applied applied = update::Apply(ctx, u);
  if (applied.err) {
    inv.fail(*applied.err);
    return kExitFailed;
  }
  if (applied.outcome == update::kOutcomeRolledBack) {
    inv.err_("upgradeRolled");
    (void)reconcile::Run(ctx, r);
    return kExitFailed;
  }
  if (applied.outcome == update::kOutcomeOK) {
    PrintUpdated(inv);
  } else if (auto e = ctx.err()) {
    // A signal cut the check short: that is not "no newer release".
    inv.fail(*e);
    return kExitFailed;
  } else {
    inv.out_("upgradeNone");
  }
  reconcileReported();
  // A release taken back by the recovery counts as a failed update until one is installed.
  const bool rolledBack = recovered.outcome == update::kOutcomeRolledBack;
  return rolledBack && applied.outcome != update::kOutcomeOK ? kExitFailed : kExitOK;
}

}  // namespace zarn::cli
