// Byte buffers for secrets: private scalars, passphrases, derived keys, raw key texts.
// The bytes are overwritten with zeros when the buffer is wiped or destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn {

// Overwrites memory in a way the compiler may not drop.
void Cleanse(void* p, std::size_t n);
inline void Cleanse(std::string& s) {
  Cleanse(s.data(), s.size());
  s.clear();
}

class SecureBytes {
 public:
  SecureBytes() = default;
  explicit SecureBytes(std::size_t n) : bytes_(n) {}
  SecureBytes(const std::uint8_t* p, std::size_t n) : bytes_(p, p + n) {}
  explicit SecureBytes(std::string_view s)
      : bytes_(reinterpret_cast<const std::uint8_t*>(s.data()),
               reinterpret_cast<const std::uint8_t*>(s.data()) + s.size()) {}
  ~SecureBytes() { wipe(); }

  SecureBytes(const SecureBytes& other) : bytes_(other.bytes_) {}
  SecureBytes& operator=(const SecureBytes& other) {
    if (this != &other) {
      wipe();
      bytes_ = other.bytes_;
    }
    return *this;
  }
  SecureBytes(SecureBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
    other.bytes_.clear();
  }
  SecureBytes& operator=(SecureBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }

  // Zeroes the bytes and empties the buffer.
  void wipe() {
    Cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
  }
  // Appends bytes; growth copies into a new block, so the old block is wiped first.
  void append(const std::uint8_t* p, std::size_t n);
  void append(std::string_view s) {
    append(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  void resize(std::size_t n);

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  std::span<const std::uint8_t> span() const { return {bytes_.data(), bytes_.size()}; }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace zarn
