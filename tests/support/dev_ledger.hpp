// The development ledger (zarn-devledger) as a child process on 127.0.0.1, stopped by its PID
// when the test ends, and a read-only look at the messages it accepted.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace zarn::testing {

struct LedgerMessage {
  std::string address;  // lower case
  std::string type;
  std::int64_t seq = 0;
  std::string body;  // canonical JSON
};

class DevLedger {
 public:
  // Starts the ledger with its database at dbPath; url() is empty when it did not start.
  DevLedger(const std::string& binary, std::string dbPath) : db_(std::move(dbPath)) {
    proc_ = std::make_unique<Child>(binary, std::vector<std::string>{"--db", db_, "--port", "0"});
    if (!proc_->waitForOutput("\n", std::chrono::seconds(10))) {
      ADD_FAILURE() << "the development ledger did not start: " << proc_->out();
      return;
    }
    const std::string& out = proc_->out();
    const auto at = out.find("127.0.0.1:");
    if (at == std::string::npos) return;
    url_ = "http://127.0.0.1:" + out.substr(at + 10, out.find('\n', at) - at - 10);
  }

  const std::string& url() const { return url_; }

  // Every accepted message, oldest first.
  std::vector<LedgerMessage> messages() const {
    std::vector<LedgerMessage> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << db_;
      sqlite3_close(db);
      return out;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT address, type, seq, body FROM messages ORDER BY id", -1, &st,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        const auto text = [&](int col) {
          const auto* p = sqlite3_column_text(st, col);
          return p != nullptr ? std::string(reinterpret_cast<const char*>(p)) : std::string();
        };
        out.push_back({text(0), text(1), sqlite3_column_int64(st, 2), text(3)});
      }
    } else {
      ADD_FAILURE() << sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

 private:
  std::string db_;
  std::string url_;
  std::unique_ptr<Child> proc_;  // killed and reaped by its destructor
};

}  // namespace zarn::testing
