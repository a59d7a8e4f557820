#include "base/secure.hpp"

#include <openssl/crypto.h>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define ZARN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZARN_ASAN 1
#endif
#endif
#ifndef ZARN_ASAN
#define ZARN_ASAN 0
#endif

namespace zarn {

void Cleanse(void* p, std::size_t n) {
  if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

// libsecp256k1 reaches about 3 KiB below its caller; the rest is margin for deeper paths
// (the dynamic linker's first-call resolution among them).
constexpr std::size_t kScrubBytes = std::size_t{16} * 1024;

// Not instrumented: AddressSanitizer may give an instrumented function's arrays a frame of
// their own on the heap, and its memset would check this area against the shadow left by
// earlier frames.
[[gnu::noinline]] __attribute__((no_sanitize_address)) void ScrubStack() noexcept {
  unsigned char frame[kScrubBytes];
#if ZARN_ASAN
  volatile unsigned char* v = frame;
  for (std::size_t i = 0; i < sizeof frame; ++i) v[i] = 0;
#else
  std::memset(frame, 0, sizeof frame);
#endif
  // The stores must happen although nothing reads them afterwards.
  asm volatile("" : : "r"(frame) : "memory");
}

namespace secure {
namespace {

// Blocks of 16 to 4096 bytes in powers of two are carved from shared chunks; larger ones get
// a mapping of their own, unmapped when given back.
constexpr std::size_t kMinBlock = 16;
constexpr std::size_t kMaxBlock = 4096;
constexpr std::size_t kClasses = 9;  // 16 << 8 == 4096
constexpr std::size_t kChunkSize = std::size_t{64} * 1024;
constexpr std::size_t kPageSize = 4096;
// A released block holds the address of the next free one of its size in its first bytes.
constexpr std::size_t kLink = sizeof(void*);

std::size_t ClassOf(std::size_t n) {
  std::size_t c = 0;
  while ((kMinBlock << c) < n) ++c;
  return c;
}

// Fresh anonymous pages, kept out of core dumps and, where RLIMIT_MEMLOCK allows, out of swap.
// Either advice failing leaves ordinary pages: the secret is still wiped on release.
std::uint8_t* MapPages(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  (void)::madvise(p, bytes, MADV_DONTDUMP);
  // The system call itself: sanitizer runtimes turn the mlock function into a no-op.
  (void)::syscall(SYS_mlock, p, bytes);
  return static_cast<std::uint8_t*>(p);
}

// Once a process holds a secret, nothing of its memory should reach a core file or an
// unprivileged ptrace. Set once and left: traces of a secret (in stack frames, in the kernel's
// copies of files read) outlive the buffer that held it.
void MakeNonDumpable() {
  static std::once_flag once;
  std::call_once(once, [] { (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); });
}

class Arena {
 public:
  std::uint8_t* allocate(std::size_t n) {
    const std::size_t c = ClassOf(n);
    const std::size_t size = kMinBlock << c;
    std::uint8_t* p = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (free_[c] != nullptr) {
        p = free_[c];
        ASAN_UNPOISON_MEMORY_REGION(p, kLink);
        std::memcpy(&free_[c], p, kLink);
      } else {
        if (static_cast<std::size_t>(end_ - next_) < size) refill();
        p = next_;
        next_ += size;
      }
    }
    ASAN_UNPOISON_MEMORY_REGION(p, size);
    // Released blocks are zero but for the link to the next free one.
    std::memset(p, 0, kLink);
    return p;
  }

  void release(std::uint8_t* p, std::size_t size) noexcept {
    Cleanse(p, size);
    const std::size_t c = ClassOf(size);
    std::lock_guard<std::mutex> lock(mu_);
    std::memcpy(p, &free_[c], kLink);
    free_[c] = p;
    // Use after release shows under AddressSanitizer (the link word excepted).
    ASAN_POISON_MEMORY_REGION(p + kLink, size - kLink);
  }

 private:
  // A new chunk; what is left of the current one goes to the free lists.
  void refill() {
    std::size_t c = kClasses;
    while (next_ != end_) {
      while ((kMinBlock << (c - 1)) > static_cast<std::size_t>(end_ - next_)) --c;
      std::uint8_t* p = next_;
      next_ += kMinBlock << (c - 1);
      ASAN_UNPOISON_MEMORY_REGION(p, kLink);
      std::memcpy(p, &free_[c - 1], kLink);
      free_[c - 1] = p;
    }
    next_ = MapPages(kChunkSize);
    end_ = next_ + kChunkSize;
    ASAN_POISON_MEMORY_REGION(next_, kChunkSize);
  }

  std::mutex mu_;
  std::array<std::uint8_t*, kClasses> free_{};
  std::uint8_t* next_ = nullptr;  // the unused rest of the current chunk
  std::uint8_t* end_ = nullptr;
};

// Never destroyed: secrets in static storage may be released after other statics are gone.
Arena& TheArena() {
  static Arena* arena = new Arena;
  return *arena;
}

}  // namespace

std::size_t BlockSize(std::size_t n) {
  if (n <= kMaxBlock) return kMinBlock << ClassOf(n);
  return (n + kPageSize - 1) / kPageSize * kPageSize;
}

std::uint8_t* Allocate(std::size_t n) {
  if (n == 0) return nullptr;
  MakeNonDumpable();
  if (n > kMaxBlock) return MapPages(BlockSize(n));
  return TheArena().allocate(n);
}

void Release(std::uint8_t* p, std::size_t size) noexcept {
  if (p == nullptr) return;
  if (size > kMaxBlock) {
    Cleanse(p, size);
    (void)::munmap(p, size);
    return;
  }
  TheArena().release(p, size);
}

}  // namespace secure

SecureBytes& SecureBytes::operator=(const SecureBytes& other) {
  if (this != &other) {
    SecureBytes copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SecureBytes& SecureBytes::operator=(SecureBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void SecureBytes::wipe() noexcept {
  secure::Release(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void SecureBytes::reserve(std::size_t n) {
  if (n <= capacity_) return;
  std::uint8_t* grown = secure::Allocate(n);
  if (size_ > 0) std::memcpy(grown, data_, size_);
  secure::Release(data_, capacity_);
  data_ = grown;
  capacity_ = secure::BlockSize(n);
}

void SecureBytes::append(const std::uint8_t* p, std::size_t n) {
  if (n == 0) return;
  if (size_ + n > capacity_) {
    // p may point into this buffer: copy before the old block is wiped.
    const std::size_t want = std::max(size_ + n, capacity_ * 2);
    std::uint8_t* grown = secure::Allocate(want);
    if (size_ > 0) std::memcpy(grown, data_, size_);
    std::memcpy(grown + size_, p, n);
    secure::Release(data_, capacity_);
    data_ = grown;
    capacity_ = secure::BlockSize(want);
  } else {
    std::memmove(data_ + size_, p, n);
  }
  size_ += n;
}

void SecureBytes::resize(std::size_t n) {
  if (n < size_) {
    Cleanse(data_ + n, size_ - n);
  } else if (n > size_) {
    reserve(n);
    std::memset(data_ + size_, 0, n - size_);
  }
  size_ = n;
}

}  // namespace zarn
