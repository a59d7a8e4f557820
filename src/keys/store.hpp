// The key store of one agent's keys directory: the ledger key and the wallet key, each in a
// small JSON file, either plain (mode 0600) or sealed under a passphrase.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/dir.hpp"
#include "base/error.hpp"
#include "base/secure.hpp"
#include "eth/key.hpp"

namespace zarn::keys {

class Store {
 public:
  // A keys directory named by its path (created, with its parents, by the first Create). For
  // directories the caller owns; agent code passes an opened handle instead.
  explicit Store(std::string dir) : path_(std::move(dir)) {}
  // An opened keys directory: its files are reached without following links.
  explicit Store(base::Dir dir) : path_(dir.path()), handle_(std::move(dir)) {}

  const std::string& dir() const { return path_; }

  // The file of a purpose ("ledger" → ledger.key, "wallet" → wallet.key); anything else is
  // "unknown key purpose".
  Result<std::string> FileName(std::string_view purpose) const;
  Result<std::string> Path(std::string_view purpose) const;
  // True when the purpose's file exists (as anything, a link included).
  bool Exists(std::string_view purpose) const;

  // Generates a new key and writes its file; a null passphrase gives a plain file. An existing
  // file, also one created concurrently, gives ErrKeyFileExists() and is left as it is.
  Result<eth::Key> Create(std::string_view purpose, const SecureBytes* passphrase) const;

  // True when the purpose's file is sealed under a passphrase (its kdf is scrypt). Reading it
  // needs no passphrase.
  Result<bool> Encrypted(std::string_view purpose) const;

  // Reads the key of a purpose. Encrypted files need the passphrase: a missing, empty or wrong
  // one, or a damaged seal, gives ErrPassphraseRefused(). Plain files ignore the passphrase.
  Result<eth::Key> Open(std::string_view purpose, const SecureBytes* passphrase) const;

  // The directory: the handle given, or the path opened into scratch (made first, with
  // create). With create it is set to 0700. Safe to call from several threads.
  Result<const base::Dir*> handle(bool create, std::optional<base::Dir>& scratch) const;

 private:
  std::string path_;
  std::optional<base::Dir> handle_;
};

}  // namespace zarn::keys
