// File helpers, one per way the program writes files:
//  - WriteAtomic: temporary ".tmp-<digits>" in the same directory, fsync, rename over the
//    target, mode set again (key files, meta.json, state.json);
//  - WriteInPlace: truncate and write (wallet.json, last-heartbeat, update-result.json, ...);
//  - AppendLine: one line appended per event (receipts.jsonl, export-audit.log).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/secure.hpp"

namespace zarn::base {

std::string JoinPath(std::string_view dir, std::string_view name);
std::string DirName(std::string_view path);

bool Exists(const std::string& path);

// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);
// Reads at most limit + 1 bytes, so callers can tell "too large" without reading it all.
Result<std::string> ReadFileLimited(const std::string& path, std::size_t limit);
Result<SecureBytes> ReadFileSecure(const std::string& path, std::size_t limit);

struct AtomicOptions {
  // When true the target must not exist: the rename never replaces a file, closing the gap
  // between an existence test and the rename. An existing target gives ErrorCode::kExists.
  bool noReplace = false;
};
Status WriteAtomic(const std::string& path, std::string_view bytes, mode_t mode,
                   AtomicOptions opts = {});
Status WriteInPlace(const std::string& path, std::string_view bytes, mode_t mode);
Status AppendLine(const std::string& path, std::string_view line, mode_t mode);

// JSON in the files' layout: two-space indent, final line feed; invalid UTF-8 is replaced.
std::string DumpFileJSON(const nlohmann::ordered_json& value);
Status WriteJSONAtomic(const std::string& path, const nlohmann::ordered_json& value, mode_t mode,
                       AtomicOptions opts = {});
Status WriteJSONInPlace(const std::string& path, const nlohmann::ordered_json& value, mode_t mode);

// mkdir that accepts an existing directory; with parents, creates missing parents first.
Status MakeDir(const std::string& path, mode_t mode, bool parents = false);

// An exclusive advisory whole-file lock (flock) on a file opened, and created when missing,
// with the given mode. Released by release() or the destructor.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock() { release(); }
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept {
    if (this != &o) {
      release();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // An open error is a SysError; a lock held elsewhere gives the text "locked".
  static Result<FileLock> TryExclusive(const std::string& path, mode_t mode);
  static Result<FileLock> Exclusive(const std::string& path, mode_t mode);

  bool held() const { return fd_ >= 0; }
  void release();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace zarn::base
