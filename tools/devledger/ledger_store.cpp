/*
 * Keeps the ledger in one SQLite connection: Open sets WAL, brings the schema to version 2 and
 * compiles every statement once, and the destructor finalizes them before closing. Each public
 * call takes mu_, so the connection itself runs without SQLite's own mutex. Record wraps
 * recordLocked in a BEGIN IMMEDIATE transaction that is committed only when the message was
 * stored; otherwise it is rolled back. Every cached statement is used inside a Use scope, which
 * resets it and clears its bindings so the next caller starts clean.
 */
#include "ledger_store.hpp"

#include <sqlite3.h>

#include <utility>

namespace zarn::devledger {
namespace {

// Open accepts databases at versions 0, 1 or this one; version 1 is migrated first.
constexpr int kSchemaVersion = 2;

// The UNIQUE (address, seq) constraint is what turns a reused seq into SQLITE_CONSTRAINT in
// recordLocked. IF NOT EXISTS lets the script run on every open without touching existing tables.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS agents (
  address    TEXT PRIMARY KEY,
  agent      TEXT NOT NULL,
  last_seq   INTEGER NOT NULL,
  registered INTEGER NOT NULL DEFAULT 0,
  frozen     INTEGER NOT NULL DEFAULT 0,
  last_seen  INTEGER NOT NULL DEFAULT 0,
  code       TEXT,
  platform   TEXT,
  payout     TEXT,
  version    TEXT,
  bot_id     TEXT,
  wallet     TEXT
) STRICT;
CREATE TABLE IF NOT EXISTS messages (
  id       INTEGER PRIMARY KEY,
  address  TEXT NOT NULL,
  type     TEXT NOT NULL,
  seq      INTEGER NOT NULL,
  ts       INTEGER NOT NULL,
  received INTEGER NOT NULL,
  body     TEXT NOT NULL,
  sig      TEXT NOT NULL,
  UNIQUE (address, seq)
) STRICT;
)sql";

// The agent's row, its last_seq the highest number accepted so far.
constexpr const char* kBumpSeq = R"sql(
INSERT INTO agents (address, agent, last_seq) VALUES (?1, ?2, ?3)
ON CONFLICT (address) DO UPDATE SET last_seq = max(agents.last_seq, excluded.last_seq),
  agent = excluded.agent
)sql";

// Version 1 databases predate bot wallet bindings.
constexpr const char* kMigrate1 = R"sql(
BEGIN;
ALTER TABLE agents ADD COLUMN bot_id TEXT;
ALTER TABLE agents ADD COLUMN wallet TEXT;
PRAGMA user_version = 2;
COMMIT;
)sql";

// A NULL parameter keeps the stored value through coalesce, so an absent optional in Message
// leaves that column as it was. It only changes an existing row, so kBumpSeq must have run first.
constexpr const char* kUpdate = R"sql(
UPDATE agents SET
  registered = coalesce(?2, registered),
  frozen     = coalesce(?3, frozen),
  last_seen  = coalesce(?4, last_seen),
  code       = coalesce(?5, code),
  platform   = coalesce(?6, platform),
  payout     = coalesce(?7, payout),
  version    = coalesce(?8, version),
  bot_id     = coalesce(?9, bot_id),
  wallet     = coalesce(?10, wallet)
WHERE address = ?1
)sql";

constexpr const char* kInsert = R"sql(
INSERT INTO messages (address, type, seq, ts, received, body, sig)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)
)sql";

constexpr const char* kSelect = R"sql(
SELECT agent, last_seq, registered, frozen, last_seen, code, platform, payout, version, bot_id,
  wallet
FROM agents WHERE address = ?1
)sql";

// Matches the "tx" member of the stored body. For example, a second spend from the same address
// with the same tx finds a row, while the same tx from another address does not.
constexpr const char* kSpent = R"sql(
SELECT 1 FROM messages WHERE address = ?1 AND type = 'spend' AND json_extract(body, '$.tx') = ?2
LIMIT 1
)sql";

// An empty type makes the first test true, so every type is counted.
constexpr const char* kCount = R"sql(
SELECT count(*) FROM messages WHERE address = ?1 AND (?2 = '' OR type = ?2)
)sql";

// db is null only when sqlite3_open_v2 could not allocate a handle.
tl::unexpected<Error> SQLiteError(sqlite3* db) {
  return Fail(std::string("sqlite: ") + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// Resets a cached statement when the caller is done with it.
class Use {
 public:
  // The statement stays owned by Store; Use only resets it.
  explicit Use(sqlite3_stmt* s) : s_(s) {}
  ~Use() {
    // Reset first so a half-stepped statement releases its locks, then clear bindings so no
    // pointer to the caller's strings stays bound.
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

 private:
  sqlite3_stmt* s_;
};

// SQLITE_STATIC means SQLite does not copy v, so the text must stay alive until the statement is
// stepped and reset.
int BindText(sqlite3_stmt* s, int i, std::string_view v) {
  return sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
}
int BindOptText(sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
  return v ? BindText(s, i, std::string_view(*v)) : sqlite3_bind_null(s, i);
}
int BindInt(sqlite3_stmt* s, int i, std::optional<std::int64_t> v) {
  return v ? sqlite3_bind_int64(s, i, *v) : sqlite3_bind_null(s, i);
}
int BindBool(sqlite3_stmt* s, int i, std::optional<bool> v) {
  return v ? sqlite3_bind_int(s, i, *v ? 1 : 0) : sqlite3_bind_null(s, i);
}

// The length comes from sqlite3_column_bytes, so embedded NUL bytes are kept; a NULL column gives
// an empty string.
std::string ColumnText(sqlite3_stmt* s, int i) {
  const auto* p = sqlite3_column_text(s, i);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
}

// Runs every statement of a constant script, discarding rows.
Status ExecScript(sqlite3* db, const char* sql) {
  // Each prepare sets tail to the text after the compiled statement, so the loop walks the script
  // one statement at a time.
  const char* tail = sql;
  while (tail && *tail) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, tail, -1, &s, &tail) != SQLITE_OK) return SQLiteError(db);
    if (s == nullptr) break;  // only white space or comments left
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) return SQLiteError(db);
  }
  return {};
}

// The first column of a one-row statement as text.
Result<std::string> QueryText(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) return SQLiteError(db);
  std::string out;
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) out = ColumnText(s, 0);
  sqlite3_finalize(s);
  // A query that yields no row is also reported as an error.
  if (rc != SQLITE_ROW) return SQLiteError(db);
  return out;
}

}  // namespace

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  // The Store exists before the open so that a failed open, which may still set db_, is closed by
  // the destructor.
  std::unique_ptr<Store> st(new Store());
  // NOMUTEX is acceptable only because every public method holds mu_.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &st->db_, flags, nullptr) != SQLITE_OK) {
    return SQLiteError(st->db_);
  }
  // Waits up to 5 seconds for locks held by other processes on the file.
  sqlite3_busy_timeout(st->db_, 5000);

  auto mode = QueryText(st->db_, "PRAGMA journal_mode = WAL");
  if (!mode) return Fail(mode.error());
  // An in-memory database cannot use WAL, so its reported mode is let through.
  if (*mode != "wal" && path != ":memory:") {
    return Fail("sqlite: " + path + ": journal mode " + *mode + " instead of wal");
  }
  if (auto s = ExecScript(st->db_, "PRAGMA synchronous = NORMAL"); !s) return Fail(s.error());

  auto version = QueryText(st->db_, "PRAGMA user_version");
  if (!version) return Fail(version.error());
  if (*version != "0" && *version != "1" && *version != std::to_string(kSchemaVersion)) {
    return Fail("sqlite: " + path + ": unknown schema version " + *version);
  }
  // The migration has to come before kSchema, because CREATE TABLE IF NOT EXISTS never adds
  // columns to an existing table.
  if (*version == "1") {
    if (auto s = ExecScript(st->db_, kMigrate1); !s) return Fail(s.error());
  }
  if (auto s = ExecScript(st->db_, kSchema); !s) return Fail(s.error());
  // A fresh database reads version 0 and is stamped here.
  if (auto s = ExecScript(st->db_, "PRAGMA user_version = 2"); !s) return Fail(s.error());
  if (auto s = st->prepare(); !s) return Fail(s.error());
  return st;
}

// If a statement fails to compile, those prepared before it are still finalized by the destructor.
Status Store::prepare() {
  const std::pair<sqlite3_stmt**, const char*> all[] = {
      {&begin_, "BEGIN IMMEDIATE"}, {&commit_, "COMMIT"}, {&rollback_, "ROLLBACK"},
      {&bumpSeq_, kBumpSeq},        {&update_, kUpdate},  {&insert_, kInsert},
      {&select_, kSelect},          {&count_, kCount},    {&spent_, kSpent},
  };
  for (const auto& [stmt, sql] : all) {
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, stmt, nullptr) != SQLITE_OK) {
      return SQLiteError(db_);
    }
  }
  return {};
}

Store::~Store() {
  for (auto* s :
       {begin_, commit_, rollback_, bumpSeq_, update_, insert_, select_, count_, spent_}) {
    sqlite3_finalize(s);  // a no-op on null
  }
  sqlite3_close_v2(db_);
}

Result<Store::Recorded> Store::Record(const Message& m) {
  std::lock_guard<std::mutex> lock(mu_);
  {
    Use u(begin_);
    // IMMEDIATE takes the write lock at once, so the spend check and the insert see the same
    // state. The Use scope resets BEGIN before the next statement runs.
    if (sqlite3_step(begin_) != SQLITE_DONE) return SQLiteError(db_);
  }
  // kSeqUsed is only a starting value; recordLocked sets outcome before each successful return.
  Recorded outcome = Recorded::kSeqUsed;
  Status st = recordLocked(m, outcome);
  // Only kStored commits. kSeqUsed and kSpentBefore fall through to the rollback, so no partial
  // changes remain.
  if (st && outcome == Recorded::kStored) {
    Use u(commit_);
    if (sqlite3_step(commit_) == SQLITE_DONE) return outcome;
    st = SQLiteError(db_);
  }
  Use u(rollback_);
  // The rollback result is ignored; the earlier error or outcome is what gets reported.
  sqlite3_step(rollback_);
  if (!st) return Fail(st.error());
  return outcome;
}

Status Store::recordLocked(const Message& m, Recorded& outcome) {
  // A careful ledger books a payment once, however many times it is posted.
  if (!m.spendTx.empty()) {
    // Runs before the insert, so a repeated spend is reported as kSpentBefore even when its seq is
    // also new.
    Use u(spent_);
    if (BindText(spent_, 1, m.address) != SQLITE_OK ||
        BindText(spent_, 2, m.spendTx) != SQLITE_OK) {
      return SQLiteError(db_);
    }
    const int rc = sqlite3_step(spent_);
    if (rc == SQLITE_ROW) {
      outcome = Recorded::kSpentBefore;
      return {};
    }
    if (rc != SQLITE_DONE) return SQLiteError(db_);
  }
  // The service and the one-shot commands of an agent sign independently, so their numbers
  // may arrive out of order: any number not used before is accepted, a reuse is refused (the
  // messages table holds each (address, seq) once).
  {
    Use u(insert_);
    if (BindText(insert_, 1, m.address) != SQLITE_OK || BindText(insert_, 2, m.type) != SQLITE_OK ||
        sqlite3_bind_int64(insert_, 3, m.seq) != SQLITE_OK ||
        sqlite3_bind_int64(insert_, 4, m.ts) != SQLITE_OK ||
        sqlite3_bind_int64(insert_, 5, m.received) != SQLITE_OK ||
        BindText(insert_, 6, m.body) != SQLITE_OK || BindText(insert_, 7, m.sig) != SQLITE_OK) {
      return SQLiteError(db_);
    }
    const int rc = sqlite3_step(insert_);
    // Any constraint failure of the insert is reported as a used seq.
    if (rc == SQLITE_CONSTRAINT) {
      outcome = Recorded::kSeqUsed;
      return {};
    }
    if (rc != SQLITE_DONE) return SQLiteError(db_);
    outcome = Recorded::kStored;
  }
  {
    // max keeps the highest seq. For example, with last_seq 7 an accepted seq 5 leaves 7. The
    // agent text is replaced by the latest signed form.
    Use u(bumpSeq_);
    if (BindText(bumpSeq_, 1, m.address) != SQLITE_OK ||
        BindText(bumpSeq_, 2, m.agent) != SQLITE_OK ||
        sqlite3_bind_int64(bumpSeq_, 3, m.seq) != SQLITE_OK ||
        sqlite3_step(bumpSeq_) != SQLITE_DONE) {
      return SQLiteError(db_);
    }
  }
  Use u(update_);
  if (BindText(update_, 1, m.address) != SQLITE_OK ||
      BindBool(update_, 2, m.registered) != SQLITE_OK ||
      BindBool(update_, 3, m.frozen) != SQLITE_OK || BindInt(update_, 4, m.lastSeen) != SQLITE_OK ||
      BindOptText(update_, 5, m.code) != SQLITE_OK ||
      BindOptText(update_, 6, m.platform) != SQLITE_OK ||
      BindOptText(update_, 7, m.payout) != SQLITE_OK ||
      BindOptText(update_, 8, m.version) != SQLITE_OK ||
      BindOptText(update_, 9, m.botId) != SQLITE_OK ||
      BindOptText(update_, 10, m.wallet) != SQLITE_OK || sqlite3_step(update_) != SQLITE_DONE) {
    return SQLiteError(db_);
  }
  return {};
}

Result<std::optional<AgentRecord>> Store::Agent(std::string_view address) {
  std::lock_guard<std::mutex> lock(mu_);
  Use u(select_);
  if (BindText(select_, 1, address) != SQLITE_OK) return SQLiteError(db_);
  const int rc = sqlite3_step(select_);
  // No row means the agent has no accepted message.
  if (rc == SQLITE_DONE) return std::optional<AgentRecord>();
  if (rc != SQLITE_ROW) return SQLiteError(db_);
  AgentRecord r;
  r.agent = ColumnText(select_, 0);
  r.lastSeq = sqlite3_column_int64(select_, 1);
  r.registered = sqlite3_column_int(select_, 2) != 0;
  r.frozen = sqlite3_column_int(select_, 3) != 0;
  r.lastSeen = sqlite3_column_int64(select_, 4);
  r.code = ColumnText(select_, 5);
  r.platform = ColumnText(select_, 6);
  r.payout = ColumnText(select_, 7);
  r.version = ColumnText(select_, 8);
  r.botId = ColumnText(select_, 9);
  r.wallet = ColumnText(select_, 10);
  return std::optional<AgentRecord>(std::move(r));
}

Result<std::int64_t> Store::CountMessages(std::string_view address, std::string_view type) {
  std::lock_guard<std::mutex> lock(mu_);
  Use u(count_);
  if (BindText(count_, 1, address) != SQLITE_OK || BindText(count_, 2, type) != SQLITE_OK ||
      sqlite3_step(count_) != SQLITE_ROW) {
    return SQLiteError(db_);
  }
  return sqlite3_column_int64(count_, 0);
}

}  // namespace zarn::devledger
