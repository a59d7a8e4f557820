// One agent's directory under the data root: metadata, sequence counter, keys, run lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/dir.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/secure.hpp"
#include "eth/key.hpp"

namespace zarn::agent {

inline constexpr std::string_view kDefaultRoot = base::kDefaultDataRoot;
inline constexpr std::string_view kNamePattern = "^[A-Za-z0-9][A-Za-z0-9_.-]{0,63}$";
inline constexpr std::string_view kServiceAccount = base::kServiceAccount;

// The record stored as meta.json, fields in file order.
struct Meta {
  std::int64_t V = 1;
  std::string Name;
  std::string Address;
  std::string Payout;
  std::string Label;
  std::string Role;
  std::string Code;
  std::string Platform;
  std::string Ref;
  std::string Src;
  std::string CreatedAt;
  std::string KeyPurpose;
  std::optional<std::int64_t> GPUIndex;  // present whenever set, even when 0
  std::string GPUModel;
  std::int64_t GPUVramMiB = 0;
  std::string XHandle;
  std::string XUserID;
};

nlohmann::ordered_json MetaToJSON(const Meta& m);
// Parses meta.json text. Unknown members are ignored and null counts as absent; a member of
// the wrong JSON type is an error.
Result<Meta> ParseMeta(std::string_view text);

// An opened agent.
struct Layout {
  std::string Root;
  std::string Name;
  std::string Dir;
  agent::Meta Meta;
};

// Names that the data root uses for itself are refused: an agent directory there would hand
// root's files (the backups, keys included) to the service account.
inline constexpr std::string_view kReservedNames[] = {"backups", "update-result.json",
                                                      "upgrade.lock", "wallets"};
Status ValidateName(std::string_view name);
// Returns {role, code}: "" and "light-node" give light-node/light, "server-node" gives
// server-node/server.
Result<std::pair<std::string, std::string>> NormalizeRole(std::string_view role);
Result<std::string> CleanToken(std::string_view token);
std::string CutLabel(std::string_view name, std::string_view label);

// The service account that runs the agents, or nothing when it does not exist here.
using AccountLookup = std::function<std::optional<base::Owner>()>;
std::optional<base::Owner> LookupServiceAccount();

struct CreateOptions {
  std::string_view root;
  std::string_view name;
  std::string_view payout;
  std::string_view label;
  std::string_view role;
  std::string_view ref;
  std::string_view src;
  const SecureBytes* passphrase = nullptr;  // absent: plain key file
  // Who gets the new tree when running as root; absent: LookupServiceAccount.
  AccountLookup serviceAccount;
};
// Makes the agent; an agent that exists is refused (ErrAgentExists), but for one whose init, run
// as root, stopped before handing the files to the service account: that hand-over is finished
// and the agent given as made. An unfinished init that stopped before meta.json is resumed.
Result<Layout> Create(const CreateOptions& opts);
Result<Layout> Open(std::string_view root, std::string_view name);
// The agent's directory, reached from the data root without following links.
Result<base::Dir> OpenDir(const Layout& layout);
Result<eth::Key> OpenKey(const Layout& layout, const SecureBytes* passphrase);
Status SaveMeta(const Layout& layout);
Result<std::vector<Meta>> List(std::string_view root);
// Calls fn with the directory name and Meta of each agent, in List's order, until it returns
// false; one Meta at a time, so a root of many agents costs no more memory than one.
Status ForEach(std::string_view root,
               const std::function<bool(const std::string& dirName, const Meta&)>& fn);
Result<std::int64_t> NextSeq(const Layout& layout);
// Holds the agent's run lock until the returned file is closed.
Result<base::File> LockRun(const Layout& layout);

// Gives the agent directory tree to the service account when running as root. Symbolic links
// are changed themselves and never followed. Never fails.
void chownTree(const base::Dir& dir, const AccountLookup& account = {});

std::string RootOrDefault(std::string_view root);

namespace detail {
// The walk behind chownTree, with the ids given (tests run it without the service account).
void ChownWalk(const base::Dir& dir, uid_t uid, gid_t gid);
}  // namespace detail

}  // namespace zarn::agent
