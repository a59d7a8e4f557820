#include "base/files.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

namespace zarn::base {
namespace {

int OpenRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Status WriteAll(int fd, std::string_view bytes, const std::string& path) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

template <class Buffer>
Result<Buffer> ReadInto(const std::string& path, std::size_t limit) {
  const int fd = OpenRetry(path.c_str(), O_RDONLY);
  if (fd < 0) return Fail(SysError("open", path, errno));
  Buffer out;
  char chunk[8192];
  for (;;) {
    std::size_t want = sizeof chunk;
    if (limit > 0) {
      if (out.size() > limit) break;
      want = std::min(want, limit + 1 - out.size());
    }
    const ssize_t n = ::read(fd, chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(SysError("read", path, err));
    }
    if (n == 0) break;
    if constexpr (std::is_same_v<Buffer, SecureBytes>) {
      out.append(reinterpret_cast<const std::uint8_t*>(chunk), static_cast<std::size_t>(n));
    } else {
      out.append(chunk, static_cast<std::size_t>(n));
    }
  }
  Cleanse(chunk, sizeof chunk);
  ::close(fd);
  return out;
}

// A random decimal suffix for temporary names; uniqueness is guaranteed by O_EXCL, the
// randomness only avoids collisions between concurrent writers.
std::string RandomDigits() {
  std::uint64_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
    std::random_device rd;
    v = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }
  return std::to_string(v % 10000000000ULL);
}

}  // namespace

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string DirName(std::string_view path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Result<std::string> ReadFile(const std::string& path) { return ReadInto<std::string>(path, 0); }

Result<std::string> ReadFileLimited(const std::string& path, std::size_t limit) {
  return ReadInto<std::string>(path, limit);
}

Result<SecureBytes> ReadFileSecure(const std::string& path, std::size_t limit) {
  return ReadInto<SecureBytes>(path, limit);
}

Status WriteAtomic(const std::string& path, std::string_view bytes, mode_t mode,
                   AtomicOptions opts) {
  const std::string dir = DirName(path);
  std::string tmp;
  int fd = -1;
  for (int tries = 0; tries < 100 && fd < 0; ++tries) {
    tmp = JoinPath(dir, ".tmp-" + RandomDigits());
    fd = OpenRetry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno != EEXIST) return Fail(SysError("open", tmp, errno));
  }
  if (fd < 0) return Fail(SysError("open", tmp, EEXIST));

  auto abandon = [&](Error e) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (::fchmod(fd, mode) != 0) return abandon(SysError("chmod", tmp, errno));
  if (auto st = WriteAll(fd, bytes, tmp); !st) return abandon(st.error());
  if (::fsync(fd) != 0) return abandon(SysError("sync", tmp, errno));
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("close", tmp, err));
  }

  if (opts.noReplace) {
    // renameat2 refuses atomically when the target exists; fall back to link + unlink on
    // file systems without RENAME_NOREPLACE (link never replaces either).
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
      int err = errno;
      if (err == EINVAL || err == ENOSYS) {
        err = ::link(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
      }
      ::unlink(tmp.c_str());
      if (err != 0) return Fail(SysError("rename", path, err));
    }
  } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("rename", path, err));
  }
  if (::chmod(path.c_str(), mode) != 0) return Fail(SysError("chmod", path, errno));
  return {};
}

Status WriteInPlace(const std::string& path, std::string_view bytes, mode_t mode) {
  const int fd = OpenRetry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) return Fail(SysError("open", path, errno));
  Status st = WriteAll(fd, bytes, path);
  if (st && ::fchmod(fd, mode) != 0) st = Fail(SysError("chmod", path, errno));
  if (::close(fd) != 0 && st) st = Fail(SysError("close", path, errno));
  return st;
}

Status AppendLine(const std::string& path, std::string_view line, mode_t mode) {
  const int fd = OpenRetry(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, mode);
  if (fd < 0) return Fail(SysError("open", path, errno));
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  // One write call, so concurrent appenders never interleave within a line.
  Status st = WriteAll(fd, buf, path);
  if (::close(fd) != 0 && st) st = Fail(SysError("close", path, errno));
  return st;
}

std::string DumpFileJSON(const nlohmann::ordered_json& value) {
  std::string out = value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  out.push_back('\n');
  return out;
}

Status WriteJSONAtomic(const std::string& path, const nlohmann::ordered_json& value, mode_t mode,
                       AtomicOptions opts) {
  return WriteAtomic(path, DumpFileJSON(value), mode, opts);
}

Status WriteJSONInPlace(const std::string& path, const nlohmann::ordered_json& value, mode_t mode) {
  return WriteInPlace(path, DumpFileJSON(value), mode);
}

Status MakeDir(const std::string& path, mode_t mode, bool parents) {
  if (path.empty()) return Fail(SysError("mkdir", path, ENOENT));
  if (parents) {
    for (std::size_t i = 1; i < path.size(); ++i) {
      if (path[i] != '/') continue;
      const std::string part = path.substr(0, i);
      if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
        return Fail(SysError("mkdir", part, errno));
      }
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir", path, err));
  }
  return {};
}

Result<FileLock> FileLock::TryExclusive(const std::string& path, mode_t mode) {
  const int fd = OpenRetry(path.c_str(), O_RDWR | O_CREAT, mode);
  if (fd < 0) return Fail(SysError("open", path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return Fail("locked");
  }
  return FileLock(fd);
}

Result<FileLock> FileLock::Exclusive(const std::string& path, mode_t mode) {
  const int fd = OpenRetry(path.c_str(), O_RDWR | O_CREAT, mode);
  if (fd < 0) return Fail(SysError("open", path, errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return Fail(SysError("lock", path, err));
  }
  return FileLock(fd);
}

void FileLock::release() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace zarn::base
