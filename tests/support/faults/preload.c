// A fault injector loaded into a program under test with LD_PRELOAD. It stands in front of the
// C library's writers and counts what the program does to the file system in units: each byte
// written to a regular file (sockets, pipes and terminals do not count), each cut of a file
// (ftruncate) and each directory operation (rename, link, unlink, mkdir and their *at forms) is
// one unit. Environment:
//   ZARN_FAULT_KILL_AT=N  the process kills itself with SIGKILL when unit N (from 0) would be
//                        spent; a write that reaches it writes only the bytes before it first.
//   ZARN_FAULT_COUNT=PATH the number of units spent so far is kept in PATH (rewritten after
//                        every counted call, so it is right however the process ends).
//   ZARN_FAULT_MARKS=PATH the units worth killing at are appended to PATH, one a line: every
//                        cut and directory operation, and the first and last byte of each
//                        write, so that a test sampling a long run still stops at each of them.
//   ZARN_FAULT_FSIZE=N   the file-size limit is N bytes, with SIGXFSZ ignored: a write beyond
//                        it fails with EFBIG.
// All are removed from the environment at start, so the programs this one starts run free.
// Linked into a test executable instead, it is armed in a forked child by zarn_fault_arm.
// The real operations are made with syscall(2): nothing here depends on what the C library or
// a sanitizer runtime puts behind the names.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

static long long gKillAt = -1;  // never
static long long gSpent = 0;
static int gCountFd = -1;
static int gMarksFd = -1;

__attribute__((constructor)) static void Start(void) {
  const char* at = getenv("ZARN_FAULT_KILL_AT");
  if (at != NULL && *at != '\0') gKillAt = strtoll(at, NULL, 10);
  const char* count = getenv("ZARN_FAULT_COUNT");
  if (count != NULL && *count != '\0') {
    gCountFd = (int)syscall(SYS_openat, AT_FDCWD, count, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                            0600);
  }
  const char* marks = getenv("ZARN_FAULT_MARKS");
  if (marks != NULL && *marks != '\0') {
    gMarksFd = (int)syscall(SYS_openat, AT_FDCWD, marks,
                            O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  }
  const char* fsize = getenv("ZARN_FAULT_FSIZE");
  if (fsize != NULL && *fsize != '\0') {
    const struct rlimit limit = {(rlim_t)strtoll(fsize, NULL, 10),
                                 (rlim_t)strtoll(fsize, NULL, 10)};
    signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  unsetenv("ZARN_FAULT_KILL_AT");
  unsetenv("ZARN_FAULT_COUNT");
  unsetenv("ZARN_FAULT_MARKS");
  unsetenv("ZARN_FAULT_FSIZE");
}

// Counts from zero from now on, killing at unit killAt (never when negative); marks go to the
// descriptor marksFd when it is not negative.
void zarn_fault_arm(long long killAt, int marksFd) {
  gKillAt = killAt;
  gMarksFd = marksFd;
  __atomic_store_n(&gSpent, 0, __ATOMIC_SEQ_CST);
}
long long zarn_fault_spent(void) { return __atomic_load_n(&gSpent, __ATOMIC_SEQ_CST); }

static void Die(void) {
  syscall(SYS_kill, syscall(SYS_getpid), SIGKILL);
  for (;;) {
  }
}

// Keeps the count file current; errno is left as the counted call set it.
static void Record(void) {
  if (gCountFd < 0) return;
  const int saved = errno;
  char text[32];
  const int n = snprintf(text, sizeof text, "%lld\n", __atomic_load_n(&gSpent, __ATOMIC_SEQ_CST));
  syscall(SYS_pwrite64, gCountFd, text, (size_t)n, (off_t)0);
  errno = saved;
}

static void Mark(long long unit) {
  if (gMarksFd < 0) return;
  const int saved = errno;
  char text[32];
  const int n = snprintf(text, sizeof text, "%lld\n", unit);
  syscall(SYS_write, gMarksFd, text, (size_t)n);
  errno = saved;
}

// Claims up to want units; returns how many may be spent before the process must die.
static long long Claim(long long want) {
  const long long first = __atomic_fetch_add(&gSpent, want, __ATOMIC_SEQ_CST);
  Mark(first);
  if (want > 1) Mark(first + want - 1);
  if (gKillAt < 0 || first + want <= gKillAt) return want;
  return gKillAt > first ? gKillAt - first : 0;
}

static int IsRegular(int fd) {
  struct stat st;
  return syscall(SYS_fstat, fd, &st) == 0 && S_ISREG(st.st_mode);
}

// One directory operation: dies before it when it is the unit to die at.
static void DirectoryUnit(void) {
  const long long ok = Claim(1);
  Record();
  if (ok < 1) Die();
}

static ssize_t Written(int fd, const void* buf, size_t n, off_t offset, int positional) {
  if (!IsRegular(fd) || n == 0) {
    return positional ? syscall(SYS_pwrite64, fd, buf, n, offset) : syscall(SYS_write, fd, buf, n);
  }
  const long long ok = Claim((long long)n);
  if ((size_t)ok < n) {
    if (ok > 0) {
      if (positional) {
        syscall(SYS_pwrite64, fd, buf, (size_t)ok, offset);
      } else {
        syscall(SYS_write, fd, buf, (size_t)ok);
      }
    }
    Record();
    Die();
  }
  const ssize_t r =
      positional ? syscall(SYS_pwrite64, fd, buf, n, offset) : syscall(SYS_write, fd, buf, n);
  // What was not written is given back, so a failed or short write counts what it did.
  const long long done = r > 0 ? (long long)r : 0;
  if (done < (long long)n) __atomic_fetch_sub(&gSpent, (long long)n - done, __ATOMIC_SEQ_CST);
  Record();
  return r;
}

ssize_t write(int fd, const void* buf, size_t n) { return Written(fd, buf, n, 0, 0); }
ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  return Written(fd, buf, n, offset, 1);
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off_t offset) {
  return Written(fd, buf, n, offset, 1);
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  if (!IsRegular(fd)) return syscall(SYS_writev, fd, iov, count);
  ssize_t total = 0;
  for (int i = 0; i < count; ++i) {
    const ssize_t r = Written(fd, iov[i].iov_base, iov[i].iov_len, 0, 0);
    if (r < 0) return total > 0 ? total : r;
    total += r;
    if ((size_t)r < iov[i].iov_len) break;
  }
  return total;
}

static int Cut(int fd, off_t length) {
  if (IsRegular(fd)) DirectoryUnit();
  return (int)syscall(SYS_ftruncate, fd, length);
}
int ftruncate(int fd, off_t length) { return Cut(fd, length); }
int ftruncate64(int fd, off_t length) { return Cut(fd, length); }

int rename(const char* from, const char* to) {
  DirectoryUnit();
  return (int)syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0);
}
int renameat(int fromDir, const char* from, int toDir, const char* to) {
  DirectoryUnit();
  return (int)syscall(SYS_renameat2, fromDir, from, toDir, to, 0);
}
int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
  DirectoryUnit();
  return (int)syscall(SYS_renameat2, fromDir, from, toDir, to, flags);
}
int link(const char* from, const char* to) {
  DirectoryUnit();
  return (int)syscall(SYS_linkat, AT_FDCWD, from, AT_FDCWD, to, 0);
}
int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  DirectoryUnit();
  return (int)syscall(SYS_linkat, fromDir, from, toDir, to, flags);
}
int unlink(const char* path) {
  DirectoryUnit();
  return (int)syscall(SYS_unlinkat, AT_FDCWD, path, 0);
}
int unlinkat(int dir, const char* path, int flags) {
  DirectoryUnit();
  return (int)syscall(SYS_unlinkat, dir, path, flags);
}
int rmdir(const char* path) {
  DirectoryUnit();
  return (int)syscall(SYS_unlinkat, AT_FDCWD, path, AT_REMOVEDIR);
}
int mkdir(const char* path, mode_t mode) {
  DirectoryUnit();
  return (int)syscall(SYS_mkdirat, AT_FDCWD, path, mode);
}
int mkdirat(int dir, const char* path, mode_t mode) {
  DirectoryUnit();
  return (int)syscall(SYS_mkdirat, dir, path, mode);
}
int symlink(const char* target, const char* path) {
  DirectoryUnit();
  return (int)syscall(SYS_symlinkat, target, AT_FDCWD, path);
}
int symlinkat(const char* target, int dir, const char* path) {
  DirectoryUnit();
  return (int)syscall(SYS_symlinkat, target, dir, path);
}
