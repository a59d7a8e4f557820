// Byte buffers for secrets: private scalars, passphrases, derived keys, raw key texts.
//
// Their storage comes from a small arena of its own: pages left out of core dumps
// (MADV_DONTDUMP) and locked against swap where RLIMIT_MEMLOCK allows, wiped when a block is
// given back. The first secret allocated also makes the process non-dumpable, so that neither
// a core file nor an unprivileged ptrace can read the rest of its memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zarn {

// Overwrites memory in a way the compiler may not drop.
void Cleanse(void* p, std::size_t n);
inline void Cleanse(std::string& s) {
  Cleanse(s.data(), s.size());
  s.clear();
}

// Zeroes the stack below the caller's frame, where the functions it called had theirs.
// Libraries that compute with a secret can leave it there: libsecp256k1 leaves the scalar's
// limbs after key verification and public key derivation, and wipes its signing state (the
// RFC 6979 key block) with plain memset, which a compiler may drop. Call this right after
// them, from the same function.
void ScrubStack() noexcept;

namespace secure {

// The block size a request of n bytes gets (n > 0).
std::size_t BlockSize(std::size_t n);
// A zero-filled block of BlockSize(n) bytes from the secure arena (nothing for 0). Throws
// std::bad_alloc when no memory can be mapped, as operator new does.
std::uint8_t* Allocate(std::size_t n);
// Wipes and returns a block; size is the BlockSize the block was allocated with.
void Release(std::uint8_t* p, std::size_t size) noexcept;

}  // namespace secure

class SecureBytes {
 public:
  SecureBytes() = default;
  explicit SecureBytes(std::size_t n) { resize(n); }
  SecureBytes(const std::uint8_t* p, std::size_t n) { append(p, n); }
  explicit SecureBytes(std::string_view s) { append(s); }
  ~SecureBytes() { wipe(); }

  SecureBytes(const SecureBytes& other) { append(other.data_, other.size_); }
  SecureBytes& operator=(const SecureBytes& other);
  SecureBytes(SecureBytes&& other) noexcept
      : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  SecureBytes& operator=(SecureBytes&& other) noexcept;

  // Zeroes the bytes and gives the storage back; the buffer is then empty.
  void wipe() noexcept;
  // Appends bytes; growth moves them to a larger block and wipes the old one.
  void append(const std::uint8_t* p, std::size_t n);
  void append(std::string_view s) {
    append(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  // New bytes are zero; bytes cut off are wiped.
  void resize(std::size_t n);
  void reserve(std::size_t n);

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace zarn
