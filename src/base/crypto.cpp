#include "base/crypto.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <limits>

namespace zarn::base {

std::uint64_t ScryptMemory(std::uint64_t n, std::uint64_t r, std::uint64_t p) {
  return 128 * r * (n + p + 2);
}

bool Scrypt(std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> salt,
            std::uint64_t n, std::uint64_t r, std::uint64_t p, std::span<std::uint8_t> out) {
  // OpenSSL wants non-null pointers even for empty inputs.
  static const std::uint8_t kNone = 0;
  const auto* pass = passphrase.empty() ? &kNone : passphrase.data();
  const auto* saltBytes = salt.empty() ? &kNone : salt.data();
  // A maxmem of 0 would mean OpenSSL's 32 MiB default; give what these costs need, plus the
  // rounding OpenSSL adds, and nothing more.
  const std::uint64_t maxmem = ScryptMemory(n, r, p) + 4096;
  const int ok = EVP_PBE_scrypt(reinterpret_cast<const char*>(pass), passphrase.size(), saltBytes,
                                salt.size(), n, r, p, maxmem, out.data(), out.size());
  if (ok != 1) {
    ERR_clear_error();
    Cleanse(out.data(), out.size());
    return false;
  }
  return true;
}

}  // namespace zarn::base
