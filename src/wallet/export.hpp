// Taking the wallet key out of the agent directory: an encrypted Web3 keystore, or the raw key
// behind three safeguards (the request, its acknowledgement, a terminal to print it on). Every
// export leaves its line in export-audit.log before anything is handed out.
#pragma once

#include <string>
#include <string_view>

#include "base/dir.hpp"
#include "base/error.hpp"
#include "base/secure.hpp"
#include "eth/key.hpp"
#include "eth/keystore.hpp"
#include "wallet/policy.hpp"

namespace zarn::wallet {

inline constexpr std::string_view kAuditFile = "export-audit.log";

struct ExportOptions {
  std::string Root;
  std::string Name;
  const SecureBytes* Passphrase = nullptr;        // unlocks the agent's keys
  const SecureBytes* ExportPassphrase = nullptr;  // encrypts the keystore
  bool Raw = false;
  bool Acknowledged = false;
  bool Terminal = false;     // the stream that would get a raw key is a terminal
  std::string OutPath;       // empty: the keystore is only returned
  Time At;                   // zero: now
  eth::KeystoreCosts Costs;  // the standard's costs; tests use cheaper ones
};

struct ExportResult {
  std::string Address;
  std::string Kind;  // "raw" or "keystore"
  std::string OutPath;
  SecureBytes Data;  // "0x" + 64 hex digits, or the keystore JSON
};

Result<ExportResult> ExportKey(const ExportOptions& opts);

// The keystore of a wallet key; the scalar copy and the key object made from it are zeroed on
// every way out.
Result<std::string> encryptKeystore(const eth::Key& key, const SecureBytes& exportPassphrase,
                                    const eth::KeystoreCosts& costs = {});
// Appends "<time>\t<kind>\t<address>" to the audit log (created 0600, its mode set again).
Status audit(const base::Dir& dir, Time t, std::string_view kind, std::string_view address);
// Zeroes the private scalar of a key object; nothing for an absent one.
void zeroECDSA(eth::Key* key);

}  // namespace zarn::wallet
