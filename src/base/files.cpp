/*
 * Implements the path-based helpers: bounded reads by path, a read straight into wiped storage,
 * and wrappers that open the parent with Dir::Open and hand the last component to the matching Dir
 * writer. Opens here retry on EINTR and are close-on-exec. ReadConfigFile goes through
 * OpenOwnFile, and MakeDir creates directories by path, accepting existing ones.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>

namespace zarn::base {
namespace {

// Retries open while a signal interrupts it; O_CLOEXEC is added on every call so the descriptor
// does not pass into a spawned program.
int OpenRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Result<std::string> ReadInto(const std::string& path, std::size_t limit) {
  const int fd = OpenRetry(path.c_str(), O_RDONLY);
  if (fd < 0) return Fail(SysError("open", path, errno));
  std::string out;
  char chunk[8192];
  for (;;) {
    std::size_t want = sizeof chunk;
    // A limit of 0 means no cap; otherwise reading stops once limit + 1 bytes are in, so with
    // limit 10 an 11-byte result tells the caller the file is too large.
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
    out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

namespace detail {
// Uniqueness is guaranteed by O_EXCL; the randomness only avoids collisions between concurrent
// writers.
std::string RandomDigits() {
  std::uint64_t v = 0;
  // Falls back to two std::random_device draws combined into 64 bits when OpenSSL cannot supply
  // bytes.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
    std::random_device rd;
    v = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }
  // Keeps at most ten decimal digits; leading zeros are not written, so the suffix can be shorter
  // than ten.
  return std::to_string(v % 10000000000ULL);
}

}  // namespace detail

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  // Adds a separator only when dir lacks one: ("a", "b") and ("a/", "b") both give "a/b".
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string BaseName(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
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

Result<std::string> ReadFile(const std::string& path) { return ReadInto(path, 0); }

Result<std::string> ReadFileLimited(const std::string& path, std::size_t limit) {
  return ReadInto(path, limit);
}

Result<SecureBytes> ReadFileSecure(const std::string& path, std::size_t limit) {
  const int fd = OpenRetry(path.c_str(), O_RDONLY);
  if (fd < 0) return Fail(SysError("open", path, errno));
  // A nonzero limit becomes a maximum of limit + 1 bytes so an oversized file shows to the caller;
  // zero reads to the end.
  auto out = ReadSecureFd(fd, path, limit > 0 ? limit + 1 : SIZE_MAX, /*positional=*/false);
  ::close(fd);
  return out;
}

Result<SecureBytes> ReadSecureFd(int fd, const std::string& path, std::size_t max,
                                 bool positional) {
  SecureBytes out;
  if (max == 0) return out;
  // Sized for the whole file and one byte more, which shows the end without a second block.
  std::size_t first = 256;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    first = static_cast<std::size_t>(st.st_size) + 1;
  }
  out.reserve(std::min(first, max));
  while (out.size() < max) {
    // Doubles capacity when full, never past max; each read fills only the room between size and
    // capacity.
    if (out.size() == out.capacity()) out.reserve(std::min(max, out.capacity() * 2));
    const std::size_t have = out.size();
    const std::size_t room = std::min(out.capacity(), max) - have;
    out.resize(have + room);
    const ssize_t n = positional ? ::pread(fd, out.data() + have, room, static_cast<off_t>(have))
                                 : ::read(fd, out.data() + have, room);
    // errno is taken before resize, and the buffer is cut back to the bytes actually read so no
    // unread tail stays counted.
    const int err = errno;
    out.resize(have + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) {
      if (err == EINTR) continue;
      return Fail(SysError("read", path, err));
    }
    if (n == 0) break;
  }
  return out;
}

namespace {

// The directory of path, opened by its path, and the last component.
Result<std::pair<Dir, std::string>> Split(const std::string& path) {
  auto dir = Dir::Open(DirName(path));
  if (!dir) return Fail(dir.error());
  return std::make_pair(std::move(*dir), BaseName(path));
}

}  // namespace

Status WriteAtomic(const std::string& path, std::string_view bytes, mode_t mode,
                   WriteOptions opts) {
  auto at = Split(path);
  if (!at) return Fail(at.error());
  return at->first.writeAtomic(at->second, bytes, mode, opts);
}

Status WriteInPlace(const std::string& path, std::string_view bytes, mode_t mode) {
  auto at = Split(path);
  if (!at) return Fail(at.error());
  return at->first.writeInPlace(at->second, bytes, mode);
}

Status AppendLine(const std::string& path, std::string_view line, mode_t mode) {
  auto at = Split(path);
  if (!at) return Fail(at.error());
  return at->first.appendLine(at->second, line, mode);
}

Result<File> LockFile(const std::string& path, mode_t mode, bool wait) {
  auto at = Split(path);
  if (!at) return Fail(at.error());
  return at->first.lock(at->second, mode, wait);
}

Result<std::optional<std::string>> ReadConfigFile(std::string_view dir, std::string_view name,
                                                  std::size_t limit) {
  auto file = OpenOwnFile(JoinPath(dir, name));
  if (!file) {
    // Only a missing file is an empty result; every other failure is passed on.
    if (file.error().Is(ErrorCode::kNotFound)) return std::optional<std::string>();
    return Fail(file.error());
  }
  auto text = file->readAll(limit);
  if (!text) return Fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

std::string DumpFileJSON(const nlohmann::ordered_json& value) {
  // Two-space indent, non-ASCII kept as is, and invalid UTF-8 replaced rather than thrown.
  std::string out = value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  out.push_back('\n');
  return out;
}

Status WriteJSONAtomic(const std::string& path, const nlohmann::ordered_json& value, mode_t mode,
                       WriteOptions opts) {
  return WriteAtomic(path, DumpFileJSON(value), mode, opts);
}

Status WriteJSONInPlace(const std::string& path, const nlohmann::ordered_json& value, mode_t mode) {
  return WriteInPlace(path, DumpFileJSON(value), mode);
}

Status MakeDir(const std::string& path, mode_t mode, bool parents) {
  if (path.empty()) return Fail(SysError("mkdir", path, ENOENT));
  if (parents) {
    // Starting at 1 skips the leading slash of an absolute path; each prefix up to a slash is
    // created with EEXIST ignored, so "/a/b/c" tries "/a" and "/a/b" before "/a/b/c".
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
    // An existing path is accepted only when stat shows a directory; stat follows links, so a link
    // to a directory also passes.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir", path, err));
  }
  return {};
}

}  // namespace zarn::base
