/*
 * Reads the account-binding file line by line into Account rows and validates them. Parse opens a
 * row at each [[account]] header and fills its fields through splitKV. It closes the row through
 * check when the next header or the end of the text arrives. Once every row is read, Repeats marks
 * duplicate agents and user ids. Any failure returns at once with its message, which carries a
 * line number when one line is at fault.
 */
#include "bindings/bindings.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>

#include "base/strings.hpp"

namespace zarn::bindings {
namespace {

constexpr std::string_view kTable = "[[account]]";
constexpr std::size_t kMaxHandle = 15;
constexpr std::size_t kMaxUserID = 32;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHandleChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsDigit(c) || c == '_';
}

// Marks the rows whose value of field already appeared in an earlier row. Sorting row numbers
// costs four bytes a row where a hash set of the values would cost ten times that, and a
// machine may list thousands of accounts.
std::vector<bool> Repeats(const std::vector<Account>& rows, std::string Account::*field) {
  // Row numbers are held in 32 bits. The stable sort keeps equal values in file order, so the
  // first occurrence stays unmarked and only later ones are marked. With agents b, a, b the order
  // is 1, 0, 2, and only row 2 is marked.
  std::vector<std::uint32_t> order(rows.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return rows[a].*field < rows[b].*field;
  });
  std::vector<bool> repeat(rows.size());
  for (std::size_t k = 1; k < order.size(); ++k) {
    if (rows[order[k]].*field == rows[order[k - 1]].*field) repeat[order[k]] = true;
  }
  return repeat;
}

// An upper bound of the row count, so the table is allocated once.
std::size_t CountTables(std::string_view text) {
  std::size_t n = 0;
  // Every occurrence counts, including headers inside comments or values, so the count can only
  // overshoot.
  for (auto at = text.find(kTable); at != std::string_view::npos; at = text.find(kTable, at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace

KV splitKV(std::string_view line) {
  const auto eq = line.find('=');
  // An "=" at the start means there is no key.
  if (eq == std::string_view::npos || eq == 0) return {};
  KV kv;
  kv.key = base::TrimView(line.substr(0, eq));
  kv.value = base::TrimView(line.substr(eq + 1));
  // Only one pair of quotes is removed. A value written as "" becomes empty and so is not ok, and
  // a lone quote character is kept.
  if (kv.value.size() >= 2 && kv.value.front() == '"' && kv.value.back() == '"') {
    kv.value = kv.value.substr(1, kv.value.size() - 2);
  }
  kv.ok = !kv.key.empty() && !kv.value.empty();
  return kv;
}

// The agent argument is not examined here; close checks only that it is non-empty.
std::string check(std::string_view handle, std::string_view userID, std::string_view) {
  // Length is counted in bytes and must be 1 to 15.
  if (handle.empty() || handle.size() > kMaxHandle) return "handle length";
  for (char c : handle) {
    if (!IsHandleChar(c)) return "handle characters";
  }
  if (userID.empty() || userID.size() > kMaxUserID) return "user id";
  for (char c : userID) {
    if (!IsDigit(c)) return "user id";
  }
  return {};
}

Result<std::vector<Account>> Parse(std::string_view text) {
  std::vector<Account> rows;
  rows.reserve(CountTables(text));
  std::optional<Account> row;
  // Closes the current row; the failure's message, or empty.
  const auto close = [&]() -> std::string {
    // With no open row there is nothing to close, so an empty text yields an empty list.
    if (!row) return {};
    if (row->Handle.empty() || row->UserID.empty() || row->Agent.empty()) {
      return "account row needs handle, user_id, and agent";
    }
    if (auto bad = check(row->Handle, row->UserID, row->Agent); !bad.empty()) return bad;
    // The row is moved into the list and then reset, so the next header starts a fresh Account.
    rows.push_back(std::move(*row));
    row.reset();
    return {};
  };
  const auto at = [](std::size_t line, std::string_view msg) {
    return Fail("line " + std::to_string(line) + ": " + std::string(msg));
  };

  std::size_t number = 0;
  // Blank and comment lines still advance the number, so messages point at real file lines.
  for (const std::string_view raw : base::Split(text, '\n')) {
    const std::string_view line = base::TrimView(raw);
    ++number;
    if (line.empty() || line.front() == '#') continue;
    if (line == kTable) {
      // A failure of the previous row is reported with the number of the header line that closed
      // it.
      if (auto bad = close(); !bad.empty()) return at(number, bad);
      row.emplace();
      continue;
    }
    // An assignment before the first header is an error.
    if (!row) return at(number, "expected [[account]]");
    const KV kv = splitKV(line);
    if (!kv.ok) return at(number, "bad assignment");
    if (kv.key == "handle") {
      std::string_view handle = kv.value;
      // One leading "@" is removed. A handle of just "@" becomes empty and fails when the row
      // closes. A repeated key overwrites the earlier value.
      if (!handle.empty() && handle.front() == '@') handle.remove_prefix(1);
      row->Handle = std::string(handle);
    } else if (kv.key == "user_id") {
      row->UserID = std::string(kv.value);
    } else if (kv.key == "agent") {
      row->Agent = std::string(kv.value);
    } else {
      return at(number, "unknown field");
    }
  }
  // A failure in the last row has no line number to blame.
  if (auto bad = close(); !bad.empty()) return Fail(std::move(bad));

  const std::vector<bool> agentRepeats = Repeats(rows, &Account::Agent);
  const std::vector<bool> userRepeats = Repeats(rows, &Account::UserID);
  // Rows are checked in file order, and for each row the agent before the user id, so the first
  // repeated row decides the message.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (agentRepeats[i]) return Fail("duplicate agent " + rows[i].Agent);
    if (userRepeats[i]) return Fail("duplicate user id " + rows[i].UserID);
  }
  return rows;
}

}  // namespace zarn::bindings
