#include <unistd.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "update/buffer.hpp"
#include "update/floor.hpp"
#include "update/install.hpp"
#include "update/result.hpp"

namespace zarn::update {
namespace {

using std::chrono::milliseconds;

Time NowOf(const Options& opts) {
  if (opts.Now) return opts.Now();
  return std::chrono::floor<milliseconds>(std::chrono::system_clock::now());
}

void SleepOf(const Context& ctx, const Options& opts, milliseconds d) {
  if (opts.Sleep) {
    opts.Sleep(d);
  } else {
    ctx.sleepFor(d);
  }
}

void LogOf(const Options& opts, const std::string& line) {
  if (opts.Log) opts.Log(line);
}

// t + d without overflowing, for clocks that tests set to extreme values.
Time AddSaturating(Time t, milliseconds d) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &out)) {
    out = d.count() > 0 ? std::numeric_limits<std::int64_t>::max()
                        : std::numeric_limits<std::int64_t>::min();
  }
  return Time(milliseconds(out));
}

std::optional<base::Owner> ResultOwnerOf(const Options& opts) {
  if (opts.ResultOwner) return opts.ResultOwner();
  if (::geteuid() != 0) return std::nullopt;
  return base::LookupAccount(base::kServiceAccount);
}

Status WriteResult(const Options& opts, std::string_view to, std::string_view outcome) {
  return writeResult(opts.DataRoot, opts.Current, to, outcome, false, ResultOwnerOf(opts));
}

Applied None(std::optional<Error> err = std::nullopt) {
  return {std::string(kOutcomeNone), std::move(err)};
}
Applied RolledBack(std::optional<Error> err = std::nullopt) {
  return {std::string(kOutcomeRolledBack), std::move(err)};
}

// Records `version` in the version floor unless it holds a newer one; gives the floor.
Result<std::string> raiseFloor(const Options& opts, std::string_view version) {
  auto floor = RaiseFloor(opts.DataRoot, version);
  if (!floor) return Fail(floor.error());
  if (!floor->Ignored.empty()) {
    LogOf(opts, "version floor " + base::JoinPath(opts.DataRoot, kFloorFile) +
                    " was not the updater's (" + floor->Ignored + "); written again");
  }
  return std::move(floor->Version);
}

void Tell(const Options& opts, HealthStep::Stage stage, const std::string& name, std::size_t index,
          std::size_t count, milliseconds waited, std::string error = {}) {
  if (!opts.OnHealth) return;
  opts.OnHealth(
      HealthStep{stage, name, index, count, waited, opts.HealthTimeout, std::move(error)});
}

// waitHealthy, telling `probe` the time waited since `since` before each probe.
Status waitHealthyTelling(const Context& ctx, const Options& opts, const std::string& name,
                          Time since, const std::function<void(milliseconds)>& probe) {
  const Time deadline = AddSaturating(NowOf(opts), opts.HealthTimeout);
  for (;;) {
    if (probe) probe(std::max(milliseconds(0), NowOf(opts) - since));
    if (healthy(opts, name, since)) return {};
    if (!(NowOf(opts) < deadline)) return Fail(name + " did not heartbeat");
    if (auto e = ctx.err()) return Fail(*e);
    SleepOf(ctx, opts, kHealthPoll);
  }
}

std::optional<Error> MissingHook(const Options& opts) {
  const char* missing = !opts.Fetch       ? "Fetch"
                        : !opts.Download  ? "Download"
                        : !opts.ListUnits ? "ListUnits"
                        : !opts.Restart   ? "Restart"
                                          : nullptr;
  if (missing == nullptr) return std::nullopt;
  return Error{ErrorCode::kFailed, std::string("update: no ") + missing + " hook"};
}

}  // namespace

bool healthy(const Options& opts, const std::string& name, Time since) {
  if (opts.Active && !opts.Active(name)) return false;
  if (!opts.Heartbeat) return false;
  const std::optional<Time> beat = opts.Heartbeat(name);
  if (!beat || *beat < since) return false;
  if (opts.Started) {
    const std::optional<Time> started = opts.Started(name);
    if (!started || *beat < *started) return false;
  }
  // Now - beat <= timeout, written so that no subtraction can overflow.
  return NowOf(opts) <= AddSaturating(*beat, opts.HealthTimeout);
}

Status waitHealthy(const Context& ctx, const Options& opts, const std::string& name, Time since) {
  return waitHealthyTelling(ctx, opts, name, since, {});
}

Status restartHealthy(const Context& ctx, const Options& opts,
                      const std::vector<std::string>& names) {
  // One at a time, so a release that breaks the agents takes down at most one of them. Each
  // instance's heartbeat must come after its own restart: with one early moment for all, the
  // old process of an instance restarted later would pass a broken release.
  using Stage = HealthStep::Stage;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const std::size_t index = i + 1;
    const Time since = NowOf(opts);
    const auto waited = [&] { return std::max(milliseconds(0), NowOf(opts) - since); };
    Tell(opts, Stage::kRestarting, name, index, names.size(), milliseconds(0));
    auto st = opts.Restart(name);
    if (st) {
      st = waitHealthyTelling(ctx, opts, name, since, [&](milliseconds w) {
        Tell(opts, Stage::kWaiting, name, index, names.size(), w);
      });
    }
    if (!st) {
      Tell(opts, Stage::kFailed, name, index, names.size(), waited(), st.error().text);
      return st;
    }
    Tell(opts, Stage::kHealthy, name, index, names.size(), waited());
  }
  return {};
}

std::vector<std::string> activeUnits(const Options& opts, const std::vector<std::string>& names) {
  if (!opts.Active) return names;
  std::vector<std::string> out;
  for (const std::string& name : names) {
    if (opts.Active(name)) out.push_back(name);
  }
  return out;
}

Status restartAll(const Options& opts, const std::vector<std::string>& names) {
  Status first;
  for (const std::string& name : names) {
    auto st = opts.Restart(name);
    if (!st && first) first = st;
  }
  return first;
}

Result<std::string> DownloadGET(const Context& ctx, net::Transport* client, const Manifest& m,
                                std::chrono::milliseconds timeout,
                                const std::function<void(std::size_t)>& onBytes) {
  net::CurlTransport curl;
  net::Transport& transport = client != nullptr ? *client : curl;
  const std::int64_t size = std::clamp<std::int64_t>(m.Size, 0, kMaxPackageSize);

  // The body goes straight into one buffer of the announced size: the package is held once.
  std::string body;
  net::Request req;
  req.method = "GET";
  req.url = m.URL;
  req.timeout = timeout;
  req.followRedirects = true;
  req.maxBody = static_cast<std::size_t>(size) + 1;
  req.sink = [&body, &req, &onBytes](std::string_view chunk) -> Status {
    if (body.capacity() < req.maxBody) detail::ReserveLarge(body, req.maxBody);
    body.append(chunk);
    if (onBytes) onBytes(body.size());
    return {};
  };
  auto resp = transport.Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail("package HTTP " + std::to_string(resp->status));
  // A transport that ignores the sink leaves the bytes in the response.
  if (body.empty() && !resp->body.empty()) body = std::move(resp->body);
  if (body.size() > req.maxBody) body.resize(req.maxBody);
  return body;
}

Applied Apply(const Context& ctx, const Options& opts) {
  if (auto missing = MissingHook(opts)) return None(std::move(missing));

  // The version floor, seeded with the running release on the first run: from then on no
  // feed can take this machine back below what it has run, whatever executable is in place.
  auto floor = raiseFloor(opts, opts.Current);
  if (!floor) return None(floor.error());

  // 1-2. The manifest, verified again here whatever the hook did, and still current: a host
  // that keeps serving an old manifest holds a machine back only until it expires.
  auto bytes = opts.Fetch(ctx);
  if (!bytes) {
    LogOf(opts, "feed unreachable");
    return None();
  }
  auto manifest = Verify(*bytes, opts.PublicKey);
  if (!manifest) return None(manifest.error());
  const Manifest& m = *manifest;
  if (auto stale = ExpiredLine(m, NowOf(opts))) {
    LogOf(opts, *stale);
    return None();
  }

  // 3-4. Does it apply here? Never below the floor, even when newer than what is installed.
  if (m.Arch != opts.Arch) {
    LogOf(opts, "feed arch " + m.Arch + " skipped");
    return None();
  }
  if (CompareVersions(m.Version, opts.Current) != 1) {
    LogOf(opts, "no newer release");
    return None();
  }
  if (auto below = BelowFloorLine(m, *floor)) {
    LogOf(opts, *below);
    return None();
  }

  // 5-7. Package and executable. A size difference reads as a digest mismatch.
  auto package = opts.Download(ctx, m);
  if (!package) return None(package.error());
  if (static_cast<std::int64_t>(package->size()) != m.Size ||
      base::ToLowerASCII(SumHex(*package)) != m.SHA256) {
    return None(Error{ErrorCode::kFailed, "sha256 mismatch"});
  }
  auto binary = ExtractBinary(*package);
  if (!binary) return None(binary.error());
  std::string().swap(*package);  // only the executable is needed from here on

  // 8-9. Backup, then install. From the install until the result is written a marker in the
  // backup directory says what was under way, so an interrupted run is finished by the next.
  auto backup = Backup(opts.DataRoot, opts.BinaryPath, opts.ConfigDir, NowOf(opts),
                       [&opts](const std::string& line) { LogOf(opts, line); });
  if (!backup) return None(backup.error());
  const Pending pending{opts.Current, m.Version, SumHex(*binary), std::string(kStateInstalling)};
  if (auto st = writePending(backup->dir, pending); !st) return None(st.error());
  if (auto st = InstallBinary(opts.BinaryPath, *binary); !st) {
    (void)clearPending(backup->dir);
    return None(st.error());
  }
  std::string().swap(*binary);

  // 10. The instances an operator left running; without the list nothing can be checked:
  // take the release back.
  auto listed = opts.ListUnits();
  if (!listed) {
    (void)rollBack(opts, *backup, pending, {});
    return RolledBack(listed.error());
  }
  const std::vector<std::string> names = activeUnits(opts, *listed);
  return finish(ctx, opts, *backup, pending, names);
}

Applied finish(const Context& ctx, const Options& opts, const BackupDir& backup,
               const Pending& pending, const std::vector<std::string>& names) {
  // 11-13. Restart and wait; roll back on the first instance that does not come back.
  if (auto st = restartHealthy(ctx, opts, names); !st) {
    LogOf(opts, "health failed, rolling back");
    if (auto rolled = rollBack(opts, backup, pending, names); !rolled) {
      return RolledBack(rolled.error());
    }
    (void)PruneBackups(opts.DataRoot, kKeepBackups);
    return RolledBack();
  }

  // 14-16. Success. The release proved itself: it becomes the floor. Should that fail, the
  // marker stays and the next run confirms the release again and records it.
  if (auto raised = raiseFloor(opts, pending.To); !raised) {
    return {std::string(kOutcomeOK), raised.error()};
  }
  if (auto st = WriteResult(opts, pending.To, kOutcomeOK); !st) {
    return {std::string(kOutcomeOK), st.error()};
  }
  (void)clearPending(backup.dir);
  if (auto st = PruneBackups(opts.DataRoot, kKeepBackups); !st) {
    LogOf(opts, "backup prune: " + st.error().text);
  }
  LogOf(opts, "updated " + pending.From + " -> " + pending.To);
  return {std::string(kOutcomeOK), std::nullopt};
}

Status rollBack(const Options& opts, const BackupDir& backup, Pending pending,
                const std::vector<std::string>& names) {
  pending.State = std::string(kStateRollingBack);
  (void)writePending(backup.dir, pending);
  // A restore that fails leaves the marker: the next run tries again. A backup that holds no
  // executable (there was none before this update) can never be restored, and its marker
  // would stop every later run.
  if (auto restored = restore(opts.BinaryPath, backup.dir); !restored) {
    if (!backup.dir.exists(kDigestFile) && !backup.dir.exists(kBinaryName)) {
      (void)clearPending(backup.dir);
    }
    return restored;
  }
  (void)restartAll(opts, names);
  (void)WriteResult(opts, pending.To, kOutcomeRolledBack);
  (void)clearPending(backup.dir);
  return {};
}

Applied Recover(const Context& ctx, const Options& opts) {
  auto found = findPending(opts.DataRoot);
  if (!found) return None(found.error());
  if (!*found) return None();
  auto& [backup, pending] = **found;
  LogOf(opts, "interrupted update " + pending.From + " -> " + pending.To + " found");

  auto installed = FileSumHex(opts.BinaryPath);
  auto kept = backup.dir.read(kDigestFile, 256);
  const std::string old = kept ? base::ToLowerASCII(base::Trim(*kept)) : std::string();
  const bool isNew = installed && *installed == pending.NewSHA256;
  const bool isOld = installed && !old.empty() && *installed == old;

  if (isOld && pending.State == kStateInstalling) {
    // Cut off before the new executable took its place: nothing was installed.
    (void)clearPending(backup.dir);
    LogOf(opts, "the installed executable was never replaced");
    return None();
  }
  auto listed = opts.ListUnits ? opts.ListUnits() : Result<std::vector<std::string>>();
  const std::vector<std::string> names =
      listed ? activeUnits(opts, *listed) : std::vector<std::string>{};
  if (isNew && pending.State == kStateInstalling && listed) {
    // The new executable is in place but was never confirmed: check it now.
    return finish(ctx, opts, backup, pending, names);
  }
  // Anything else (a rollback under way, an unknown executable, no unit list): the recorded,
  // digest-checked backup goes back.
  if (auto rolled = rollBack(opts, backup, pending, names); !rolled) {
    return RolledBack(rolled.error());
  }
  if (!listed) return RolledBack(listed.error());
  return RolledBack();
}

}  // namespace zarn::update