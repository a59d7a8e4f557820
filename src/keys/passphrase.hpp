// Passphrase files: the operator names a file whose bytes (less one final line ending) are
// the passphrase. No character set is assumed.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.hpp"
#include "base/secure.hpp"

namespace zarn::keys {

inline constexpr std::size_t kMaxPassphraseFileSize = 4096;

// Errors: "passphrase file is empty" (also for a blank path, which is not opened),
// "passphrase file is too large" (over 4096 bytes), and read errors unchanged.
Result<SecureBytes> ReadPassphraseFile(std::string_view path);
// The passphrase in a file's bytes (already read): one final line feed (or CR LF) is not part
// of it; nothing left is "passphrase file is empty".
Result<SecureBytes> PassphraseOf(SecureBytes bytes);

}  // namespace zarn::keys
