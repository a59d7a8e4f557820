// The key store of one agent's keys directory: the ledger key and the wallet key, each in a
// small JSON file, either plain (mode 0600) or sealed under a passphrase.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/secure.hpp"
#include "eth/key.hpp"

namespace zarn::keys {

class Store {
 public:
  explicit Store(std::string dir) : dir_(std::move(dir)) {}

  const std::string& dir() const { return dir_; }

  // The file of a purpose ("ledger" → ledger.key, "wallet" → wallet.key); anything else is
  // "unknown key purpose".
  Result<std::string> Path(std::string_view purpose) const;

  // Generates a new key and writes its file; a null passphrase gives a plain file. An existing
  // file, also one created concurrently, gives ErrKeyFileExists() and is left as it is.
  Result<eth::Key> Create(std::string_view purpose, const SecureBytes* passphrase) const;

  // Reads the key of a purpose. Encrypted files need the passphrase: a missing, empty or wrong
  // one, or a damaged seal, gives ErrPassphraseRefused(). Plain files ignore the passphrase.
  Result<eth::Key> Open(std::string_view purpose, const SecureBytes* passphrase) const;

 private:
  std::string dir_;
};

}  // namespace zarn::keys
