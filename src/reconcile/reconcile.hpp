// Brings the derived agents in line with the machine: one agent per physical graphics adapter
// ("gpu" + its number) and one per row of x-accounts.toml. Missing agents are created with
// their keys, every present one gets its wallet key, its facts and a running service; adapter
// agents whose adapter has gone are reported offline to the ledger and stopped. Directories
// are never deleted.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/secure.hpp"
#include "gpu/gpu.hpp"

namespace zarn::reconcile {

// Service control of agents (systemd in production).
class System {
 public:
  virtual ~System() = default;
  // Enables the agent's service and starts it; doing so again changes nothing.
  virtual Status EnableNow(const std::string& name) = 0;
  // Disables and stops it.
  virtual Status Stop(const std::string& name) = 0;
};

struct Options {
  std::string Root;       // empty: the default data root
  std::string ConfigDir;  // empty: base::kDefaultConfigDir
  // For creating and opening agent keys; null or empty: plain key files.
  const SecureBytes* Passphrase = nullptr;
  const gpu::Runner* GPU = nullptr;           // null: the operating system
  reconcile::System* System = nullptr;        // null: no service is enabled or stopped
  std::vector<std::string> LedgerURLs;        // empty: the default ledger bases
  std::function<void(std::string_view)> Log;  // one line each, already made safe to print
};

// Runs the adapter step (its problems are logged) and then the account step, whose failure is
// returned.
Status Run(const Context& ctx, Options opts);

// The payout address for new agents: config.toml's payout line (checksummed; an invalid one
// is an error), else the payout of the first agent that has one, else empty.
Result<std::string> findPayout(std::string_view root, std::string_view configDir);

// The value of the first payout line of config.toml text, if any.
std::optional<std::string> payoutLine(std::string_view text);

}  // namespace zarn::reconcile
