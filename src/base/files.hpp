// File helpers, one per way the program writes files:
//  - WriteAtomic: temporary ".tmp-<digits>" in the same directory, fsync, rename over the
//    target, mode set again (key files, meta.json, state.json);
//  - WriteInPlace: the new bytes over the old, then cut (last-heartbeat, the update record a
//    service marks reported);
//  - AppendLine: one line appended per event (receipts.jsonl, export-audit.log).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/dir.hpp"
#include "base/error.hpp"
#include "base/secure.hpp"

namespace zarn::base {

std::string JoinPath(std::string_view dir, std::string_view name);
std::string DirName(std::string_view path);
// The last component ("c" of "a/b/c"); the path itself when it has no slash.
std::string BaseName(std::string_view path);

bool Exists(const std::string& path);

// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);
// Reads at most limit + 1 bytes, so callers can tell "too large" without reading it all.
Result<std::string> ReadFileLimited(const std::string& path, std::size_t limit);
Result<SecureBytes> ReadFileSecure(const std::string& path, std::size_t limit);
// Reads fd until its end or until max bytes are in, straight into secure storage: no bounce
// buffer on the stack or heap ever holds the bytes. Positional reads start at offset 0.
Result<SecureBytes> ReadSecureFd(int fd, const std::string& path, std::size_t max, bool positional);

// Path forms of the Dir writers (base/dir.hpp) for files outside the data root, or where the
// containing directory is the caller's own: the directory is opened by its path, the file is
// reached from it without following a link.
Status WriteAtomic(const std::string& path, std::string_view bytes, mode_t mode,
                   WriteOptions opts = {});
Status WriteInPlace(const std::string& path, std::string_view bytes, mode_t mode);
Status AppendLine(const std::string& path, std::string_view line, mode_t mode);

// The operators' configuration directory (config.toml, x-accounts.toml).
inline constexpr std::string_view kDefaultConfigDir = "/etc/zarn-agent";
// Its file of settings (payout, erc8004).
inline constexpr std::string_view kConfigFile = "config.toml";
// A file of a configuration directory. The directory is root's, so links are followed, but
// only a regular file is read (a FIFO never blocks), at most limit bytes; nothing when the
// file does not exist.
Result<std::optional<std::string>> ReadConfigFile(std::string_view dir, std::string_view name,
                                                  std::size_t limit);

// JSON in the files' layout: two-space indent, final line feed; invalid UTF-8 is replaced.
std::string DumpFileJSON(const nlohmann::ordered_json& value);
Status WriteJSONAtomic(const std::string& path, const nlohmann::ordered_json& value, mode_t mode,
                       WriteOptions opts = {});
Status WriteJSONInPlace(const std::string& path, const nlohmann::ordered_json& value, mode_t mode);

// mkdir that accepts an existing directory; with parents, creates missing parents first.
Status MakeDir(const std::string& path, mode_t mode, bool parents = false);

// Opens (creating with mode) and locks a lock file by path; see Dir::lock.
Result<File> LockFile(const std::string& path, mode_t mode, bool wait);

namespace detail {
// A random decimal suffix for temporary names.
std::string RandomDigits();
}  // namespace detail

}  // namespace zarn::base
