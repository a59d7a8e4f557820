/*
 * Gives access to files below a Dir through descriptors. Components splits each relative path, and
 * parentOf opens its directories one by one with O_NOFOLLOW. The final name is then handled with
 * *at calls relative to the last opened directory, so no link inside the relative path is
 * followed. File wraps one descriptor, with its path kept for messages, and adds whole-file reads,
 * line appends, in-place rewrites and flock locks. When running as root, entries this code creates
 * in a directory owned by another account are chowned to that account, and their mode is set
 * explicitly after creation.
 */
#include "base/dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/files.hpp"

namespace zarn::base {

// The directory that holds a path's last component: one opened on the way, or (for a single
// component) the directory the path was given to.
struct Dir::Parent {
  // The deepest directory opened during the walk. It is empty when rel has one component; dir()
  // then falls back to self.
  std::optional<Dir> opened;
  // The last component of rel, which is acted on relative to dir().
  std::string leaf;
  // Not owned: a Parent must not outlive the Dir that made it.
  const Dir* self = nullptr;
  const Dir* dir() const { return opened ? &*opened : self; }
};

namespace {

// Repeats f only while it returns a negative value with errno EINTR. Any other result, failures
// included, is returned with errno intact.
template <class F>
auto RetryEINTR(F f) {
  for (;;) {
    auto rc = f();
    if (rc >= 0 || errno != EINTR) return rc;
  }
}

Error LinkRefused(const std::string& path) {
  return Error{ErrorCode::kFailed, path + ": is a symbolic link"};
}

// The components of a relative path; empty, ".", ".." and absolute paths are refused.
Result<std::vector<std::string_view>> Components(std::string_view rel, const std::string& base) {
  // "a/b/c" gives a, b and c. "a//b", "./a", "a/.." and "a/" all fail, as does "/a".
  std::vector<std::string_view> parts;
  if (rel.empty() || rel.front() == '/') {
    return Fail("bad path " + JoinPath(base, rel) + ": not a relative path");
  }
  while (!rel.empty()) {
    const auto slash = rel.find('/');
    const std::string_view part = rel.substr(0, slash);
    if (part.empty() || part == "." || part == "..") {
      return Fail("bad path " + JoinPath(base, rel) + ": empty, \".\" or \"..\" component");
    }
    parts.push_back(part);
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
    if (rel.empty()) return Fail("bad path: trailing \"/\"");
  }
  return parts;
}

// Why openat with O_NOFOLLOW failed: a link gets its own message, so operators see what was
// planted instead of "too many levels of symbolic links".
Error OpenError(int dirfd, const std::string& name, const std::string& path, int err) {
  // A link is reported only when fstatat, without following, confirms the entry is one. In every
  // other case the system error stands.
  if (err == ELOOP || err == ENOTDIR || err == EMLINK) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return LinkRefused(path);
    }
  }
  return SysError("open", path, err);
}

// O_DIRECTORY with O_NOFOLLOW means the result is a real directory, never one reached through a
// link at this name.
Result<File> OpenDirAt(int dirfd, const std::string& name, const std::string& path) {
  const int fd = RetryEINTR([&] {
    return ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  });
  if (fd < 0) return Fail(OpenError(dirfd, name, path, errno));
  return File(fd, path);
}

// For files that hold no secret: secrets are read by ReadSecureFd, with no bounce buffer.
Result<std::size_t> ReadLoop(int fd, const std::string& path, std::size_t limit, auto&& append) {
  // Uses pread from offset 0, so the descriptor's own offset neither matters nor moves. The limit
  // is checked before append: at limit 100, a read that brings the total to 101 fails with
  // kTooLarge, and that chunk is never appended.
  char chunk[8192];
  std::size_t total = 0;
  off_t off = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    off += n;
    if (total > limit) return Fail(ErrorCode::kTooLarge, path + ": file too large");
    append(chunk, static_cast<std::size_t>(n));
  }
  return total;
}

// Root creating something in a directory that another account owns hands it to that account:
// the directory is theirs, and so are the files in it.
void GiveToDirOwner(int fd, int dirfd) {
  // Acts only for root, and only when the directory's owner is not root. A failing stat or chown
  // is ignored, so the entry then stays root's.
  if (::geteuid() != 0) return;
  struct stat st {};
  if (::fstat(dirfd, &st) != 0 || st.st_uid == 0) return;
  (void)RetryEINTR([&] { return ::fchown(fd, st.st_uid, st.st_gid); });
}

// Loops over partial writes until every byte is written.
Status WriteFd(int fd, std::string_view bytes, const std::string& path) {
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

}  // namespace

// ---- File ----

void File::reset() {
  // Closes without reporting errors, unlike close().
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status File::close() {
  // The descriptor is cleared before closing, so a second close does nothing. EINTR is not
  // reported as a failure, and close is never repeated.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return Fail(SysError("close", path_, errno));
  return {};
}

Result<std::string> File::readAll(std::size_t limit) const {
  std::string out;
  // One allocation for the whole file: a large file read into a growing buffer is copied and
  // faulted in again at every doubling.
  struct stat st {};
  // The reserve is only a hint. A file that grows during the read is still read whole, up to the
  // limit that ReadLoop enforces.
  if (::fstat(fd_, &st) == 0 && st.st_size > 0 && static_cast<std::size_t>(st.st_size) <= limit) {
    out.reserve(static_cast<std::size_t>(st.st_size) + 1);
  }
  auto n = ReadLoop(fd_, path_, limit, [&](const char* p, std::size_t len) { out.append(p, len); });
  if (!n) return Fail(n.error());
  return out;
}

Result<SecureBytes> File::readAllSecure(std::size_t limit) const {
  // One byte past the limit tells a file that is too large.
  const std::size_t max = limit == SIZE_MAX ? limit : limit + 1;
  auto out = ReadSecureFd(fd_, path_, max, /*positional=*/true);
  if (!out) return Fail(out.error());
  if (out->size() > limit) return Fail(ErrorCode::kTooLarge, path_ + ": file too large");
  return out;
}

Status File::write(std::string_view bytes) const { return WriteFd(fd_, bytes, path_); }

Status File::appendLine(std::string_view line) const {
  std::string buf;
  buf.reserve(line.size() + 2);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(SysError("stat", path_, errno));
  // If the last byte is not a newline, one is added first, so the new line never joins a partial
  // last line. An existing "a" with line "b" gets "\nb\n" appended; an empty file gets just "b\n".
  if (st.st_size > 0) {
    char last = '\n';
    const ssize_t n = RetryEINTR([&] { return ::pread(fd_, &last, 1, st.st_size - 1); });
    if (n < 0) return Fail(SysError("read", path_, errno));
    if (n == 1 && last != '\n') buf.push_back('\n');
  }
  buf.append(line);
  buf.push_back('\n');
  // One write call, so concurrent appenders never interleave within a line.
  return write(buf);
}

// Writes with pwrite from offset 0, then cuts the file to the new length and syncs. New content
// shorter than the old leaves no old tail.
Status File::replaceContent(std::string_view bytes) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path_, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  if (RetryEINTR([&] { return ::ftruncate(fd_, static_cast<off_t>(bytes.size())); }) != 0) {
    return Fail(SysError("truncate", path_, errno));
  }
  return sync();
}

Status File::sync() const {
  if (RetryEINTR([&] { return ::fsync(fd_); }) != 0) return Fail(SysError("sync", path_, errno));
  return {};
}

Status File::chmod(mode_t mode) const {
  if (::fchmod(fd_, mode) != 0) return Fail(SysError("chmod", path_, errno));
  return {};
}

Status File::chown(uid_t uid, gid_t gid) const {
  if (RetryEINTR([&] { return ::fchown(fd_, uid, gid); }) != 0) {
    return Fail(SysError("chown", path_, errno));
  }
  return {};
}

Result<struct stat> File::stat() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(SysError("stat", path_, errno));
  return st;
}

Status File::lock(bool wait) const {
  // Takes an exclusive flock on this descriptor. With wait false, a lock held elsewhere gives
  // kLocked instead of blocking.
  if (RetryEINTR([&] { return ::flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB)); }) != 0) {
    if (errno == EWOULDBLOCK) return Fail(ErrorCode::kLocked, "locked");
    return Fail(SysError("lock", path_, errno));
  }
  return {};
}

// Uses a 16 KiB buffer for getpwnam_r. Any lookup error, and also an unknown name, gives nullopt.
std::optional<Owner> LookupAccount(std::string_view name) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  const std::string n(name);
  if (::getpwnam_r(n.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return Owner{pw.pw_uid, pw.pw_gid};
}

// Follows links, unlike Dir::openFile. O_NONBLOCK keeps a FIFO at path from blocking the open
// before the regular-file check refuses it.
Result<File> OpenOwnFile(const std::string& path) {
  const int fd =
      RetryEINTR([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) return Fail(SysError("open", path, errno));
  File f(fd, path);
  auto st = f.stat();
  if (!st) return Fail(st.error());
  if (!S_ISREG(st->st_mode)) return Fail(path + ": not a regular file");
  return f;
}

// ---- Dir ----

Result<Dir> Dir::Open(const std::string& path) {
  // An empty path is refused as ENOENT rather than passed to open.
  if (path.empty()) return Fail(SysError("open", path, ENOENT));
  // A plain open, so links anywhere in path are followed. Only what lies below the returned Dir is
  // walked without links.
  const int fd =
      RetryEINTR([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return Fail(SysError("open", path, errno));
  return Dir(File(fd, path));
}

Result<Dir> Dir::Make(const std::string& path, mode_t mode) {
  if (auto st = MakeDir(path, mode, true); !st) return Fail(st.error());
  return Open(path);
}

std::string Dir::pathOf(std::string_view rel) const { return JoinPath(path(), rel); }

// Opens every component except the last, each relative to the one before it. For "a/b/c", it opens
// a, then b inside a, and leaves leaf c with opened on b.
Result<Dir::Parent> Dir::parentOf(std::string_view rel) const {
  auto parts = Components(rel, path());
  if (!parts) return Fail(parts.error());
  Parent out;
  out.self = this;
  std::string at = path();
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    const std::string name((*parts)[i]);
    at = JoinPath(at, name);
    auto next = OpenDirAt(out.dir()->fd(), name, at);
    if (!next) return Fail(next.error());
    out.opened = Dir(std::move(*next));
  }
  out.leaf = std::string(parts->back());
  return out;
}

// Every component, the last one included, must be a real directory and not a link.
Result<Dir> Dir::sub(std::string_view rel) const {
  auto parent = parentOf(rel);
  if (!parent) return Fail(parent.error());
  auto f = OpenDirAt(parent->dir()->fd(), parent->leaf, pathOf(rel));
  if (!f) return Fail(f.error());
  return Dir(std::move(*f));
}

// Creates only the last component; its parents must already exist. When mustBeNew is false, an
// existing entry is accepted with its owner and mode left as found, though OpenDirAt still refuses
// a link or a non-directory.
Result<Dir> Dir::makeSub(std::string_view rel, mode_t mode, bool mustBeNew) const {
  auto parent = parentOf(rel);
  if (!parent) return Fail(parent.error());
  const std::string full = pathOf(rel);
  const int pfd = parent->dir()->fd();
  bool created = true;
  if (::mkdirat(pfd, parent->leaf.c_str(), mode) != 0) {
    const int err = errno;
    if (err != EEXIST) return Fail(SysError("mkdir", full, err));
    if (mustBeNew) return Fail(Error{ErrorCode::kExists, "mkdir " + full + ": already exists"});
    created = false;
  }
  auto f = OpenDirAt(pfd, parent->leaf, full);
  if (!f) return Fail(f.error());
  if (created) {
    GiveToDirOwner(f->fd(), pfd);
    // mkdir's mode went through the umask; the caller asked for this one.
    if (auto st = f->chmod(mode); !st) return Fail(st.error());
  }
  return Dir(std::move(*f));
}

// O_TRUNC is refused, because a truncating open would empty the file before the regular-file and
// hard-link checks below could run.
Result<File> Dir::openFile(std::string_view rel, int flags, mode_t mode) const {
  if ((flags & O_TRUNC) != 0) return Fail("open " + pathOf(rel) + ": truncating open refused");
  auto parent = parentOf(rel);
  if (!parent) return Fail(parent.error());
  const std::string full = pathOf(rel);
  const int pfd = parent->dir()->fd();
  auto openAt = [&](int extra) {
    return RetryEINTR([&] {
      return ::openat(pfd, parent->leaf.c_str(),
                      flags | extra | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    });
  };
  // With O_CREAT, find out whether this call made the file: a new file gets its owner and
  // exact mode here.
  bool created = false;
  int fd = -1;
  // O_CREAT without O_EXCL is split into an exclusive create, then a plain open on EEXIST. So
  // created is true only when this call made the file, and an existing file keeps its owner and
  // mode.
  if ((flags & O_CREAT) != 0 && (flags & O_EXCL) == 0) {
    fd = openAt(O_EXCL);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = openAt(0);
  } else {
    fd = openAt(0);
    // With O_EXCL, success means this call made the file; without O_CREAT, nothing is ever
    // created.
    created = fd >= 0 && (flags & O_CREAT) != 0;
  }
  if (fd < 0) return Fail(OpenError(pfd, parent->leaf, full, errno));
  File f(fd, full);
  if (created) {
    GiveToDirOwner(fd, pfd);
    if (auto st = f.chmod(mode); !st) return Fail(st.error());
  }
  auto st = f.stat();
  if (!st) return Fail(st.error());
  if (!S_ISREG(st->st_mode)) return Fail(full + ": not a regular file");
  const int access = flags & O_ACCMODE;
  // A writable open of a file with several links is refused, because writing it would also change
  // every other name for the same inode.
  if (access != O_RDONLY && st->st_nlink > 1) return Fail(full + ": file has other hard links");
  // Regular files never block; clear the flag so later reads and writes behave normally.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return f;
}

Result<std::string> Dir::read(std::string_view rel, std::size_t limit) const {
  auto f = openFile(rel, O_RDONLY);
  if (!f) return Fail(f.error());
  return f->readAll(limit);
}

Result<SecureBytes> Dir::readSecure(std::string_view rel, std::size_t limit) const {
  auto f = openFile(rel, O_RDONLY);
  if (!f) return Fail(f.error());
  return f->readAllSecure(limit);
}

// The temporary file goes in the same directory as leaf, so a single rename inside that directory
// puts the whole new content under the name.
Status Dir::writeAtomic(std::string_view rel, std::string_view bytes, mode_t mode,
                        WriteOptions opts) const {
  auto parent = parentOf(rel);
  if (!parent) return Fail(parent.error());
  const Dir& dir = *parent->dir();
  const std::string& leaf = parent->leaf;
  const std::string full = pathOf(rel);

  std::string tmp;
  int fd = -1;
  // Tries up to 100 random names. Only EEXIST leads to another try; any other failure ends the
  // call at once.
  for (int tries = 0; tries < 100 && fd < 0; ++tries) {
    tmp = ".tmp-" + detail::RandomDigits();
    fd = RetryEINTR([&] {
      return ::openat(dir.fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
    });
    if (fd < 0 && errno != EEXIST) return Fail(SysError("open", dir.pathOf(tmp), errno));
  }
  if (fd < 0) return Fail(SysError("open", dir.pathOf(tmp), EEXIST));
  File f(fd, dir.pathOf(tmp));
  // Every failure before the rename closes and unlinks the temporary file, so no .tmp- entry is
  // left behind.
  auto abandon = [&](Error e) -> Status {
    f.reset();
    ::unlinkat(dir.fd(), tmp.c_str(), 0);
    return Fail(std::move(e));
  };
  if (opts.owner) {
    if (auto st = f.chown(opts.owner->uid, opts.owner->gid); !st) return abandon(st.error());
  } else {
    GiveToDirOwner(f.fd(), dir.fd());
  }
  // After chown, which may clear set-id bits.
  if (auto st = f.chmod(mode); !st) return abandon(st.error());
  if (auto st = f.write(bytes); !st) return abandon(st.error());
  // The content is flushed before the rename, so the name is not switched to data that is still
  // unwritten.
  if (auto st = f.sync(); !st) return abandon(st.error());
  if (auto st = f.close(); !st) return abandon(st.error());

  if (opts.noReplace) {
    // renameat2 refuses atomically when the target exists; link never replaces either.
    if (::renameat2(dir.fd(), tmp.c_str(), dir.fd(), leaf.c_str(), RENAME_NOREPLACE) != 0) {
      int err = errno;
      // Where renameat2 or its flag is unsupported, linkat gives the same refusal of an existing
      // target. In either case the temporary name is then unlinked, leaving only leaf.
      if (err == EINVAL || err == ENOSYS) {
        err = ::linkat(dir.fd(), tmp.c_str(), dir.fd(), leaf.c_str(), 0) == 0 ? 0 : errno;
      }
      ::unlinkat(dir.fd(), tmp.c_str(), 0);
      if (err == EEXIST) return Fail(Error{ErrorCode::kExists, full + ": already exists"});
      if (err != 0) return Fail(SysError("rename", full, err));
    }
  } else if (::renameat(dir.fd(), tmp.c_str(), dir.fd(), leaf.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir.fd(), tmp.c_str(), 0);
    return Fail(SysError("rename", full, err));
  }
  return {};
}

// openFile sets the mode only on a file it creates; the chmod after the rewrite also brings an
// existing file to mode.
Status Dir::writeInPlace(std::string_view rel, std::string_view bytes, mode_t mode) const {
  auto f = openFile(rel, O_WRONLY | O_CREAT, mode);
  if (!f) return Fail(f.error());
  // The new bytes over the old, then the cut: a writer that dies part way never leaves the
  // file empty, only the new bytes up to a point and the old ones after it.
  if (auto st = f->replaceContent(bytes); !st) return st;
  if (auto st = f->chmod(mode); !st) return st;
  return f->close();
}

// O_RDWR rather than write-only, because File::appendLine reads the last byte to decide whether a
// newline is needed first.
Status Dir::appendLine(std::string_view rel, std::string_view line, mode_t mode) const {
  auto f = openFile(rel, O_RDWR | O_CREAT | O_APPEND, mode);
  if (!f) return Fail(f.error());
  // An existing file may have been made wider by hand; the log gets its mode back.
  if (auto st = f->chmod(mode); !st) return st;
  if (auto st = f->appendLine(line); !st) return st;
  return f->close();
}

// The returned File holds the lock until it is closed or reset. The lock file is created if
// missing and is never truncated.
Result<File> Dir::lock(std::string_view rel, mode_t mode, bool wait) const {
  auto f = openFile(rel, O_RDWR | O_CREAT, mode);
  if (!f) return Fail(f.error());
  if (auto st = f->lock(wait); !st) return Fail(st.error());
  return f;
}

// Reads at most most names, skipping "." and "..". The names are sorted only after reading, so
// with a limit the result holds whichever names readdir returned first.
Result<std::vector<Entry>> Dir::list(std::size_t most) const {
  // fdopendir takes the descriptor it is given: hand it a second one.
  const int fd =
      RetryEINTR([&] { return ::openat(this->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return Fail(SysError("open", path(), errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return Fail(SysError("open", path(), err));
  }
  std::vector<Entry> out;
  // errno is zeroed before each readdir, because a null return means the end of the directory only
  // when errno stays 0.
  errno = 0;
  while (out.size() < most) {
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") out.push_back(Entry{std::string(n), 0});
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(SysError("readdir", path(), err));
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  for (Entry& e : out) {
    struct stat st {};
    // Uses fstatat without following, so a link is typed as a link. An entry that has vanished
    // since the read keeps type 0.
    if (::fstatat(this->fd(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      e.type = st.st_mode & S_IFMT;
    }
  }
  return out;
}

Result<struct stat> Dir::lstat(std::string_view rel) const {
  auto parent = parentOf(rel);
  if (!parent) return Fail(parent.error());
  struct stat st {};
  if (::fstatat(parent->dir()->fd(), parent->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(SysError("lstat", pathOf(rel), errno));
  }
  return st;
}

// True for any entry at rel, dangling links included. Any failure, including a bad path or denied
// permission, counts as absent.
bool Dir::exists(std::string_view rel) const { return lstat(rel).has_value(); }

// Changes the owner of a regular file, or of a link itself and not its target, through an O_PATH
// handle with AT_EMPTY_PATH. Directories, other file types and entries with more than one link are
// refused.
Status Dir::chownEntry(std::string_view rel, uid_t uid, gid_t gid) const {
  auto parent = parentOf(rel);
  if (!parent) return Fail(parent.error());
  // O_PATH: a handle on the entry itself, which opens no FIFO or device and follows no link.
  const int fd =
      ::openat(parent->dir()->fd(), parent->leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", pathOf(rel), errno));
  Status out;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out = Fail(SysError("stat", pathOf(rel), errno));
  } else if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    out = Fail(pathOf(rel) + ": not a regular file or link");
  } else if (st.st_nlink != 1) {
    out = Fail(pathOf(rel) + ": has other hard links");
  } else {
    while (::fchownat(fd, "", uid, gid, AT_EMPTY_PATH) != 0) {
      if (errno != EINTR) {
        out = Fail(SysError("chown", pathOf(rel), errno));
        break;
      }
    }
  }
  ::close(fd);
  return out;
}

// unlinkat without AT_REMOVEDIR removes a file or a link itself; a directory fails.
Status Dir::remove(std::string_view rel) const {
  auto parent = parentOf(rel);
  if (!parent) return Fail(parent.error());
  if (::unlinkat(parent->dir()->fd(), parent->leaf.c_str(), 0) != 0) {
    return Fail(SysError("remove", pathOf(rel), errno));
  }
  return {};
}

// Removes depth first. A directory's entries are removed through its own descriptor, each by a
// recursive call, and then the directory itself. A link is unlinked, never followed. The first
// failure stops the walk and leaves the rest in place.
Status Dir::removeTree(std::string_view rel) const {
  auto parent = parentOf(rel);
  if (!parent) return Fail(parent.error());
  const int pfd = parent->dir()->fd();
  const std::string full = pathOf(rel);
  struct stat st {};
  if (::fstatat(pfd, parent->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(SysError("remove", full, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    auto f = OpenDirAt(pfd, parent->leaf, full);
    if (!f) return Fail(f.error());
    const Dir d(std::move(*f));
    auto entries = d.list();
    if (!entries) return Fail(entries.error());
    for (const Entry& e : *entries) {
      if (auto removed = d.removeTree(e.name); !removed) return removed;
    }
    if (::unlinkat(pfd, parent->leaf.c_str(), AT_REMOVEDIR) != 0) {
      return Fail(SysError("remove", full, errno));
    }
    return {};
  }
  if (::unlinkat(pfd, parent->leaf.c_str(), 0) != 0) return Fail(SysError("remove", full, errno));
  return {};
}

}  // namespace zarn::base
