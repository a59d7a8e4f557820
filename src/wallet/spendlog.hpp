// The spend log spend-log.json: every reservation and settled payment of a wallet, from which
// the rolling 24-hour total is computed. Changes are read-modify-writes under the wallet's
// lock, so that concurrent payers are judged against each other's reservations.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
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
};

// Reads the file's text. Unknown members are skipped and null counts as absent; a member of
// the wrong type, invalid JSON or UTF-8, or nesting deeper than a few levels is an error. A
// file whose first byte is the mark of an interrupted rewrite is an error of its own.
Result<spendLog> DecodeSpendLog(std::string_view text);
// The file's bytes: two-space indent and a final line feed, "entries" null while empty.
std::string EncodeSpendLog(const spendLog& log);

// The amount counting against the daily cap at time t: pending entries whose reservation
// lasts beyond t, and settled entries and pending ones holding a payment nonce (signed and
// sent, so the payee may settle them) not older than 24 hours.
Atomic window(const spendLog& log, Time t);
// window() when the log holds an entry, else the document's day counter.
Atomic enforcedSpent(const spendLog& log, Time t, const Doc& doc);
// Moves a non-zero day counter of the document into an empty log as one settled entry.
void seedHistory(spendLog& log, Time t, const Doc& doc);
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
// The first byte of a spend log while it is being rewritten in place: a rewrite cut short
// leaves a file that cannot be read as a log, instead of a shorter log that can.
inline constexpr char kRewriteMark = '\0';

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
  bool vAfterEntries = false;
};
int FieldIndex(std::string_view key);
std::string& Field(spendEntry& e, int index);
const std::string& Field(const spendEntry& e, int index);
Result<spendLog> DecodeSpendLog(std::string_view text, LogText* where);

// The new file text as the first keep bytes of the old text followed by tail: the text of
// the unchanged leading entries is kept, the rest is written in the file layout.
struct Rewrite {
  std::size_t keep = 0;
  std::string tail;
};
Rewrite PlanRewrite(std::string_view old, std::int64_t oldV, const LogText& where,
                    const spendLog& log);
}  // namespace detail

}  // namespace zarn::wallet
