// upgrade-now: brings the machine to the newest signed release, with the derived agents
// reconciled before and after, one run at a time.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <ostream>

#include "base/files.hpp"
#include "base/redact.hpp"
#include "base/settings.hpp"
#include "base/signals.hpp"
#include "base/strings.hpp"
#include "cli/flags.hpp"
#include "cli/progress.hpp"
#include "cli/upgrade.hpp"
#include "reconcile/reconcile.hpp"
#include "update/feed.hpp"
#include "update/floor.hpp"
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

// Another run may replace a lock file that is not root's only while this one examines it.
constexpr int kLockTries = 8;

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Nobody but root can open it, so nobody but a run can hold it.
bool RootsOnly(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & 077) == 0; }

// Puts a new lock file in place of `old`, the file examined at the lock's name, and returns it
// held; nothing when another run replaced `old` first. The new file is locked before it takes
// the name, so no run ever finds it there unheld, and the name is exchanged, not overwritten:
// what came off it is checked to be `old`, and put back when it is not.
Result<std::optional<base::File>> replaceLock(const base::Dir& root, const struct stat& old) {
  const std::string tmp = "." + std::string(kUpgradeLock) + "." + std::to_string(::getpid());
  if (root.exists(tmp)) (void)root.remove(tmp);  // a dead run's, of the same pid
  auto fresh = root.openFile(tmp, O_RDWR | O_CREAT | O_EXCL, kLockMode);
  if (!fresh) return Fail(fresh.error());
  const auto drop = [&] { (void)root.remove(tmp); };
  if (auto locked = fresh->lock(false); !locked) {
    drop();
    return Fail(locked.error());
  }
  auto mine = fresh->stat();
  if (!mine) {
    drop();
    return Fail(mine.error());
  }
  const std::string name(kUpgradeLock);
  if (::renameat2(root.fd(), tmp.c_str(), root.fd(), name.c_str(), RENAME_EXCHANGE) != 0) {
    const int err = errno;
    // A file system without exchange: the check and the rename are two steps there.
    auto named = root.lstat(name);
    if (err == EINVAL && named && SameFile(*named, old) &&
        ::renameat(root.fd(), tmp.c_str(), root.fd(), name.c_str()) == 0) {
      return std::optional<base::File>(std::move(*fresh));
    }
    drop();
    return Fail(SysError("rename", root.pathOf(name), err));
  }
  auto displaced = root.lstat(tmp);
  if (displaced && SameFile(*displaced, old)) {
    (void)root.remove(tmp);
    return std::optional<base::File>(std::move(*fresh));
  }
  // Another run got there first: its file goes back, this one goes.
  (void)::renameat2(root.fd(), tmp.c_str(), root.fd(), name.c_str(), RENAME_EXCHANGE);
  if (auto back = root.lstat(tmp); back && SameFile(*back, *mine)) drop();
  return std::optional<base::File>();
}

// "Updated FROM -> TO." from the result record the run just wrote.
void PrintUpdated(const Invocation& inv) {
  const update::LoadedResult r = update::LoadResult(inv.dataRoot);
  if (r.found && !r.err) inv.out_("upgradeOk", {r.doc.From, r.doc.To});
}

}  // namespace

Status secureDataRoot(const base::Dir& root, const std::optional<base::Owner>& service) {
  auto st = root.stat();
  if (!st) return Fail(st.error());
  if (st->st_uid == 0 && (st->st_mode & 022) == 0) return {};
  // What the packaged tmpfiles entry corrects: an older installation gave the data root to the
  // service account. Any other owner, or a directory that others may write (an operator's
  // --data-dir /tmp), is not ours to change.
  if (service && service->uid != 0 && st->st_uid == service->uid) {
    if (auto owned = root.chown(0, 0); !owned) return owned;
    return root.chmod(kRootMode);
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st->st_mode & 07777));
  return Fail("data root " + root.path() + " must be root's and writable by root only (owner " +
              std::to_string(st->st_uid) + ", mode " + mode +
              "); make it root:root 0755 or choose another --data-dir");
}

Result<base::File> lockUpgrade(const std::string& dataRoot, const AccountLookup& service) {
  auto root = base::Dir::Make(dataRoot, kRootMode);
  if (!root) return Fail(root.error());
  if (::geteuid() != 0) return root->lock(kUpgradeLock, kLockMode, false);
  if (auto st =
          secureDataRoot(*root, service ? service() : base::LookupAccount(base::kServiceAccount));
      !st) {
    return Fail(st.error());
  }
  // Only root writes the data root now, so only another run can change the name; runs retry
  // when they meet one that did.
  for (int tries = 0; tries < kLockTries; ++tries) {
    auto f = root->openFile(kUpgradeLock, O_RDONLY);
    if (!f && f.error().Is(ErrorCode::kNotFound)) {
      // Made here, in a directory only root writes: root's from the start.
      auto made = root->openFile(kUpgradeLock, O_RDWR | O_CREAT | O_EXCL, kLockMode);
      if (!made && made.error().Is(ErrorCode::kExists)) continue;
      if (!made) return Fail(made.error());
      if (auto locked = made->lock(false); !locked) return Fail(locked.error());
      return made;
    }
    if (!f) return Fail(f.error());  // a link, a FIFO, a directory: refused, never followed
    auto st = f->stat();
    if (!st) return Fail(st.error());
    if (RootsOnly(*st)) {
      // Nobody but a run can hold it: held means busy.
      if (auto locked = f->lock(false); !locked) return Fail(locked.error());
      auto now = f->stat();
      auto named = root->lstat(kUpgradeLock);
      if (!now || !named || !SameFile(*named, *now)) continue;  // replaced while we waited
      if (now->st_nlink == 1) {
        if ((now->st_mode & 07777) != kLockMode) (void)f->chmod(kLockMode);
        return std::move(*f);
      }
      // Linked somewhere else too: never changed, only replaced (while we hold it).
    }
    // Anyone who can open the file can hold the lock (flock needs no write access): one that
    // is not root's own, left from when the service account owned the data root, is replaced.
    auto fresh = replaceLock(*root, *st);
    if (!fresh) return Fail(fresh.error());
    if (*fresh) return std::move(**fresh);
  }
  return Fail(ErrorCode::kLocked, "locked");
}

int dryRun(const Context& ctx, const Invocation& inv, const UpgradeEnv& env) {
  // No client of the command's: the feed's own 30-second time-out applies.
  const auto now = std::chrono::system_clock::now();
  auto bytes = update::FetchVerified(ctx, FeedOf(env), env.publicKey, env.transport,
                                     update::kFeedTimeout, now);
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
  // What a full run would refuse, it would not install: the floor is only read here, and only
  // when it is the updater's own.
  auto floor = update::LoadFloor(inv.dataRoot);
  const std::string lowest = floor && floor->Ignored.empty() ? floor->Version : std::string();
  const bool newer = update::CompareVersions(m->Version, installed) == 1;
  std::optional<std::string> refused = update::ExpiredLine(*m, now);
  if (!refused && m->Arch == kBuildArch && newer) refused = update::BelowFloorLine(*m, lowest);
  if (refused) {
    *inv.out << base::LogSafe(*refused) << '\n';
    inv.out_("upgradeCurrent", {installed});
  } else if (m->Arch != kBuildArch) {
    inv.out_("upgradeArch", {m->Arch, std::string(kBuildArch)});
  } else if (newer) {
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
  // A packaged executable is the package manager's to update, in a dry run too: what the feed
  // offers is not what the package manager would install.
  auto owners = PackagesOwning(binary, env.dpkgQuery);
  if (!owners) {
    inv.fail(owners.error());
    return kExitFailed;
  }
  if (!owners->empty()) {
    inv.fail(Error{ErrorCode::kFailed, PackagedRefusal(binary, *owners)});
    return kExitFailed;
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

  auto lock = lockUpgrade(inv.dataRoot, env.serviceAccount);
  if (!lock) {
    if (lock.error().Is(ErrorCode::kLocked)) {
      inv.out_("upgradeBusy");
      return kExitOK;
    }
    inv.fail(lock.error());
    return kExitFailed;
  }

  std::ostream& out = *inv.out;
  // On a terminal, standard error shows the download and the health waits as they go.
  UpgradeProgress progress(*inv.err, isTerminal(*inv.err), StderrColumns());
  // One flushed line each: under a service manager or a pipe, progress shows as it happens.
  auto print = [&out, &progress](std::string_view line) {
    progress.clear();
    out << line << '\n' << std::flush;
  };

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
  u.Started = [&systemctl](const std::string& name) { return systemctl.Started(name); };
  u.Fetch = [&](const Context& c) {
    return update::FetchVerified(c, feed, env.publicKey, client, kUpgradeTimeout,
                                 std::chrono::system_clock::now());
  };
  u.Download = [client, &progress](const Context& c, const update::Manifest& m) {
    progress.downloadStarted(m.Version, m.Size);
    auto got = update::DownloadGET(c, client, m, kUpgradeTimeout,
                                   [&progress](std::size_t n) { progress.downloaded(n); });
    progress.downloadEnded(got.has_value());
    return got;
  };
  u.OnHealth = [&progress](const update::HealthStep& step) { progress.health(step); };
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
