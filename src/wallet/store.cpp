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

}  // namespace

namespace detail {

Status RewriteMarked(const base::File& file, std::string_view old, std::size_t keep,
                     std::string_view tail) {
  keep = std::min(keep, old.size());
  const std::size_t size = keep + tail.size();
  // The new text is old[0, keep) + tail; bytes that stay as they are need no write.
  const std::string_view rest = old.substr(keep);
  const std::size_t diff =
      keep +
      static_cast<std::size_t>(
          std::mismatch(rest.begin(), rest.end(), tail.begin(), tail.end()).first - rest.begin());
  if (diff == size && size == old.size()) return {};
  const char first = keep > 0 ? old[0] : (tail.empty() ? '\0' : tail[0]);
  const char mark = kRewriteMark;
  if (auto st = PWriteAll(file, std::string_view(&mark, 1), 0); !st) return st;
  // The kept bytes never differ, so the first changed one (or, when that is the first byte,
  // the one after the mark) lies in tail.
  const std::size_t from = std::max<std::size_t>(diff, 1);
  if (from < size) {
    const std::string_view bytes = tail.substr(from - keep);
    if (auto st = PWriteAll(file, bytes, static_cast<off_t>(from)); !st) return st;
  }
  while (::ftruncate(file.fd(), static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return Fail(SysError("truncate", file.path(), errno));
  }
  if (size > 0) {
    if (auto st = PWriteAll(file, std::string_view(&first, 1), 0); !st) return st;
  }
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
  auto text = dir.read(kSpendFile, kMaxSpendBytes);
  if (!text || text->empty()) return {};
  auto log = DecodeSpendLog(*text);
  return log ? std::move(*log) : spendLog{};
}

Status withSpendLock(const base::Dir& dir, const std::function<Status(spendLog&)>& change) {
  auto lock = WalletLock::Take(dir);
  if (!lock) return Fail(lock.error());
  auto text = lock->file().readAll(kMaxSpendBytes);
  if (!text) return Fail(text.error());
  spendLog log;
  detail::LogText where;
  if (!text->empty()) {
    auto decoded = detail::DecodeSpendLog(*text, &where);
    if (!decoded) return Fail(Named(dir, kSpendFile, decoded.error()));
    log = std::move(*decoded);
  }
  const std::int64_t oldV = log.V;
  if (auto st = change(log); !st) return st;
  log.V = 1;
  const detail::Rewrite plan = detail::PlanRewrite(*text, oldV, where, log);
  return detail::RewriteMarked(lock->file(), *text, plan.keep, plan.tail);
}

Result<std::string> approvePayment(const base::Dir& dir, const Decision& d,
                                   const std::function<Status(Doc&)>& adjust) {
  std::string id;
  auto st = withSpendLock(dir, [&](spendLog& log) -> Status {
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
  });
  if (!st) return Fail(st.error());
  return id;
}

}  // namespace zarn::wallet
