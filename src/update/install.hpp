// One update run: take the verified manifest, download and check the package, take the
// executable out of it, back up what it replaces, install it, restart every agent instance and
// wait for each to heartbeat, and put the old executable back when one does not. The outside
// world (clock, pause, feed, download, systemd, log) comes in through hooks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/dir.hpp"
#include "base/error.hpp"
#include "net/http.hpp"
#include "update/feed.hpp"

namespace zarn::update {

// Instants at millisecond resolution, as heartbeat files hold them.
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::milliseconds>;

inline constexpr std::string_view kOutcomeNone = "none";
inline constexpr std::string_view kBinaryName = "zarn-agent";
inline constexpr std::string_view kBackupsDir = "backups";
inline constexpr std::string_view kWalletsDir = "wallets";  // the wallets in root's custody
inline constexpr int kKeepBackups = 5;
inline constexpr std::chrono::milliseconds kDownloadTimeout{120000};
inline constexpr std::chrono::milliseconds kHealthPoll{200};

// How one instance's restart and health wait are getting on, for a display. Instances are
// numbered from 1 in the order they are restarted.
struct HealthStep {
  enum class Stage {
    kRestarting,  // the restart was asked for
    kWaiting,     // before each probe of the health wait
    kHealthy,     // the wait ended with a heartbeat
    kFailed,      // the restart or the wait failed (error says how)
  };
  Stage stage = Stage::kRestarting;
  std::string name;
  std::size_t index = 0;
  std::size_t count = 0;
  std::chrono::milliseconds waited{0};  // since the restart was asked for, by the run's clock
  std::chrono::milliseconds timeout{0};
  std::string error;
};

struct Options {
  std::string Current;     // installed program version
  std::string Arch;        // CPU architecture of this executable
  std::string BinaryPath;  // the installed executable
  std::string DataRoot;    // holds backups/ and update-result.json
  std::string ConfigDir;   // backed up when it is a directory; empty for none
  // How long each restarted instance has to heartbeat, and the greatest age of a heartbeat
  // that counts.
  std::chrono::milliseconds HealthTimeout{180000};
  std::string PublicKey;  // feed key text; blank selects the built-in keys

  // Optional: the system clock, and a pause that the run's context cuts short.
  std::function<Time()> Now;
  std::function<void(std::chrono::milliseconds)> Sleep;
  // Required.
  std::function<Result<std::vector<std::string>>()> ListUnits;
  std::function<Status(const std::string& name)> Restart;
  // Optional: not consulted when absent.
  std::function<bool(const std::string& name)> Active;
  // Optional: without it no instance is ever healthy.
  std::function<std::optional<Time>(const std::string& name)> Heartbeat;
  // Optional: when the instance's running process started (nothing when none runs); when set,
  // only a heartbeat stamped at or after that start counts, so the last stamp of the process
  // that the restart stopped never passes a release that does not heartbeat.
  std::function<std::optional<Time>(const std::string& name)> Started;
  // Required.
  std::function<Result<std::string>(const Context&)> Fetch;
  std::function<Result<std::string>(const Context&, const Manifest&)> Download;
  // Optional: lines are dropped when absent.
  std::function<void(const std::string& line)> Log;
  // Who gets update-result.json; absent: the service account when running as root.
  std::function<std::optional<base::Owner>()> ResultOwner;
  // Optional: told of each step of the restarts and health waits as it happens; it changes
  // nothing in the run.
  std::function<void(const HealthStep&)> OnHealth;
};

// One backup's stamp directory, held open from the backup until a restore, so that nothing
// renamed in between can put another executable in its place.
struct BackupDir {
  std::string path;
  base::Dir dir;
};

// Both parts count: "ok" with an error means the release is installed and healthy but its
// result record (or the version floor) could not be written.
struct Applied {
  std::string outcome;  // kOutcomeOK, kOutcomeRolledBack or kOutcomeNone
  std::optional<Error> err;
};

// One update run. Beyond the manifest's signature, a release is taken only from a manifest that
// has not expired by Now and whose version is not older than the version floor (floor.hpp): both
// end the run with "none" and a line to log. The floor is seeded with Current when the run
// begins and raised to a release once every instance came back with it; a rollback leaves it.
Applied Apply(const Context& ctx, const Options& opts);

// What an update run was doing, kept as pending.json in its backup directory from just before
// the new executable is installed until the run's result is written.
inline constexpr std::string_view kPendingFile = "pending.json";
inline constexpr std::string_view kStateInstalling = "installing";
inline constexpr std::string_view kStateRollingBack = "rolling-back";
inline constexpr std::string_view kDigestFile = "zarn-agent.sha256";
struct Pending {
  std::string From;
  std::string To;
  std::string NewSHA256;  // of the executable being installed
  std::string State;      // kStateInstalling or kStateRollingBack
};

// Finishes a run that was cut off (killed, power lost) between installing a new executable and
// writing its result, found by the marker in the newest backup that has one: the installed
// executable is confirmed with a health check, or the recorded, digest-checked backup is put
// back; then the result is written. Nothing pending gives "none" without an error.
Applied Recover(const Context& ctx, const Options& opts);

// The pieces of Apply and Recover.
Status writePending(const base::Dir& backupDir, const Pending& p);
Status clearPending(const base::Dir& backupDir);
Result<std::optional<std::pair<BackupDir, Pending>>> findPending(const std::string& dataRoot);
Applied finish(const Context& ctx, const Options& opts, const BackupDir& backup,
               const Pending& pending, const std::vector<std::string>& names);
Status rollBack(const Options& opts, const BackupDir& backup, Pending pending,
                const std::vector<std::string>& names);
// SHA-256 of a file of root's own (the installed executable), as lower-case hex.
Result<std::string> FileSumHex(const std::string& path);
bool IsStamp(std::string_view name);

// GET of the package URL with no headers of its own; at most Size + 1 bytes are read, so a
// longer body shows up as a size mismatch. Other statuses give "package HTTP %d". onBytes, when
// given, is told the number of bytes received so far after each piece that arrives.
Result<std::string> DownloadGET(const Context& ctx, net::Transport* client, const Manifest& m,
                                std::chrono::milliseconds timeout = kDownloadTimeout,
                                const std::function<void(std::size_t received)>& onBytes = {});

// The executable in a package: the package itself when it is a bare ELF file, otherwise the
// first regular file named zarn-agent in a gzip-compressed tar archive. Entry names that
// climb out of the archive or are absolute refuse the whole package.
Result<std::string> ExtractBinary(std::string_view package);

// What the backup of one agent directory may take. The tree is the service account's: unbounded,
// it could fill the backup's file system (a sparse file counts by its size, as its copy is
// written out whole) or nest directories deeper than root has descriptors, and so stop every
// update before it installs.
struct TreeLimits {
  int depth;            // directory levels below the agent directory
  std::size_t entries;  // files and directories copied
  std::uint64_t bytes;  // the sizes of the files copied
};
inline constexpr TreeLimits kAgentBackupLimits{8, 1024, std::uint64_t{64} << 20};

// Copies the executable (with its SHA-256 in zarn-agent.sha256), the configuration tree, every
// agent directory and the wallets tree to <dataRoot>/backups/<STAMP>/, flushed to disk. backups/
// and the stamp directory are root's only (0700); a stamp directory that already exists is
// refused. Each agent directory is copied within kAgentBackupLimits, without entering other
// file systems; what lies beyond is left out, and an agent directory that cannot be copied is
// left out whole, each with one line to log. Any other failure removes the partial backup.
Result<BackupDir> Backup(const std::string& dataRoot, const std::string& binaryPath,
                         const std::string& configDir, Time at,
                         const std::function<void(const std::string&)>& log = {});
// 20250102T030405Z: the UTC time of a backup, which is also its directory name.
std::string BackupStamp(Time at);
// Writes <path>.new (mode 0755), flushes it to disk and renames it over path.
Status InstallBinary(const std::string& path, std::string_view bytes);
// Puts the backed-up executable back at path (0755, flushed), after checking it against the
// SHA-256 recorded at backup time.
Status restore(const std::string& path, const base::Dir& backupDir);
// Removes all but the `keep` newest stamped backups; other entries are left alone.
Status PruneBackups(const std::string& dataRoot, int keep);

// Tree and file copies that never follow a symbolic link. copyDir makes dstParent/name (0755)
// and skips everything that is neither a directory nor a regular file; copyFile writes
// <dstName>.tmp with mode, flushes it and renames it.
Status copyDir(const base::Dir& src, const base::Dir& dstParent, std::string_view name);
Status copyFile(const base::Dir& srcDir, std::string_view srcName, const base::Dir& dstDir,
                std::string_view dstName, mode_t mode);

// The health steps of Apply, with its defaults for absent hooks.
// Restarts each instance in turn and waits for a heartbeat written after its own restart.
Status restartHealthy(const Context& ctx, const Options& opts,
                      const std::vector<std::string>& names);
// The listed instances that are active (all of them without an Active hook): an instance the
// operator stopped is neither restarted nor waited for.
std::vector<std::string> activeUnits(const Options& opts, const std::vector<std::string>& names);
Status waitHealthy(const Context& ctx, const Options& opts, const std::string& name, Time since);
bool healthy(const Options& opts, const std::string& name, Time since);
Status restartAll(const Options& opts, const std::vector<std::string>& names);

}  // namespace zarn::update
