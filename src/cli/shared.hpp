// What every command handler receives, and the small routines the handlers share.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/layout.hpp"
#include "base/error.hpp"
#include "base/secure.hpp"
#include "eth/key.hpp"
#include "i18n/catalog.hpp"

namespace zarn::cli {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitPolicy = 3;

struct Invocation {
  std::string lang;  // "en" or "zh"
  const i18n::Catalog* catalog = nullptr;
  std::string dataRoot;  // empty for `logs`
  std::vector<std::string> args;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // Run as root through sudo by another account: the narrow door a bot pays through.
  bool door = false;
  bool dataDirChosen = false;  // --data-dir or ZARN_AGENT_DATA named the data root

  std::string_view text(std::string_view key) const { return i18n::catalogText(*catalog, key); }
  // Prints a catalog text with its placeholders filled (control characters in the values
  // escaped), and a line feed.
  void say(std::ostream& to, std::string_view key, std::vector<std::string> values = {}) const;
  void out_(std::string_view key, std::vector<std::string> values = {}) const {
    say(*out, key, std::move(values));
  }
  void err_(std::string_view key, std::vector<std::string> values = {}) const {
    say(*err, key, std::move(values));
  }
  // Prints a lower layer's error text unchanged, but for escaped control characters.
  void fail(const Error& e) const;
};

using Handler = int (*)(const Invocation&);

// The environment value of name, or "" when unset.
std::string Getenv(const char* name);

// True when the process is root through sudo on behalf of another account (sudo sets
// SUDO_UID; an account cannot set it for a root process itself).
bool ThroughSudo();
// A passphrase file that root may read for a caller who came through sudo: a file directly in
// the configuration directory, root's, not writable by anyone else, reached without links.
Result<std::optional<SecureBytes>> doorPassphrase(std::string_view option);

std::string dataDir(std::string_view option);
// The passphrase named by --passphrase-file or ZARN_AGENT_PASSPHRASE_FILE: absent (nullopt)
// when neither names a file.
Result<std::optional<SecureBytes>> passphrase(std::string_view option);
// Reads the passphrase (passphrase above) and opens the agent's ledger key with it, wiping the
// passphrase before returning. On failure prints "passFile" (refused passphrase), "key file
// could not be read" or the passphrase file's error, and gives nothing.
std::optional<eth::Key> openLedgerKey(const Invocation& inv, const agent::Layout& layout,
                                      std::string_view passFile);
std::string first(std::string_view a, std::string_view b);
std::vector<std::string> hoistPositionals(const std::vector<std::string>& args,
                                          const std::set<std::string, std::less<>>& valueNames);
// True only for a stream bound to a terminal (a character device that isatty accepts).
bool isTerminal(const std::ostream& stream);

}  // namespace zarn::cli
