#include "base/secure.hpp"

#include <openssl/crypto.h>

#include <cstring>

namespace zarn {

void Cleanse(void* p, std::size_t n) {
  if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

void SecureBytes::append(const std::uint8_t* p, std::size_t n) {
  if (n == 0) return;
  if (bytes_.size() + n > bytes_.capacity()) {
    std::vector<std::uint8_t> grown;
    grown.reserve((bytes_.size() + n) * 2);
    grown.assign(bytes_.begin(), bytes_.end());
    wipe();
    bytes_ = std::move(grown);
  }
  bytes_.insert(bytes_.end(), p, p + n);
}

void SecureBytes::resize(std::size_t n) {
  if (n <= bytes_.size()) {
    Cleanse(bytes_.data() + n, bytes_.size() - n);
    bytes_.resize(n);
    return;
  }
  if (n > bytes_.capacity()) {
    std::vector<std::uint8_t> grown(n);
    if (!bytes_.empty()) std::memcpy(grown.data(), bytes_.data(), bytes_.size());
    wipe();
    bytes_ = std::move(grown);
    return;
  }
  bytes_.resize(n);
}

}  // namespace zarn
