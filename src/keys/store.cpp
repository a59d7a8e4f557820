/*
 * Maps a key purpose to its file in the keys directory and reads or creates that file through a
 * directory handle. Each operation first resolves the file name, then gets the directory from
 * handle, which uses the Store's own handle or opens the path into a scratch optional that the
 * caller declares. Reads go through readSecure with the key-file size cap and pass the bytes to
 * the keyfile parser. Creation runs through detail::Create, which checks for an existing file,
 * makes and tightens the directory, and only then generates and writes the key.
 */
#include "keys/store.hpp"

#include <cerrno>

#include "base/files.hpp"
#include "keys/keyfile.hpp"

namespace zarn::keys {

Result<std::string> Store::FileName(std::string_view purpose) const {
  if (purpose == "ledger") return std::string("ledger.key");
  if (purpose == "wallet") return std::string("wallet.key");
  return Fail("unknown key purpose");
}

Result<std::string> Store::Path(std::string_view purpose) const {
  auto name = FileName(purpose);
  if (!name) return Fail(name.error());
  return base::JoinPath(path_, *name);
}

// The returned pointer may point into scratch, so scratch must outlive every use of it. Each
// caller here declares its own scratch on the stack for that reason.
Result<const base::Dir*> Store::handle(bool create, std::optional<base::Dir>& scratch) const {
  const base::Dir* dir = handle_ ? &*handle_ : nullptr;
  if (dir == nullptr) {
    if (create) {
      if (auto st = base::MakeDir(path_, 0700, /*parents=*/true); !st) return Fail(st.error());
    }
    auto opened = base::Dir::Open(path_);
    if (!opened) return Fail(opened.error());
    scratch = std::move(*opened);
    dir = &*scratch;
  }
  // mkdir's mode is filtered by the umask, and the directory may already exist.
  if (create) {
    if (auto st = dir->chmod(0700); !st) return Fail(st.error());
  }
  return dir;
}

// Any failure, whether an unknown purpose or a directory that cannot be opened, reads as false
// rather than as an error.
bool Store::Exists(std::string_view purpose) const {
  std::optional<base::Dir> scratch;
  auto name = FileName(purpose);
  auto dir = handle(false, scratch);
  return name && dir && (*dir)->exists(*name);
}

Result<eth::Key> Store::Create(std::string_view purpose, const SecureBytes* passphrase) const {
  return detail::Create(*this, purpose, passphrase, detail::ScryptParams{});
}

Result<eth::Key> Store::Open(std::string_view purpose, const SecureBytes* passphrase) const {
  auto name = FileName(purpose);
  if (!name) return Fail(name.error());
  std::optional<base::Dir> scratch;
  auto dir = handle(false, scratch);
  if (!dir) {
    // No keys directory: the key file is what is missing.
    if (dir.error().Is(ErrorCode::kNotFound)) return Fail(SysError("open", *Path(purpose), ENOENT));
    return Fail(dir.error());
  }
  auto contents = (*dir)->readSecure(*name, detail::kMaxKeyFileSize);
  if (!contents) {
    if (contents.error().Is(ErrorCode::kTooLarge)) {
      return Fail("key file is not a zarn-agent key");
    }
    return Fail(contents.error());
  }
  return detail::OpenKeyFile(contents->view(), purpose, passphrase);
}

Result<bool> Store::Encrypted(std::string_view purpose) const {
  auto name = FileName(purpose);
  if (!name) return Fail(name.error());
  std::optional<base::Dir> scratch;
  auto dir = handle(false, scratch);
  if (!dir) return Fail(dir.error());
  auto contents = (*dir)->readSecure(*name, detail::kMaxKeyFileSize);
  if (!contents) {
    if (contents.error().Is(ErrorCode::kTooLarge)) return Fail("key file is not a zarn-agent key");
    return Fail(contents.error());
  }
  auto file = detail::ParseKeyFile(contents->view());
  if (!file) return Fail(file.error());
  // Only the kdf is needed, so the parsed key bytes are wiped before the result is returned.
  file->key.wipe();
  return file->kdf == "scrypt";
}

namespace detail {

Result<eth::Key> Create(const Store& store, std::string_view purpose, const SecureBytes* passphrase,
                        const ScryptParams& params) {
  auto name = store.FileName(purpose);
  if (!name) return Fail(name.error());
  // A quick refusal before the costly work; the write itself never replaces a file either.
  if (store.Exists(purpose)) return Fail(ErrKeyFileExists());
  std::optional<base::Dir> scratch;
  // Because the file check comes first, an existing key leaves the directory neither made nor set
  // to 0700. The key is generated only once the directory is ready.
  auto dir = store.handle(true, scratch);
  if (!dir) return Fail(dir.error());
  auto key = eth::Generate();
  if (!key) return Fail(key.error());
  if (auto st = WriteKeyFile(**dir, *name, purpose, *key, passphrase, params); !st) {
    return Fail(st.error());
  }
  return key;
}

}  // namespace detail
}  // namespace zarn::keys
