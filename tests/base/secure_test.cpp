#include "base/secure.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/memory_image.hpp"

namespace zarn {
namespace {

using zarn::testing::MappingOf;
using zarn::testing::ReadMappings;

// Sizes on both sides of the arena's block classes and of its own-mapping threshold.
const std::vector<std::size_t> kSizes = {1, 15, 16, 17, 32, 100, 2048, 4095, 4096, 4097, 70000};

std::string Pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i * 7));
  return s;
}

// Reads memory the arena may have poisoned for AddressSanitizer (a released block).
__attribute__((no_sanitize_address)) std::vector<std::uint8_t> Peek(const std::uint8_t* p,
                                                                    std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<const volatile std::uint8_t*>(p)[i];
  return out;
}

TEST(SecureBytes, StorageIsLeftOutOfCoreDumpsAndLocked) {
  for (const std::size_t n : kSizes) {
    SCOPED_TRACE(n);
    SecureBytes s(n);
    const auto maps = ReadMappings();
    for (const std::uint8_t* p : {s.data(), s.data() + n - 1}) {
      const auto* m = MappingOf(maps, p);
      ASSERT_NE(m, nullptr);
      EXPECT_TRUE(m->has("dd")) << "mapping " << std::hex << m->begin << " is dumped";
      // Root is not held to RLIMIT_MEMLOCK; others are locked while the limit allows.
      if (::geteuid() == 0) {
        EXPECT_TRUE(m->has("lo")) << "mapping " << std::hex << m->begin;
      }
    }
  }
}

TEST(SecureBytes, KeepsContentThroughEveryOperation) {
  for (const std::size_t n : kSizes) {
    SCOPED_TRACE(n);
    const std::string a = Pattern(n, 'a');
    const std::string b = Pattern(n + 3, 'B');
    SecureBytes s{std::string_view(a)};
    EXPECT_EQ(s.view(), a);
    s.append(b);
    EXPECT_EQ(s.view(), a + b);
    // Appending from its own bytes while it grows.
    s.append(s.data(), n);
    EXPECT_EQ(s.view(), a + b + a);
    SecureBytes copy(s);
    s.resize(n);
    EXPECT_EQ(s.view(), a);
    EXPECT_EQ(copy.view(), a + b + a);
    s.resize(n + 5);
    EXPECT_EQ(s.view(), a + std::string(5, '\0'));
    SecureBytes moved(std::move(copy));
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
    EXPECT_EQ(moved.view(), a + b + a);
    s = moved;
    EXPECT_EQ(s.view(), moved.view());
    s = SecureBytes(3);
    EXPECT_EQ(s.view(), std::string(3, '\0'));
    s.wipe();
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.data(), nullptr);
  }
}

TEST(SecureBytes, ReleasedBlocksAreWiped) {
  for (const std::size_t n : {std::size_t{1}, std::size_t{48}, std::size_t{4096}}) {
    SCOPED_TRACE(n);
    auto s = std::make_unique<SecureBytes>(std::string_view(Pattern(n, 'k')));
    const std::uint8_t* p = s->data();
    const std::size_t cap = s->capacity();
    s.reset();
    // The first word links the block to the next free one; the rest is zero.
    const auto left = Peek(p, cap);
    EXPECT_EQ(std::count(left.begin() + sizeof(void*), left.end(), 0),
              static_cast<long>(cap - sizeof(void*)));
    // The same block comes back, all zero.
    SecureBytes again(n);
    ASSERT_EQ(again.data(), p);
    EXPECT_EQ(again.view(), std::string(n, '\0'));
  }
}

TEST(SecureBytes, GrowthWipesTheOldBlock) {
  SecureBytes s{std::string_view("sixteen bytes...")};
  const std::uint8_t* old = s.data();
  s.append(std::string_view("and more"));
  ASSERT_NE(s.data(), old);
  const auto left = Peek(old, 16);
  EXPECT_EQ(std::count(left.begin() + sizeof(void*), left.end(), 0),
            static_cast<long>(16 - sizeof(void*)));
  SecureBytes shrunk{std::string_view("abcdef")};
  shrunk.resize(2);
  EXPECT_EQ(Peek(shrunk.data(), 6), (std::vector<std::uint8_t>{'a', 'b', 0, 0, 0, 0}));
}

TEST(SecureBytes, ThreadsShareTheArena) {
  std::vector<std::thread> threads;
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 2000; ++i) {
        const std::string text =
            Pattern(static_cast<std::size_t>(1 + (i * 37 + t) % 300), static_cast<char>('a' + t));
        SecureBytes s{std::string_view(text)};
        SecureBytes copy = s;
        if (copy.view() != text) ++bad[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

constexpr std::uint64_t kMark = 0xA73C51E9D2086B4FULL;

// A frame such as a library leaves behind when it returns: marked all over.
[[gnu::noinline]] __attribute__((no_sanitize_address)) void LeaveMarkedFrame() {
  volatile std::uint64_t frame[512];
  for (auto& w : frame) w = kMark;
}

// The marked words in the 12 KiB below the caller's frame. Not instrumented: it reads memory
// that no live frame owns.
[[gnu::noinline]] __attribute__((no_sanitize_address)) int MarksBelow() {
  const auto top =
      reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) & ~std::uintptr_t{7};
  int n = 0;
  for (std::uintptr_t at = top - 12 * 1024; at < top; at += 8) {
    n += *reinterpret_cast<const volatile std::uint64_t*>(at) == kMark ? 1 : 0;
  }
  return n;
}

TEST(ScrubStack, ZeroesWhatReturnedFramesLeft) {
  LeaveMarkedFrame();
  ASSERT_GT(MarksBelow(), 400) << "the probe does not see a returned frame";
  LeaveMarkedFrame();
  ScrubStack();
  EXPECT_EQ(MarksBelow(), 0);
}

// Both need a process in which nothing has been allocated yet, so they run as death tests:
// in the "threadsafe" style gtest starts the test binary again for the statement.
class SecureArenaDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The exit codes of the statements below: 0 when all holds.
int FirstSecretMakesTheProcessNonDumpable() {
  if (::prctl(PR_GET_DUMPABLE) != 1) return 2;
  const SecureBytes s(1);
  return ::prctl(PR_GET_DUMPABLE) == 0 ? 0 : 1;
}

// Drops CAP_IPC_LOCK from the effective set, so that RLIMIT_MEMLOCK binds root too.
bool DropLockCapability() {
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &head, data) != 0) return false;
  data[CAP_IPC_LOCK / 32].effective &= ~(1U << (CAP_IPC_LOCK % 32));
  return ::syscall(SYS_capset, &head, data) == 0;
}

int WorksUnlockedWhenTheLockLimitRefuses() {
  const rlimit none{0, 0};
  if (!DropLockCapability() || ::setrlimit(RLIMIT_MEMLOCK, &none) != 0) return 2;
  const std::string text = Pattern(100000, 'x');
  const SecureBytes small{std::string_view(text).substr(0, 40)};
  const SecureBytes large{std::string_view(text)};
  if (small.view() != text.substr(0, 40) || large.view() != text) return 3;
  const auto maps = ReadMappings();
  for (const SecureBytes* s : {&small, &large}) {
    const auto* m = MappingOf(maps, s->data());
    if (m == nullptr || !m->has("dd")) return 4;
    if (m->has("lo")) return 5;
  }
  return 0;
}

TEST_F(SecureArenaDeathTest, FirstSecretMakesTheProcessNonDumpable) {
  EXPECT_EXIT(::_exit(FirstSecretMakesTheProcessNonDumpable()), ::testing::ExitedWithCode(0), "");
}

TEST_F(SecureArenaDeathTest, WorksUnlockedWhenTheLockLimitRefuses) {
  EXPECT_EXIT(::_exit(WorksUnlockedWhenTheLockLimitRefuses()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zarn
