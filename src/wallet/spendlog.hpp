// The spend log spend-log.json: the reservations and settled payments of a wallet that can
// still count, from which the rolling 24-hour total is computed. Changes are read-modify-writes
// under the wallet's lock, so that concurrent payers are judged against each other's
// reservations. Entries that can no longer count move, oldest first, to the append-only
// archive spend-log.archive.jsonl beside it, so that the log holds about a day of payments
// however long the wallet has paid.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "wallet/amounts.hpp"
#include "wallet/doc.hpp"
#include "wallet/policy.hpp"

namespace zarn::wallet {

inline constexpr auto kWindow = std::chrono::hours(24);
inline constexpr auto kReservation = std::chrono::seconds(120);
// How long past the end of its counting an entry stays in the log: a clock set back by less
// than this still finds everything that counts.
inline constexpr auto kArchiveMargin = std::chrono::hours(1);
// The fewest entries one move takes to the archive.
inline constexpr std::size_t kMinMove = 16;

struct spendEntry {
  std::string ID;  // 16 hex digits; empty for seeded entries
  std::string Amount;
  std::string At;     // RFC 3339 UTC
  std::string Until;  // end of a reservation; empty once settled
  std::string Nonce;
  std::string Tx;
  std::string State;  // "pending" or "settled"

  bool operator==(const spendEntry&) const = default;
};

struct spendLog {
  std::int64_t V = 0;
  std::vector<spendEntry> Entries;
  // How many entries have moved to the archive ("archived", left out while 0). A log that has
  // moved entries has paid before, even when it holds none now.
  std::uint64_t Archived = 0;
};

// Reads the file's text. Unknown members are skipped and null counts as absent; a member of
// the wrong type, invalid JSON or UTF-8, or nesting deeper than a few levels is an error. A
// file whose first byte is the mark of a rewrite or a move under way is an error of its own.
Result<spendLog> DecodeSpendLog(std::string_view text);
// The file's bytes: two-space indent and a final line feed, "entries" null while empty.
std::string EncodeSpendLog(const spendLog& log);
// One line of the archive, without its line feed: the entry's members in the log's order,
// without spaces.
std::string EncodeArchiveLine(const spendEntry& e);

// The amount counting against the daily cap at time t: pending entries whose reservation
// lasts beyond t, and settled entries and pending ones holding a payment nonce (signed and
// sent, so the payee may settle them) not older than 24 hours.
Atomic window(const spendLog& log, Time t);
// True once the log holds an entry or has moved one to the archive: from then on the wallet is
// judged by the rolling window alone.
bool holdsHistory(const spendLog& log);
// window() when the log holds history, else the document's day counter.
Atomic enforcedSpent(const spendLog& log, Time t, const Doc& doc);
// Moves a non-zero day counter of the document into a log without history as one settled entry.
void seedHistory(spendLog& log, Time t, const Doc& doc);
// True when the entry counts at no time from t - kArchiveMargin on: a settled or signed one
// reserved or settled more than 24 hours before that, a reservation never signed whose end
// is not after it, and one whose times cannot be read (it never counts).
bool archivable(const spendEntry& e, Time t);
void reservePending(spendLog& log, std::string_view id, std::string_view amount, Time t);
// Sets the nonce of the first pending entry with that id; nothing when there is none.
void noteNonce(spendLog& log, std::string_view id, std::string_view nonce);
// Lets the first pending entry with that id count at least until `until` (the signed
// authorisation's end, which a slow server can push past the reservation's own); true when
// there is such an entry.
bool noteValidUntil(spendLog& log, std::string_view id, Time until);
// Settles the first entry with that id at t; nothing when there is none.
void noteSettled(spendLog& log, std::string_view id, std::string_view tx, Time t);
// 8 random bytes as 16 lower-case hex digits.
Result<std::string> newID();

namespace detail {
// The first byte of a spend log while it is rewritten in place. Before any byte of the log
// changes, the rewrite writes what it will put in (a journal) past the end of both the old and
// the new text, so a rewrite cut short is finished by the next holder of the lock
// (RecoverRewrite), never refused.
inline constexpr char kJournalMark = '\x02';
// The first byte of a rewrite cut short by an earlier release, which kept no journal: such a
// log is refused until the operator repairs or removes it.
inline constexpr char kRewriteMark = '\0';
// The first byte while a move to the archive shifts the kept entries to the front of the file.
// What the shift writes never overlaps what it still has to copy, so a file with this mark is
// always finished by the next holder of the lock (RecoverShift), never refused.
inline constexpr char kMoveMark = '\x01';

// A move to the archive in progress, recorded at the end of the log ("archiving") before the
// archive is touched: the archive's length before the move, how many leading entries move,
// and where the text of the entries that stay begins.
struct Move {
  std::uint64_t archiveSize = 0;
  std::uint64_t entries = 0;
  std::uint64_t keptFrom = 0;
  bool operator==(const Move&) const = default;
};

// Where a decoded log's entries stand in its text, so that a rewrite can keep the text of the
// entries that did not change (a busy wallet's log holds hundreds of thousands of them).
struct FieldText {
  static constexpr std::uint32_t kEscaped = 0xFFFFFFFF;  // the text differs from the value
  std::uint32_t off = 0;
  std::uint32_t len = 0;  // absent and null fields: 0
};
struct EntryText {
  std::uint32_t start = 0;            // the entry's first byte
  std::uint32_t end = 0;              // one past its last
  std::array<FieldText, 7> fields{};  // id, amount, at, until, nonce, tx, state
};
struct LogText {
  std::vector<EntryText> entries;
  // A layout whose end the tail of a rewrite cannot replace ("v" after the entries, or our own
  // members before them): the next rewrite writes the whole file.
  bool reencode = false;
  std::uint64_t archived = 0;
  std::optional<Move> move;
};
int FieldIndex(std::string_view key);
std::string& Field(spendEntry& e, int index);
const std::string& Field(const spendEntry& e, int index);
Result<spendLog> DecodeSpendLog(std::string_view text, LogText* where);

// The new file text as the first keep bytes of the old text followed by tail: the text of
// the unchanged leading entries is kept, the rest is written in the file layout. Never for a
// log that records a move (where.move): that is finished first.
struct Rewrite {
  std::size_t keep = 0;
  std::string tail;
};
Rewrite PlanRewrite(std::string_view old, std::int64_t oldV, const LogText& where,
                    const spendLog& log);

// What a rewrite marked with kJournalMark writes past the end of the file before it changes a
// byte of the log: the new text from byte keep on, then a fixed trailer (keep, the length, a
// checksum and a closing tag that no JSON text holds).
std::string JournalRecord(std::size_t keep, std::string_view tail);
// The text a rewrite marked with kJournalMark was writing, from what it left. With its journal
// whole at the end of the file, that is the journal's text after the kept bytes. Without, the
// rewrite was cut short either before the journal was whole (the old log is intact behind the
// mark, the journal's beginning after it; a log written into an empty file has none) or after
// the file was cut to its new length (only the first byte is missing). A rewrite keeps the
// first byte of a log only when it is "{"; an old log written by hand may have begun with
// white space, which comes back as a space.
Result<std::string> RecoverRewrite(std::string_view text);

// What follows the last entry while a move is recorded: the end of the list, "archived" and
// the record.
std::string RecordTail(std::uint64_t archived, const Move& move);
// The log once the moved entries are gone: kept is the text of the entries that stay, as it
// stood in the file (empty when none stay).
std::string ShiftedText(std::string_view kept, std::uint64_t archived);
// The move due at t: the longest run of leading entries that are all archivable, when it holds
// at least kMinMove entries and its text is at least as long as the log that is left (so the
// shift that follows never overwrites a byte it still has to copy). Nothing for a layout that
// the next rewrite normalises first. The archive's size is the caller's to fill in.
std::optional<Move> PlanMove(std::string_view text, const LogText& where, const spendLog& log,
                             Time t);
// Checks a recorded move against the log it was decoded from and gives the log's text once
// the moved entries are gone; an error for a record that does not fit the log.
Result<std::string> MovedText(std::string_view text, const LogText& where, const spendLog& log);
// The text a shift marked with kMoveMark was writing, from what it left: the record and the
// kept entries are still in place while the copy runs, and once the file is cut to its new
// length only the first byte is missing.
Result<std::string> RecoverShift(std::string_view text);
}  // namespace detail

}  // namespace zarn::wallet
