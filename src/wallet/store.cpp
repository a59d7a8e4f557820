#include "wallet/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "base/crypto.hpp"

namespace zarn::wallet {
namespace {

// The wallet's lock, held until destruction. A second hold from the same thread would wait for
// itself forever (flock locks belong to each open of the file), so it is refused instead.
class WalletLock {
 public:
  static Result<WalletLock> Take(const base::Dir& dir) {
    // A new file goes to the directory's owner, as every file root makes there.
    auto file = dir.openFile(kSpendFile, O_RDWR | O_CREAT, 0600);
    if (!file) return Fail(file.error());
    if (auto st = file->chmod(0600); !st) return Fail(st.error());
    auto st = file->stat();
    if (!st) return Fail(st.error());
    const Key key{st->st_dev, st->st_ino};
    if (Held().count(key) > 0) return Fail("the wallet lock is already held by this thread");
    if (auto locked = file->lock(/*wait=*/true); !locked) return Fail(locked.error());
    Held().insert(key);
    return WalletLock(std::move(*file), key);
  }
  WalletLock(WalletLock&& o) noexcept : file_(std::move(o.file_)), key_(o.key_), owns_(o.owns_) {
    o.owns_ = false;
  }
  WalletLock& operator=(WalletLock&&) = delete;
  ~WalletLock() {
    if (owns_) Held().erase(key_);
    // Closing the file releases the flock.
  }
  const base::File& file() const { return file_; }

 private:
  using Key = std::pair<dev_t, ino_t>;
  static std::set<Key>& Held() {
    thread_local std::set<Key> held;
    return held;
  }
  WalletLock(base::File f, Key k) : file_(std::move(f)), key_(k), owns_(true) {}

  base::File file_;
  Key key_;
  bool owns_;
};

Status PWriteAll(const base::File& file, std::string_view bytes, off_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(file.fd(), bytes.data(), bytes.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", file.path(), errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return {};
}

Error Named(const base::Dir& dir, std::string_view rel, const Error& e) {
  return {e.code, dir.pathOf(rel) + ": " + e.text};
}

Status TruncateTo(const base::File& file, std::uint64_t size) {
  while (::ftruncate(file.fd(), static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return Fail(SysError("truncate", file.path(), errno));
  }
  return {};
}

// The archive, created like the log: 0600, through the directory handle, never a link.
Result<base::File> OpenArchive(const base::Dir& dir) {
  auto file = dir.openFile(kArchiveFile, O_RDWR | O_CREAT, 0600);
  if (!file) return Fail(file.error());
  if (auto st = file->chmod(0600); !st) return Fail(st.error());
  return file;
}

// Appends the first n entries of log to the archive at the length it had before the move: what
// an earlier attempt at the same move appended is cut off first, so each entry is there once.
Status AppendToArchive(const base::File& archive, const spendLog& log, std::uint64_t n,
                       std::uint64_t before) {
  auto st = archive.stat();
  if (!st) return Fail(st.error());
  auto at = static_cast<std::uint64_t>(st->st_size);
  if (at > before) {
    if (auto cut = TruncateTo(archive, before); !cut) return cut;
    at = before;
  }
  std::string lines;
  if (at > 0) {
    char last = '\n';
    ssize_t got;
    while ((got = ::pread(archive.fd(), &last, 1, static_cast<off_t>(at - 1))) < 0 &&
           errno == EINTR) {
    }
    if (got < 0) return Fail(SysError("read", archive.path(), errno));
    if (last != '\n') lines.push_back('\n');  // a line someone left open
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    lines.append(EncodeArchiveLine(log.Entries[i]));
    lines.push_back('\n');
  }
  if (auto w = PWriteAll(archive, lines, static_cast<off_t>(at)); !w) return w;
  return archive.sync();
}

// Finishes the move the log records: the archive gets the moved entries, then the log drops
// them. Gives the log's new text.
Result<std::string> FinishMove(const base::Dir& dir, const base::File& file, std::string_view text,
                               const detail::LogText& where, const spendLog& log,
                               const base::File* opened = nullptr) {
  auto fresh = detail::MovedText(text, where, log);
  if (!fresh) return Fail(Named(dir, kSpendFile, fresh.error()));
  Result<base::File> archive = base::File();
  if (opened == nullptr) {
    archive = OpenArchive(dir);
    if (!archive) return Fail(archive.error());
    opened = &*archive;
  }
  if (auto st = AppendToArchive(*opened, log, where.move->entries, where.move->archiveSize); !st) {
    return Fail(st.error());
  }
  if (auto st = detail::WriteShift(file, *fresh); !st) return Fail(st.error());
  return fresh;
}

// Records the planned move at the end of the log, then finishes it.
Result<std::string> MoveOut(const base::Dir& dir, const base::File& file, std::string_view text,
                            detail::LogText where, const spendLog& log, detail::Move move) {
  auto archive = OpenArchive(dir);
  if (!archive) return Fail(archive.error());
  auto st = archive->stat();
  if (!st) return Fail(st.error());
  move.archiveSize = static_cast<std::uint64_t>(st->st_size);
  const std::size_t end = where.entries.back().end;
  const std::string tail = detail::RecordTail(log.Archived, move);
  if (auto w = detail::RewriteMarked(file, text, end, tail); !w) return Fail(w.error());
  const std::string recorded = std::string(text.substr(0, end)) + tail;
  where.move = move;
  return FinishMove(dir, file, recorded, where, log, &*archive);
}

// The log a rewrite or a shift cut short was writing, from the text it left; the holder of the
// lock passes the file, and the job is finished there too. Neither is ever refused: a rewrite's
// journal, or the log before or after it, and what a shift still needs are all in place.
Result<std::string> Finished(const base::Dir& dir, std::string text, const base::File* file) {
  if (!text.empty() && text[0] == detail::kJournalMark) {
    auto fresh = detail::RecoverRewrite(text);
    if (!fresh) return Fail(Named(dir, kSpendFile, fresh.error()));
    if (file != nullptr) {
      if (auto st = detail::FinishRewrite(*file, text, 0, *fresh); !st) return Fail(st.error());
    }
    text = std::move(*fresh);
  }
  if (!text.empty() && text[0] == detail::kMoveMark) {
    auto fresh = detail::RecoverShift(text);
    if (!fresh) return Fail(Named(dir, kSpendFile, fresh.error()));
    if (file != nullptr) {
      if (auto st = detail::WriteShift(*file, *fresh); !st) return Fail(st.error());
    }
    text = std::move(*fresh);
  }
  return text;
}

}  // namespace

namespace detail {

Status RewriteMarked(const base::File& file, std::string_view old, std::size_t keep,
                     std::string_view tail) {
  keep = std::min(keep, old.size());
  std::string whole;
  if (keep > 0 && old[0] != '{') {
    // Only a first byte "{" is kept (RecoverRewrite restores it so): write the whole text.
    whole = std::string(old.substr(0, keep)) + std::string(tail);
    keep = 0;
    tail = whole;
  }
  const std::size_t size = keep + tail.size();
  // The new text is old[0, keep) + tail; nothing to do when that is old.
  if (size == old.size() && old.substr(keep) == tail) return {};
  const char mark = kJournalMark;
  if (auto st = PWriteAll(file, std::string_view(&mark, 1), 0); !st) return st;
  // The journal goes past the end of both texts: neither the old log nor the copy touch it.
  const std::size_t journal = std::max(old.size(), size);
  if (auto st = PWriteAll(file, JournalRecord(keep, tail), static_cast<off_t>(journal)); !st) {
    // Nothing of the log has changed: take the mark and the journal's beginning back, so that
    // a full disk leaves the old log as it was.
    if (!old.empty()) (void)PWriteAll(file, old.substr(0, 1), 0);
    (void)TruncateTo(file, old.size());
    return st;
  }
  return FinishRewrite(file, old, keep, tail);
}

Status FinishRewrite(const base::File& file, std::string_view marked, std::size_t keep,
                     std::string_view tail) {
  const std::size_t size = keep + tail.size();
  // The bytes after the first that already hold what they should need no write; the first
  // byte holds the mark and is written last.
  std::size_t from = std::max<std::size_t>(keep, 1);
  if (from < size && from < marked.size()) {
    const std::string_view have = marked.substr(from);
    const std::string_view want = tail.substr(from - keep);
    from += static_cast<std::size_t>(
        std::mismatch(have.begin(), have.end(), want.begin(), want.end()).first - have.begin());
  }
  if (from < size) {
    if (auto st = PWriteAll(file, tail.substr(from - keep), static_cast<off_t>(from)); !st) {
      return st;
    }
  }
  if (auto st = TruncateTo(file, size); !st) return st;
  if (size > 0) {
    const char first = keep > 0 ? '{' : tail[0];
    if (auto st = PWriteAll(file, std::string_view(&first, 1), 0); !st) return st;
  }
  return file.sync();
}

Status WriteShift(const base::File& file, std::string_view fresh) {
  if (fresh.empty()) return Fail("an empty log is never shifted in");
  const char mark = kMoveMark;
  if (auto st = PWriteAll(file, std::string_view(&mark, 1), 0); !st) return st;
  if (auto st = PWriteAll(file, fresh.substr(1), 1); !st) return st;
  if (auto st = TruncateTo(file, fresh.size()); !st) return st;
  if (auto st = PWriteAll(file, fresh.substr(0, 1), 0); !st) return st;
  return file.sync();
}

}  // namespace detail

Result<Doc> loadDoc(const base::Dir& dir) {
  auto text = dir.read(kDocFile, kMaxDocBytes);
  if (!text) {
    if (text.error().Is(ErrorCode::kNotFound)) return Doc{};
    return Fail(text.error());
  }
  auto doc = DecodeDoc(*text);
  if (!doc) return Fail(Named(dir, kDocFile, doc.error()));
  return doc;
}

Status saveDoc(const base::Dir& dir, const Doc& doc) {
  // The file that takes the name keeps the mode and owner of the one it replaces; a new one is
  // 0600 and, when root writes it, the directory owner's.
  mode_t mode = 0600;
  std::optional<base::Owner> owner;
  auto st = dir.lstat(kDocFile);
  if (st && S_ISREG(st->st_mode)) {
    mode = st->st_mode & 0777;
    if (::geteuid() == 0) owner = base::Owner{st->st_uid, st->st_gid};
  }
  return dir.writeAtomic(kDocFile, EncodeDoc(doc), mode, {.noReplace = false, .owner = owner});
}

Result<Doc> updateDoc(const base::Dir& dir, const std::function<Status(Doc&)>& change) {
  auto lock = WalletLock::Take(dir);
  if (!lock) return Fail(lock.error());
  auto doc = loadDoc(dir);
  if (!doc) return Fail(doc.error());
  if (auto st = change(*doc); !st) return Fail(st.error());
  if (auto st = saveDoc(dir, *doc); !st) return Fail(st.error());
  return doc;
}

Result<SecureBytes> loadOrCreateSalt(const base::Dir& dir) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto salt = dir.readSecure(kSaltFile, 2 * kEmailSaltSize);
    if (salt) {
      if (salt->size() != kEmailSaltSize) return Fail("email salt");
      return salt;
    }
    if (salt.error().Is(ErrorCode::kTooLarge)) return Fail("email salt");
    if (!salt.error().Is(ErrorCode::kNotFound)) return Fail(salt.error());

    SecureBytes fresh(kEmailSaltSize);
    if (auto st = base::RandomBytes({fresh.data(), fresh.size()}); !st) return Fail(st.error());
    // Written whole or not at all, and never over a salt another process made meanwhile.
    auto st = dir.writeAtomic(kSaltFile, fresh.view(), 0600, {.noReplace = true});
    if (st) return fresh;
    if (!st.error().Is(ErrorCode::kExists)) return Fail(st.error());
  }
  return Fail("email salt");
}

spendLog readSpend(const base::Dir& dir) {
  auto read = dir.read(kSpendFile, kMaxSpendBytes);
  if (!read) return {};
  auto text = Finished(dir, std::move(*read), nullptr);
  if (!text || text->empty()) return {};
  auto log = DecodeSpendLog(*text);
  return log ? std::move(*log) : spendLog{};
}

Status withSpendLock(const base::Dir& dir, const std::function<Status(spendLog&)>& change,
                     std::optional<Time> archiveAt) {
  auto lock = WalletLock::Take(dir);
  if (!lock) return Fail(lock.error());
  const base::File& file = lock->file();
  auto read = file.readAll(kMaxSpendBytes);
  if (!read) return Fail(read.error());
  auto finished = Finished(dir, std::move(*read), &file);
  if (!finished) return Fail(finished.error());
  std::string text = std::move(*finished);
  spendLog log;
  detail::LogText where;
  const auto decode = [&]() -> Status {
    log = {};
    where = {};
    if (text.empty()) return {};
    auto decoded = detail::DecodeSpendLog(text, &where);
    if (!decoded) return Fail(Named(dir, kSpendFile, decoded.error()));
    log = std::move(*decoded);
    return {};
  };
  if (auto st = decode(); !st) return st;
  std::optional<Result<std::string>> moved;
  if (where.move) {
    moved = FinishMove(dir, file, text, where, log);
  } else if (archiveAt) {
    if (auto move = detail::PlanMove(text, where, log, *archiveAt)) {
      moved = MoveOut(dir, file, text, where, log, *move);
    }
  }
  if (moved) {
    if (!*moved) return Fail(moved->error());
    text = std::move(**moved);
    if (auto st = decode(); !st) return st;
  }
  const std::int64_t oldV = log.V;
  if (auto st = change(log); !st) return st;
  log.V = 1;
  const detail::Rewrite plan = detail::PlanRewrite(text, oldV, where, log);
  return detail::RewriteMarked(file, text, plan.keep, plan.tail);
}

Result<std::string> approvePayment(const base::Dir& dir, const Decision& d,
                                   const std::function<Status(Doc&)>& adjust) {
  std::string id;
  auto st = withSpendLock(
      dir,
      [&](spendLog& log) -> Status {
        auto doc = loadDoc(dir);
        if (!doc) return Fail(doc.error());
        if (adjust) {
          if (auto a = adjust(*doc); !a) return a;
        }
        seedHistory(log, d.Now, *doc);
        Doc judged = *doc;
        judged.SpentAtomic = IntegerText(enforcedSpent(log, d.Now, *doc));
        judged.SpentDay = DayKey(d.Now);
        if (auto allowed = Allow(judged, d); !allowed) return allowed;
        auto fresh = newID();
        if (!fresh) return Fail(fresh.error());
        reservePending(log, *fresh, d.Amount, d.Now);
        id = std::move(*fresh);
        return {};
      },
      d.Now);
  if (!st) return Fail(st.error());
  return id;
}

}  // namespace zarn::wallet
