#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/files.hpp"
#include "update/install.hpp"

namespace zarn::update {
namespace {

constexpr mode_t kBackupDirMode = 0700;
constexpr mode_t kTreeDirMode = 0755;
constexpr mode_t kBinaryMode = 0755;
constexpr std::size_t kCopyChunk = 1u << 20;

int OpenRetry(const std::string& path, int flags, mode_t mode = 0) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

Status WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status CopyContent(int in, int out, const std::string& src, const std::string& dst) {
  std::unique_ptr<char[]> buf(new char[kCopyChunk]);
  for (;;) {
    const ssize_t n = ::read(in, buf.get(), kCopyChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", src, errno));
    }
    if (n == 0) return {};
    if (auto st = WriteAll(out, std::string_view(buf.get(), static_cast<std::size_t>(n)), dst);
        !st) {
      return st;
    }
  }
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result (a delayed write error shows up here).
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Names in a directory, sorted by their bytes; "." and ".." left out.
Result<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(SysError("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(SysError("readdir", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

Result<struct stat> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(SysError("lstat", path, errno));
  return st;
}

bool IsStamp(std::string_view name) {
  if (name.size() != 16 || name[8] != 'T' || name[15] != 'Z') return false;
  for (std::size_t i = 0; i < 15; ++i) {
    if (i == 8) continue;
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

Status CopyTree(const std::string& src, const std::string& dst, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) {
    if (auto made = base::MakeDir(dst, kTreeDirMode, true); !made) return made;
    auto names = ListDir(src);
    if (!names) return Fail(names.error());
    for (const std::string& name : *names) {
      const std::string from = base::JoinPath(src, name);
      auto child = Lstat(from);
      if (!child) return Fail(child.error());
      if (auto copied = CopyTree(from, base::JoinPath(dst, name), *child); !copied) return copied;
    }
    return {};
  }
  if (S_ISREG(st.st_mode)) {
    const mode_t perm = st.st_mode & 0777;
    return copyFile(src, dst, perm == 0 ? 0600 : perm);
  }
  return {};  // symbolic links, devices, sockets, pipes
}

}  // namespace

std::string BackupStamp(Time at) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count();
  const auto t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return std::string(buf, n);
}

Status copyFile(const std::string& src, const std::string& dst, mode_t mode) {
  Fd in(OpenRetry(src, O_RDONLY | O_NOFOLLOW));
  if (in.get() < 0) return Fail(SysError("open", src, errno));
  if (auto made = base::MakeDir(base::DirName(dst), kTreeDirMode, true); !made) return made;
  const std::string tmp = dst + ".tmp";
  Fd out(OpenRetry(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode));
  if (out.get() < 0) return Fail(SysError("open", tmp, errno));
  if (auto st = CopyContent(in.get(), out.get(), src, tmp); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (out.close() != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), dst.c_str()) != 0) return Fail(SysError("rename", tmp, errno));
  return {};
}

Status copyDir(const std::string& src, const std::string& dst) {
  auto root = Lstat(src);
  if (!root) return Fail(root.error());
  return CopyTree(src, dst, *root);
}

Result<std::string> Backup(const std::string& dataRoot, const std::string& binaryPath,
                           const std::string& configDir, Time at) {
  const std::string dir = base::JoinPath(base::JoinPath(dataRoot, kBackupsDir), BackupStamp(at));
  if (auto made = base::MakeDir(dir, kBackupDirMode, true); !made) return Fail(made.error());

  if (!binaryPath.empty()) {
    auto copied = copyFile(binaryPath, base::JoinPath(dir, kBinaryName), kBinaryMode);
    // A first install has no executable to keep.
    if (!copied && !copied.error().Is(ErrorCode::kNotFound)) return Fail(copied.error());
  }

  if (!configDir.empty()) {
    struct stat st {};
    if (::lstat(configDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (auto copied = copyDir(configDir, base::JoinPath(dir, "config")); !copied) {
        return Fail(copied.error());
      }
    }
  }

  auto names = ListDir(dataRoot);
  if (!names) {
    if (names.error().Is(ErrorCode::kNotFound)) return dir;
    return Fail(names.error());
  }
  for (const std::string& name : *names) {
    if (name == kBackupsDir) continue;
    const std::string agentDir = base::JoinPath(dataRoot, name);
    struct stat st {};
    if (::lstat(agentDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    struct stat meta {};
    if (::stat(base::JoinPath(agentDir, "meta.json").c_str(), &meta) != 0) continue;
    const std::string to = base::JoinPath(base::JoinPath(dir, "agents"), name);
    if (auto copied = copyDir(agentDir, to); !copied) return Fail(copied.error());
  }
  return dir;
}

Status InstallBinary(const std::string& path, std::string_view bytes) {
  if (auto made = base::MakeDir(base::DirName(path), kTreeDirMode, true); !made) return made;
  const std::string next = path + ".new";
  Fd fd(OpenRetry(next, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, kBinaryMode));
  if (fd.get() < 0) return Fail(SysError("open", next, errno));
  auto abandon = [&](Error e) -> Status {
    ::unlink(next.c_str());
    return Fail(std::move(e));
  };
  if (auto st = WriteAll(fd.get(), bytes, next); !st) return abandon(st.error());
  // On disk before the rename, so a crash never leaves a half-written executable in place.
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return abandon(SysError("sync", next, errno));
  }
  if (fd.close() != 0) return abandon(SysError("close", next, errno));
  if (::rename(next.c_str(), path.c_str()) != 0) return Fail(SysError("rename", next, errno));
  return {};
}

Status restore(const std::string& path, const std::string& backupDir) {
  return copyFile(base::JoinPath(backupDir, kBinaryName), path, kBinaryMode);
}

Status PruneBackups(const std::string& dataRoot, int keep) {
  const std::string dir = base::JoinPath(dataRoot, kBackupsDir);
  auto names = ListDir(dir);
  if (!names) {
    if (names.error().Is(ErrorCode::kNotFound)) return {};
    return Fail(names.error());
  }
  std::vector<std::string> stamped;
  for (const std::string& name : *names) {
    struct stat st {};
    if (!IsStamp(name)) continue;
    if (::lstat(base::JoinPath(dir, name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    stamped.push_back(name);
  }
  const std::size_t keepCount = keep < 0 ? 0 : static_cast<std::size_t>(keep);
  for (std::size_t i = 0; i + keepCount < stamped.size(); ++i) {
    const std::string path = base::JoinPath(dir, stamped[i]);
    std::error_code ec;
    std::filesystem::remove_all(path, ec);  // removes links themselves, never their targets
    if (ec) return Fail(SysError("remove", path, ec.value()));
  }
  return {};
}

}  // namespace zarn::update
