#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

#include "base/files.hpp"
#include "base/hex.hpp"
#include "base/strings.hpp"
#include "update/install.hpp"

namespace zarn::update {
namespace {

constexpr mode_t kBackupDirMode = 0700;
constexpr mode_t kTreeDirMode = 0755;
constexpr mode_t kBinaryMode = 0755;
constexpr std::size_t kCopyChunk = 1u << 20;

// SHA-256 over the bytes of a copy as they pass.
class Hasher {
 public:
  Hasher() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  void update(const char* p, std::size_t n) {
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), p, n) == 1;
  }
  Result<std::string> hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) return Fail("sha256 failed");
    return base::HexEncode(std::span<const std::uint8_t>(md, len));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  bool ok_ = false;
};

// Copies in to out from their current offsets, at most limit bytes, hashing when asked.
Status CopyContent(const base::File& in, const base::File& out, Hasher* hash, std::uint64_t limit) {
  std::unique_ptr<char[]> buf(new char[kCopyChunk]);
  for (std::uint64_t left = limit; left > 0;) {
    const ssize_t n = ::read(in.fd(), buf.get(),
                             static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunk, left)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", in.path(), errno));
    }
    if (n == 0) return {};
    if (hash != nullptr) hash->update(buf.get(), static_cast<std::size_t>(n));
    if (auto st = out.write(std::string_view(buf.get(), static_cast<std::size_t>(n))); !st) {
      return st;
    }
    left -= static_cast<std::uint64_t>(n);
  }
  return {};
}

// Writes dstDir/<name>.tmp from `in` (at most limit bytes) with mode, flushes it and renames
// it over dstDir/name. The temporary is removed when the copy fails; it stays when the final
// rename fails. With a hasher, `accept` sees the digest before the rename and may refuse it.
Status CopyInto(const base::File& in, const base::Dir& dstDir, std::string_view name, mode_t mode,
                Hasher* hash = nullptr,
                const std::function<Status(const std::string&)>& accept = {},
                std::uint64_t limit = UINT64_MAX) {
  const std::string tmp = std::string(name) + ".tmp";
  if (dstDir.exists(tmp)) {
    if (auto st = dstDir.remove(tmp); !st) return st;
  }
  auto out = dstDir.openFile(tmp, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!out) return Fail(out.error());
  auto abandon = [&](Error e) -> Status {
    out->reset();
    (void)dstDir.remove(tmp);
    return Fail(std::move(e));
  };
  if (auto st = CopyContent(in, *out, hash, limit); !st) return abandon(st.error());
  // On disk before it takes the name: the old file is only replaced by a complete one.
  if (auto st = out->sync(); !st) return abandon(st.error());
  if (auto st = out->close(); !st) return abandon(st.error());
  if (hash != nullptr && accept) {
    auto digest = hash->hex();
    if (!digest) return abandon(digest.error());
    if (auto st = accept(*digest); !st) return abandon(st.error());
  }
  const std::string tmpName(tmp), finalName(name);
  if (::renameat(dstDir.fd(), tmpName.c_str(), dstDir.fd(), finalName.c_str()) != 0) {
    return Fail(SysError("rename", dstDir.pathOf(tmp), errno));
  }
  return {};
}

// What an agent directory's copy has taken so far.
struct Budget {
  TreeLimits limits;
  dev_t dev = 0;  // the data root's file system; a mount inside an agent directory is not entered
  std::size_t entries = 0;
  std::uint64_t bytes = 0;
  bool cut = false;  // something was left out

  // Takes an entry at depth (levels below the agent directory) of size bytes; false, and the
  // cut noted, when it does not fit.
  bool take(int depth, std::uint64_t size) {
    if (depth > limits.depth || entries >= limits.entries || size > limits.bytes - bytes) {
      cut = true;
      return false;
    }
    ++entries;
    bytes += size;
    return true;
  }
};

// Copies the tree of src into dst, in lexical order and without following links. With a
// budget, only what fits in it: the listing of a directory stops where the entries would run
// out, a file is counted by its size (a sparse one too, since its copy is written out whole)
// and copied no further than that, and a directory on another file system is left out.
Status CopyTree(const base::Dir& src, const base::Dir& dst, int depth, Budget* budget) {
  const std::size_t most =
      budget != nullptr ? budget->limits.entries - budget->entries + 1 : SIZE_MAX;
  auto entries = src.list(most);
  if (!entries) return Fail(entries.error());
  for (const base::Entry& e : *entries) {
    if (e.isDir()) {
      auto sub = src.sub(e.name);
      if (!sub) return Fail(sub.error());
      if (budget != nullptr) {
        auto st = sub->stat();
        if (!st) return Fail(st.error());
        if (st->st_dev != budget->dev) {
          budget->cut = true;
          continue;
        }
        if (!budget->take(depth + 1, 0)) continue;
      }
      auto made = dst.makeSub(e.name, kTreeDirMode);
      if (!made) return Fail(made.error());
      if (auto st = CopyTree(*sub, *made, depth + 1, budget); !st) return st;
    } else if (e.isFile()) {
      auto in = src.openFile(e.name, O_RDONLY);
      if (!in) return Fail(in.error());
      auto st = in->stat();
      if (!st) return Fail(st.error());
      const auto size = static_cast<std::uint64_t>(std::max<off_t>(st->st_size, 0));
      if (budget != nullptr && !budget->take(depth, size)) continue;
      const mode_t perm = st->st_mode & 0777;
      // A file that grows while it is copied is cut at the size it was counted by.
      if (auto copied = CopyInto(*in, dst, e.name, perm == 0 ? 0600 : perm, nullptr, {},
                                 budget != nullptr ? size : UINT64_MAX);
          !copied) {
        return copied;
      }
    }
    // Symbolic links, devices, sockets and FIFOs are not copied.
  }
  return dst.sync();
}

// The backups directory of a data root: root's only, whatever was there before.
Result<base::Dir> BackupsDir(const base::Dir& root) {
  auto dir = root.makeSub(kBackupsDir, kBackupDirMode);
  if (!dir) return Fail(dir.error());
  if (::geteuid() == 0) {
    if (auto st = dir->chown(0, 0); !st) return Fail(st.error());
  }
  if (auto st = dir->chmod(kBackupDirMode); !st) return Fail(st.error());
  return dir;
}

}  // namespace

bool IsStamp(std::string_view name) {
  if (name.size() != 16 || name[8] != 'T' || name[15] != 'Z') return false;
  for (std::size_t i = 0; i < 15; ++i) {
    if (i == 8) continue;
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

Result<std::string> FileSumHex(const std::string& path) {
  auto in = base::OpenOwnFile(path);
  if (!in) return Fail(in.error());
  Hasher hash;
  std::unique_ptr<char[]> buf(new char[kCopyChunk]);
  for (;;) {
    const ssize_t n = ::read(in->fd(), buf.get(), kCopyChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    hash.update(buf.get(), static_cast<std::size_t>(n));
  }
  return hash.hex();
}

std::string BackupStamp(Time at) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count();
  const auto t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return std::string(buf, n);
}

Status copyFile(const base::Dir& srcDir, std::string_view srcName, const base::Dir& dstDir,
                std::string_view dstName, mode_t mode) {
  auto in = srcDir.openFile(srcName, O_RDONLY);
  if (!in) return Fail(in.error());
  return CopyInto(*in, dstDir, dstName, mode);
}

Status copyDir(const base::Dir& src, const base::Dir& dstParent, std::string_view name) {
  auto dst = dstParent.makeSub(name, kTreeDirMode);
  if (!dst) return Fail(dst.error());
  return CopyTree(src, *dst, 0, nullptr);
}

namespace {

// Copies the agent directory root/name to agents/name within its limits. Whatever goes wrong
// is the agent's alone: its copy is dropped with one log line and the backup goes on, so that
// nothing in a directory of the service account's can stop an update from installing.
void BackupAgent(const base::Dir& root, dev_t rootDev, const std::string& name,
                 const base::Dir& agents, const std::function<void(const std::string&)>& log) {
  const auto say = [&](const std::string& line) {
    if (log) log("backup of " + name + ": " + line);
  };
  Budget budget{kAgentBackupLimits, rootDev};
  Status copied = [&]() -> Status {
    auto src = root.sub(name);
    if (!src) return Fail(src.error());
    auto st = src->stat();
    if (!st) return Fail(st.error());
    if (st->st_dev != rootDev) return Fail("on another file system");
    auto dst = agents.makeSub(name, kTreeDirMode, /*mustBeNew=*/true);
    if (!dst) return Fail(dst.error());
    return CopyTree(*src, *dst, 0, &budget);
  }();
  if (!copied) {
    if (agents.exists(name)) (void)agents.removeTree(name);
    say(copied.error().text + "; not backed up");
    return;
  }
  if (budget.cut) {
    say("left out what lies beyond " + std::to_string(budget.limits.depth) + " levels, " +
        std::to_string(budget.limits.entries) + " entries or " +
        std::to_string(budget.limits.bytes) + " bytes");
  }
}

// Everything but the stamp directory of Backup.
Status FillBackup(const base::Dir& root, const base::Dir& dir, const std::string& binaryPath,
                  const std::string& configDir,
                  const std::function<void(const std::string&)>& log) {
  if (!binaryPath.empty()) {
    // The installed executable is root's own path: a link there is followed.
    auto in = base::OpenOwnFile(binaryPath);
    if (in) {
      Hasher hash;
      std::string digest;
      auto copied = CopyInto(*in, dir, kBinaryName, kBinaryMode, &hash,
                             [&](const std::string& hex) -> Status {
                               digest = hex;
                               return {};
                             });
      if (!copied) return copied;
      if (auto st = dir.writeAtomic(kDigestFile, digest + "\n", 0600); !st) return st;
    } else if (!in.error().Is(ErrorCode::kNotFound)) {
      return Fail(in.error());  // a first install has no executable to keep
    }
  }

  if (!configDir.empty()) {
    struct stat st {};
    if (::lstat(configDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      auto conf = base::Dir::Open(configDir);
      if (!conf) return Fail(conf.error());
      if (auto copied = copyDir(*conf, dir, "config"); !copied) return copied;
    }
  }

  auto rootStat = root.stat();
  if (!rootStat) return Fail(rootStat.error());
  auto entries = root.list();
  if (!entries) return Fail(entries.error());
  std::optional<base::Dir> agents;
  for (const base::Entry& e : *entries) {
    if (!e.isDir() || e.name == kBackupsDir || e.name == kWalletsDir) continue;
    if (!root.exists(base::JoinPath(e.name, "meta.json"))) continue;
    if (!agents) {
      auto made_agents = dir.makeSub("agents", kTreeDirMode);
      if (!made_agents) return Fail(made_agents.error());
      agents = std::move(*made_agents);
    }
    BackupAgent(root, rootStat->st_dev, e.name, *agents, log);
  }
  if (agents) {
    if (auto st = agents->sync(); !st) return st;
  }
  // The wallets in root's custody, as they are: only a wallets directory of root's own is
  // copied (another account's is no wallet root trusts).
  if (auto wallets = root.sub(kWalletsDir); wallets) {
    auto st = wallets->stat();
    if (!st) return Fail(st.error());
    if (st->st_uid == ::geteuid() && (st->st_mode & 022) == 0) {
      if (auto copied = copyDir(*wallets, dir, kWalletsDir); !copied) return copied;
    }
  } else if (!wallets.error().Is(ErrorCode::kNotFound)) {
    return Fail(wallets.error());
  }
  return dir.sync();
}

}  // namespace

Result<BackupDir> Backup(const std::string& dataRoot, const std::string& binaryPath,
                         const std::string& configDir, Time at,
                         const std::function<void(const std::string&)>& log) {
  auto root = base::Dir::Make(dataRoot, 0755);
  if (!root) return Fail(root.error());
  auto backups = BackupsDir(*root);
  if (!backups) return Fail(backups.error());
  // A stamp directory that is already there was not made by this run: never write into it.
  const std::string stamp = BackupStamp(at);
  auto made = backups->makeSub(stamp, kBackupDirMode, /*mustBeNew=*/true);
  if (!made) return Fail(made.error());
  BackupDir out{made->path(), std::move(*made)};
  // A backup that is not whole is not kept: it would only take the place of an older one.
  if (auto st = FillBackup(*root, out.dir, binaryPath, configDir, log); !st) {
    (void)backups->removeTree(stamp);
    return Fail(st.error());
  }
  return out;
}

Status InstallBinary(const std::string& path, std::string_view bytes) {
  if (auto made = base::MakeDir(base::DirName(path), kTreeDirMode, true); !made) return made;
  auto parent = base::Dir::Open(base::DirName(path));
  if (!parent) return Fail(parent.error());
  const std::string name = base::BaseName(path);
  const std::string next = name + ".new";
  if (parent->exists(next)) {
    if (auto st = parent->remove(next); !st) return st;
  }
  auto f = parent->openFile(next, O_WRONLY | O_CREAT | O_EXCL, kBinaryMode);
  if (!f) return Fail(f.error());
  auto abandon = [&](Error e) -> Status {
    f->reset();
    (void)parent->remove(next);
    return Fail(std::move(e));
  };
  if (auto st = f->write(bytes); !st) return abandon(st.error());
  // On disk before the rename, so a crash never leaves a half-written executable in place.
  if (auto st = f->sync(); !st) return abandon(st.error());
  if (auto st = f->close(); !st) return abandon(st.error());
  if (::renameat(parent->fd(), next.c_str(), parent->fd(), name.c_str()) != 0) {
    return Fail(SysError("rename", parent->pathOf(next), errno));
  }
  return parent->sync();
}

Status restore(const std::string& path, const base::Dir& backupDir) {
  auto recorded = backupDir.read(kDigestFile, 256);
  if (!recorded) return Fail(recorded.error());
  const std::string want = base::ToLowerASCII(base::TrimView(*recorded));
  auto in = backupDir.openFile(kBinaryName, O_RDONLY);
  if (!in) return Fail(in.error());
  if (auto made = base::MakeDir(base::DirName(path), kTreeDirMode, true); !made) return made;
  auto parent = base::Dir::Open(base::DirName(path));
  if (!parent) return Fail(parent.error());
  Hasher hash;
  auto st = CopyInto(*in, *parent, base::BaseName(path), kBinaryMode, &hash,
                     [&](const std::string& got) -> Status {
                       if (got != want) {
                         return Fail("backup " + backupDir.pathOf(kBinaryName) +
                                     " does not match its recorded sha256");
                       }
                       return {};
                     });
  if (!st) return st;
  return parent->sync();
}

Status PruneBackups(const std::string& dataRoot, int keep) {
  auto root = base::Dir::Open(dataRoot);
  if (!root) {
    if (root.error().Is(ErrorCode::kNotFound)) return {};
    return Fail(root.error());
  }
  auto dir = root->sub(kBackupsDir);
  if (!dir) {
    if (dir.error().Is(ErrorCode::kNotFound)) return {};
    return Fail(dir.error());
  }
  auto entries = dir->list();
  if (!entries) return Fail(entries.error());
  std::vector<std::string> stamped;
  for (const base::Entry& e : *entries) {
    if (e.isDir() && IsStamp(e.name)) stamped.push_back(e.name);
  }
  const std::size_t keepCount = keep < 0 ? 0 : static_cast<std::size_t>(keep);
  for (std::size_t i = 0; i + keepCount < stamped.size(); ++i) {
    if (auto st = dir->removeTree(stamped[i]); !st) return st;
  }
  return {};
}

}  // namespace zarn::update
