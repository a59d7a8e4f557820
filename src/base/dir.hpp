// Files beneath a directory handle, reached without ever following a symbolic link.
//
// The agent directories belong to the service account, and root (init, the wallet commands,
// the updater) works inside them. A path string would let that account redirect root with a
// planted link, FIFO or hard link, so every file inside the data root is reached through a
// Dir: the anchor (the data root, named by the operator) is opened once, and every path below
// it is resolved one component at a time with O_NOFOLLOW. Files are opened non-blocking and
// checked to be regular files; writers refuse files with other hard links and never truncate
// before that check. What root creates in a directory that belongs to someone else (an agent
// directory of the service account) is given to that directory's owner, so the services can
// go on rewriting their own files.
#pragma once

#include <fcntl.h>  // the O_* flags of openFile
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/secure.hpp"

namespace zarn::base {

// An owned file descriptor of a regular file (or, inside Dir, a directory).
class File {
 public:
  File() = default;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~File() { reset(); }
  File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  File& operator=(File&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
      path_ = std::move(o.path_);
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // The whole content from offset 0; more than limit bytes is "<path>: file too large".
  Result<std::string> readAll(std::size_t limit) const;
  Result<SecureBytes> readAllSecure(std::size_t limit) const;
  // Writes at the current offset.
  Status write(std::string_view bytes) const;
  // Appends line + "\n" in one write, to a file opened for reading and appending. When the
  // file does not end with a line feed (a line whose writer died part way), one goes first:
  // the next line starts on a line of its own, never glued to the piece of another.
  Status appendLine(std::string_view line) const;
  // Replaces the content through this descriptor: the new bytes from offset 0, then the file
  // cut to their length, then flushed. A crash leaves the old bytes, the new ones, or a
  // mixture that is longer than either (never an empty file in place of a non-empty one).
  Status replaceContent(std::string_view bytes) const;
  Status sync() const;
  Status chmod(mode_t mode) const;
  Status chown(uid_t uid, gid_t gid) const;
  Result<struct stat> stat() const;
  // flock: exclusive; without wait a lock held elsewhere gives ErrorCode::kLocked ("locked").
  Status lock(bool wait) const;
  // Closes now, reporting a delayed write error.
  Status close();
  void reset();

 private:
  int fd_ = -1;
  std::string path_;
};

// A directory entry as lstat sees it: links are reported as links, never followed.
struct Entry {
  std::string name;
  mode_t type = 0;  // S_IFDIR, S_IFREG, S_IFLNK, ...
  bool isDir() const { return S_ISDIR(type); }
  bool isFile() const { return S_ISREG(type); }
};

struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
};

struct WriteOptions {
  // The target must not exist; an existing one gives ErrorCode::kExists and is left alone.
  bool noReplace = false;
  // Given to the new file before it takes the target's name.
  std::optional<Owner> owner{};
};

// The system account the agent services run as, and the default data root.
inline constexpr std::string_view kServiceAccount = "zarn-agent";
inline constexpr std::string_view kDefaultDataRoot = "/var/lib/zarn-agent";

// The ids of a system account; nothing when it does not exist or its ids are not numbers.
std::optional<Owner> LookupAccount(std::string_view name);

// A file of root's own (the installed executable) named by an absolute path: links are
// followed, since that path is root's choice, but only a regular file is opened, without
// blocking.
Result<File> OpenOwnFile(const std::string& path);

class Dir {
 public:
  Dir() = default;
  ~Dir() { file_.reset(); }
  Dir(Dir&&) noexcept = default;
  Dir& operator=(Dir&&) noexcept = default;

  // An anchor the operator names (the data root, a configuration directory). Links in the
  // anchor's own path are followed: that path is the operator's choice.
  static Result<Dir> Open(const std::string& path);
  // Creates the missing directories of path (mkdir -p, mode) first.
  static Result<Dir> Make(const std::string& path, mode_t mode);

  bool valid() const { return file_.valid(); }
  int fd() const { return file_.fd(); }
  // This directory's path, for messages.
  const std::string& path() const { return file_.path(); }
  // path()/rel, for messages.
  std::string pathOf(std::string_view rel) const;

  // Every operation below takes a path relative to this directory. It is resolved one
  // component at a time: a symbolic link anywhere on the way is refused ("<path>: is a
  // symbolic link"), as are empty, "." and ".." components and absolute paths.

  // An existing directory (a second handle on this one for an empty rel is refused).
  Result<Dir> sub(std::string_view rel) const;
  // Creates the last component with exactly this mode (no umask), its parents must exist. An
  // existing directory is opened, unless mustBeNew, which refuses it with ErrorCode::kExists.
  Result<Dir> makeSub(std::string_view rel, mode_t mode, bool mustBeNew = false) const;

  // Opens a regular file. flags are the open(2) access and creation flags (O_CREAT, O_EXCL,
  // O_APPEND, ...; O_TRUNC is refused: use replaceContent once the file is checked). A FIFO,
  // device, socket or directory is refused without blocking; a file opened for writing must
  // have no other hard link.
  Result<File> openFile(std::string_view rel, int flags, mode_t mode = 0600) const;

  // A regular file's content; more than limit bytes is "<path>: file too large".
  Result<std::string> read(std::string_view rel, std::size_t limit) const;
  Result<SecureBytes> readSecure(std::string_view rel, std::size_t limit) const;

  // A temporary ".tmp-<digits>" beside the target, given mode (and owner), written, flushed
  // and renamed over the target; a link or hard link at the target's name is replaced, never
  // written through.
  Status writeAtomic(std::string_view rel, std::string_view bytes, mode_t mode,
                     WriteOptions opts = {}) const;
  // Rewrites the file itself (created with mode when missing) through File::replaceContent,
  // for files whose owner and inode must stay (the update record a service marks reported).
  Status writeInPlace(std::string_view rel, std::string_view bytes, mode_t mode) const;
  // Appends line + "\n" in one write (created with mode when missing; an existing file gets
  // mode again), on a line of its own (File::appendLine).
  Status appendLine(std::string_view rel, std::string_view line, mode_t mode) const;

  // Opens (creating with mode) and locks a lock file.
  Result<File> lock(std::string_view rel, mode_t mode, bool wait) const;
  // Locks this directory itself until the handle is closed.
  Status lockSelf(bool wait = true) const { return file_.lock(wait); }

  // Entries sorted by name (bytes), without "." and "..". With most, reading stops after that
  // many (the first the directory yields, then sorted): a directory of someone else's costs no
  // more than the caller allows.
  Result<std::vector<Entry>> list(std::size_t most = SIZE_MAX) const;
  Result<struct stat> lstat(std::string_view rel) const;
  // True when rel exists as anything (a link counts, its target does not matter).
  bool exists(std::string_view rel) const;

  // Gives a regular file of one name, or a symbolic link itself (never its target), to
  // uid:gid. The entry is never opened for reading or writing, so a FIFO or device there is
  // refused without being touched, as is anything with another hard link or a directory.
  Status chownEntry(std::string_view rel, uid_t uid, gid_t gid) const;

  // Removes a file or link (never what a link points to).
  Status remove(std::string_view rel) const;
  // Removes a directory tree without following links inside it.
  Status removeTree(std::string_view rel) const;

  // Of this directory itself.
  Status chmod(mode_t mode) const { return file_.chmod(mode); }
  Status chown(uid_t uid, gid_t gid) const { return file_.chown(uid, gid); }
  Status sync() const { return file_.sync(); }
  Result<struct stat> stat() const { return file_.stat(); }

 private:
  explicit Dir(File f) : file_(std::move(f)) {}
  // The directory holding the last component of rel (this one, or one opened on the way),
  // and that component.
  struct Parent;
  Result<Parent> parentOf(std::string_view rel) const;

  File file_;
};

}  // namespace zarn::base
