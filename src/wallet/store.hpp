// The wallet's files in an agent directory, all reached through the directory handle without
// following links: wallet.json, email.salt, spend-log.json and its archive.
//
// The wallet's lock is an exclusive flock on spend-log.json. Every change of wallet.json is a
// read-modify-write under it (updateDoc), and so is every change of the spend log
// (withSpendLock); an approval reads the kill switch and the caps from wallet.json under the
// same hold. The lock is not re-entrant: nothing run under it may take it again.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/dir.hpp"
#include "base/error.hpp"
#include "base/secure.hpp"
#include "wallet/doc.hpp"
#include "wallet/policy.hpp"
#include "wallet/spendlog.hpp"

namespace zarn::wallet {

inline constexpr std::string_view kDocFile = "wallet.json";
inline constexpr std::string_view kSaltFile = "email.salt";
inline constexpr std::string_view kSpendFile = "spend-log.json";
// Entries that can no longer count, one a line, appended in the order they left the log; it is
// only ever appended to and never read by a payment.
inline constexpr std::string_view kArchiveFile = "spend-log.archive.jsonl";
// Real documents are a few hundred bytes; a log entry is about 250 bytes, so the log cap holds
// about a million payments.
inline constexpr std::size_t kMaxDocBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxSpendBytes = std::size_t{256} << 20;

// The document, or the default one when wallet.json does not exist. A file that cannot be read
// or decoded is an error naming it; no default is put in its place.
Result<Doc> loadDoc(const base::Dir& dir);
// Writes the document atomically (temporary file, flush, rename). An existing file keeps its
// mode and, when run as root, its owner; a new one gets 0600 (and root gives it to the
// directory's owner).
Status saveDoc(const base::Dir& dir, const Doc& doc);
// Under the wallet's lock: reads the document, lets change alter the fields it owns, and saves
// it unless change fails. Gives the saved document.
Result<Doc> updateDoc(const base::Dir& dir, const std::function<Status(Doc&)>& change);

// The 32 salt bytes of email.salt, created from the random source when missing. Error
// "email salt" for a file of any other length (left as it is).
Result<SecureBytes> loadOrCreateSalt(const base::Dir& dir);

// The log without taking the lock; anything unreadable counts as an empty log. A move to the
// archive that is under way reads as finished.
spendLog readSpend(const base::Dir& dir);
// Under the wallet's lock: reads the log, runs change on it and writes it back unless change
// fails. An undecodable log fails every call, writing nothing.
//
// A move to the archive that was cut short is finished first, whatever the call. With
// archiveAt, a new move is made first when one is due then (PlanMove): the log records it
// (the archive's length and the number of entries), the archive is cut back to that length and
// the entries appended and flushed, then the log drops them. Killed at any byte, the writer
// leaves every entry in exactly one of the two files once the next holder has finished the
// move. A rewrite cut short (kJournalMark) is finished first too; a log that cannot be read
// fails every call.
Status withSpendLock(const base::Dir& dir, const std::function<Status(spendLog&)>& change,
                     std::optional<Time> archiveAt = std::nullopt);

// One payment's approval, as the pay flow makes it just before signing: under the wallet's
// lock, entries past counting move to the archive when enough have gathered, wallet.json is
// read afresh (kill switch and caps as they stand now), adjust may tighten that copy for this
// run, the log is seeded, and the payment is judged against the rolling total; when Allow
// agrees it is reserved. Gives the reservation id, or the refusal.
Result<std::string> approvePayment(const base::Dir& dir, const Decision& decision,
                                   const std::function<Status(Doc&)>& adjust = {});

namespace detail {
// Rewrites an open file holding old so that it holds old[0, keep) followed by tail, through its
// descriptor, so that a writer killed at any point leaves the old bytes, the new ones, or a
// file whose first byte is kJournalMark, which RecoverRewrite reads as one or the other: the
// mark goes in first, then the journal past the end of both texts, then FinishRewrite. When the
// journal cannot be written, the mark is taken back and the file holds old again.
Status RewriteMarked(const base::File& file, std::string_view old, std::size_t keep,
                     std::string_view tail);
// Makes a file holding marked (its first byte a mark) hold marked[0, keep) followed by tail,
// a first byte "{" when keep is not 0: the bytes from the first that differs after the first
// one, the cut, the first byte, and one flush. Run again after a kill, it ends the same.
Status FinishRewrite(const base::File& file, std::string_view marked, std::size_t keep,
                     std::string_view tail);
// Writes fresh over a log whose leading entries have gone to the archive: kMoveMark first, then
// the rest of fresh from its second byte, the cut, the first byte, one flush. fresh is never
// longer than the offset the kept entries start at, so nothing still to be copied is
// overwritten.
Status WriteShift(const base::File& file, std::string_view fresh);
}  // namespace detail

}  // namespace zarn::wallet
