// SQLite storage of the development ledger: one row per agent with its latest state, and every
// accepted envelope. One connection, serialised by a mutex; WAL keeps readers of the file
// (sqlite3 on the command line) out of the writer's way.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace zarn::devledger {

// One accepted message and what it changes in its agent's record. Absent fields leave the
// record unchanged.
struct Message {
  std::string address;  // lower case: the key of the agent's record
  std::string agent;    // as signed (EIP-55)
  std::string type;
  std::int64_t seq = 0;
  std::int64_t ts = 0;
  std::int64_t received = 0;  // server clock, Unix milliseconds
  std::string body;           // canonical JSON
  std::string sig;
  std::string spendTx;  // a spend's transaction hash: each is accepted once per agent

  std::optional<bool> registered;
  std::optional<bool> frozen;
  std::optional<std::int64_t> lastSeen;
  std::optional<std::string> code;
  std::optional<std::string> platform;
  std::optional<std::string> payout;
  std::optional<std::string> version;
  std::optional<std::string> botId;   // a bound bot wallet
  std::optional<std::string> wallet;  // its address
};

struct AgentRecord {
  std::string agent;
  std::int64_t lastSeq = 0;
  bool registered = false;
  bool frozen = false;
  std::int64_t lastSeen = 0;  // 0: no heartbeat yet
  std::string code;
  std::string platform;
  std::string payout;
  std::string version;
  std::string botId;
  std::string wallet;
};

class Store {
 public:
  // Opens or creates the database file and its schema. ":memory:" gives a private database.
  static Result<std::unique_ptr<Store>> Open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  enum class Recorded { kStored, kSeqUsed, kSpentBefore };
  // Stores the message and applies its changes in one transaction, only when the agent has not
  // used its seq before (kSeqUsed) and, for a spend, has not spent the transaction before
  // (kSpentBefore); nothing is stored then.
  Result<Recorded> Record(const Message& m);
  // The record of a lower-case address, if any message of it was accepted.
  Result<std::optional<AgentRecord>> Agent(std::string_view address);
  // Number of stored messages of an agent, optionally of one type ("" for all).
  Result<std::int64_t> CountMessages(std::string_view address, std::string_view type);

 private:
  Store() = default;
  Status prepare();
  Status recordLocked(const Message& m, Recorded& outcome);

  std::mutex mu_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* rollback_ = nullptr;
  sqlite3_stmt* bumpSeq_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* count_ = nullptr;
  sqlite3_stmt* spent_ = nullptr;
};

}  // namespace zarn::devledger
