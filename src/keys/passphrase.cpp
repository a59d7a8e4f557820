#include "keys/passphrase.hpp"

#include <string>

#include "base/files.hpp"
#include "base/strings.hpp"

namespace zarn::keys {

Result<SecureBytes> ReadPassphraseFile(std::string_view path) {
  if (base::IsBlank(path)) return Fail("passphrase file is empty");
  auto bytes = base::ReadFileSecure(std::string(path), kMaxPassphraseFileSize);
  if (!bytes) return Fail(bytes.error());
  return PassphraseOf(std::move(*bytes));
}

Result<SecureBytes> PassphraseOf(SecureBytes bytes) {
  if (bytes.size() > kMaxPassphraseFileSize) return Fail("passphrase file is too large");
  // Editors end the file with a line feed (or CR LF); that is not part of the passphrase.
  std::size_t n = bytes.size();
  if (n > 0 && bytes[n - 1] == '\n') --n;
  if (n > 0 && bytes[n - 1] == '\r') --n;
  if (n == 0) return Fail("passphrase file is empty");
  bytes.resize(n);
  return bytes;
}

}  // namespace zarn::keys
