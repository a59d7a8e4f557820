#include "keys/store.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.hpp"
#include "keys/keyfile.hpp"

namespace zarn::keys {

Result<std::string> Store::Path(std::string_view purpose) const {
  if (purpose == "ledger") return base::JoinPath(dir_, "ledger.key");
  if (purpose == "wallet") return base::JoinPath(dir_, "wallet.key");
  return Fail("unknown key purpose");
}

Result<eth::Key> Store::Create(std::string_view purpose, const SecureBytes* passphrase) const {
  return detail::Create(*this, purpose, passphrase, detail::ScryptParams{});
}

Result<eth::Key> Store::Open(std::string_view purpose, const SecureBytes* passphrase) const {
  auto path = Path(purpose);
  if (!path) return Fail(path.error());
  auto contents = base::ReadFileSecure(*path, detail::kMaxKeyFileSize);
  if (!contents) return Fail(contents.error());
  if (contents->size() > detail::kMaxKeyFileSize) {
    return Fail("key file is not a zarn-agent key");
  }
  return detail::OpenKeyFile(contents->view(), purpose, passphrase);
}

namespace detail {

Result<eth::Key> Create(const Store& store, std::string_view purpose, const SecureBytes* passphrase,
                        const ScryptParams& params) {
  auto path = store.Path(purpose);
  if (!path) return Fail(path.error());
  // A quick refusal before the costly work; the write itself never replaces a file either.
  if (base::Exists(*path)) return Fail(ErrKeyFileExists());
  if (auto st = base::MakeDir(store.dir(), 0700, /*parents=*/true); !st) return Fail(st.error());
  // mkdir's mode is filtered by the umask, and the directory may already exist.
  if (::chmod(store.dir().c_str(), 0700) != 0) return Fail(SysError("chmod", store.dir(), errno));
  auto key = eth::Generate();
  if (!key) return Fail(key.error());
  if (auto st = WriteKeyFile(*path, purpose, *key, passphrase, params); !st) {
    return Fail(st.error());
  }
  return key;
}

}  // namespace detail
}  // namespace zarn::keys
