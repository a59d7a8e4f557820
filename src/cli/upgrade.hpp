// upgrade-now: the pieces of the command, and what it reaches the world through. The command
// itself always uses the defaults below (the built-in feed and key, libcurl, the systemctl
// and graphics tools of the system directories, the default ledger bases); tests hand in their
// own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/dir.hpp"
#include "base/error.hpp"
#include "cli/commands.hpp"
#include "cli/shared.hpp"
#include "gpu/gpu.hpp"
#include "net/http.hpp"
#include "reconcile/reconcile.hpp"
#include "update/systemctl.hpp"

namespace zarn::cli {

inline constexpr std::string_view kUpgradeLock = "upgrade.lock";
inline constexpr std::string_view kDefaultBinary = "/usr/bin/zarn-agent";
inline constexpr std::string_view kDpkgQuery = "dpkg-query";

// The CPU architecture of this build, as release feeds name it.
#if defined(__x86_64__)
inline constexpr std::string_view kBuildArch = "amd64";
#elif defined(__aarch64__)
inline constexpr std::string_view kBuildArch = "arm64";
#else
#error "release feeds name amd64 and arm64 builds only"
#endif

// systemd, reached through the updater's Systemctl, as the reconciliation's service control.
class SystemdServices : public reconcile::System {
 public:
  explicit SystemdServices(update::Systemctl s) : s_(std::move(s)) {}
  Status EnableNow(const std::string& name) override { return s_.EnableNow(name); }
  Status Stop(const std::string& name) override { return s_.Stop(name); }

 private:
  update::Systemctl s_;
};

// Who the agent services run as; nothing when the account does not exist here.
using AccountLookup = std::function<std::optional<base::Owner>()>;

struct UpgradeEnv {
  std::vector<std::string> feed;  // empty: update::DefaultFeed()
  std::string publicKey;          // blank: the built-in feed key
  // For the feed and the package; null: libcurl (with its own time-outs in a dry run).
  net::Transport* transport = nullptr;
  std::function<bool()> isRoot;         // null: the effective user id is 0
  std::string systemctl;                // empty: systemctl of the system directories
  const gpu::Runner* gpu = nullptr;     // null: the graphics tools of the system directories
  std::vector<std::string> ledgerURLs;  // empty: the default ledger bases
  AccountLookup serviceAccount;         // null: the zarn-agent account
  // Asked which package owns the executable; empty: dpkg-query of the system directories.
  std::string dpkgQuery;
};

// The packages that own path according to dpkg-query (a bare name is found only in the system
// directories, and its absence means no package owns anything), also under the path's
// directory with links resolved (/bin/x is /usr/bin/x on a merged /usr). Empty when no package
// owns it; an error when dpkg-query fails otherwise.
Result<std::vector<std::string>> PackagesOwning(const std::string& path,
                                                std::string_view dpkgQuery);
// The owners named on the "PKG[, PKG...]: PATH" lines of dpkg-query -S output for exactly path.
std::vector<std::string> ParseDpkgOwners(std::string_view output, std::string_view path);
// Why upgrade-now leaves a packaged executable alone, and what updates it instead.
std::string PackagedRefusal(const std::string& path, const std::vector<std::string>& packages);

// cmdUpgrade (commands.hpp) with the world given.
int upgradeWith(const Invocation& inv, const UpgradeEnv& env);

// Fetches and compares only: no root needed, no lock, nothing written.
int dryRun(const Context& ctx, const Invocation& inv, const UpgradeEnv& env);

// A data root that root alone may write, without which no lock in it excludes anything: one
// of the service account's (an older installation's) is given to root with mode 0755, any other
// owner or a directory that others may write is refused with a message that says so.
Status secureDataRoot(const base::Dir& root, const std::optional<base::Owner>& service);

// upgrade.lock in the data root (made 0755 when missing), root's with mode 0600, held with an
// exclusive flock until the file is closed. Held elsewhere: ErrorCode::kLocked. As root, the
// data root goes through secureDataRoot first (service null: the zarn-agent account); a lock
// file that others could open is replaced, one that only root can open never is.
Result<base::File> lockUpgrade(const std::string& dataRoot, const AccountLookup& service = {});

}  // namespace zarn::cli
