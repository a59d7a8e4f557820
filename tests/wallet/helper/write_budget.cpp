// A writer that dies at a chosen byte of everything it writes, across files: the helper's own
// pwrite and ftruncate stand in front of the C library's (the executable's definitions win),
// count every byte written and every cut of a file as one unit, and kill the process with
// SIGKILL when the next unit would go beyond the budget, part way through a write when that is
// where the budget ends. The descriptors' files and offsets can be traced on standard error.
//
// No <unistd.h> here: its declarations of these very functions would clash with the ones below.
#include "write_budget.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <cstdio>
#include <string>

extern "C" {
long syscall(long number, ...) noexcept;
ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset);
ssize_t pwrite64(int fd, const void* buf, size_t n, off_t offset);
int ftruncate(int fd, off_t length) noexcept;
int ftruncate64(int fd, off_t length) noexcept;
}

namespace zarn::testing {
namespace {

long long gBudget = -1;  // unlimited
long long gSpent = 0;
bool gTrace = false;

[[noreturn]] void Die() {
  ::raise(SIGKILL);
  for (;;) {
  }
}

std::string NameOf(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const long n = ::syscall(SYS_readlink, link, target, sizeof target - 1);
  if (n <= 0) return "?";
  const std::string path(target, static_cast<std::size_t>(n));
  return path.substr(path.find_last_of('/') + 1);
}

void Trace(const char* kind, int fd, long long offset, long long units) {
  if (!gTrace) return;
  std::fprintf(stderr, "op %lld %lld %s %s %lld\n", gSpent, gSpent + units, kind,
               NameOf(fd).c_str(), offset);
}

ssize_t Write(int fd, const void* buf, size_t n, off_t offset) {
  if (gBudget >= 0) {
    const long long left = gBudget - gSpent;
    if (left <= 0) Die();
    if (static_cast<long long>(n) > left) {
      ::syscall(SYS_pwrite64, fd, buf, static_cast<size_t>(left), offset);
      Die();
    }
  }
  const long r = ::syscall(SYS_pwrite64, fd, buf, n, offset);
  if (r > 0) {
    Trace("write", fd, offset, r);
    gSpent += r;
  }
  return r;
}

int Cut(int fd, off_t length) {
  if (gBudget >= 0 && gBudget - gSpent <= 0) Die();
  const long r = ::syscall(SYS_ftruncate, fd, length);
  Trace("cut", fd, length, 1);
  ++gSpent;
  return static_cast<int>(r);
}

}  // namespace

void SetWriteBudget(long long units, bool trace) {
  gBudget = units;
  gSpent = 0;
  gTrace = trace;
}

long long WriteUnitsSpent() { return gSpent; }

}  // namespace zarn::testing

extern "C" {
ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  return zarn::testing::Write(fd, buf, n, offset);
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off_t offset) {
  return zarn::testing::Write(fd, buf, n, offset);
}
int ftruncate(int fd, off_t length) noexcept { return zarn::testing::Cut(fd, length); }
int ftruncate64(int fd, off_t length) noexcept { return zarn::testing::Cut(fd, length); }
}
