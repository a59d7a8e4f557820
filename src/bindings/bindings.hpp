// x-accounts.toml: the X accounts bound to agents, one [[account]] table per row with the
// keys handle, user_id and agent. Read by a line parser of our own that knows exactly this
// subset; other TOML constructs are not interpreted.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"

namespace zarn::bindings {

inline constexpr std::string_view kFileName = "x-accounts.toml";

struct Account {
  std::string Handle;  // without a leading "@"
  std::string UserID;  // decimal digits, kept as written
  std::string Agent;

  bool operator==(const Account&) const = default;
};

// The rows in file order, or the first error ("line %d: ..." where a line is to blame).
Result<std::vector<Account>> Parse(std::string_view text);

struct KV {
  std::string_view key;
  std::string_view value;
  bool ok = false;
};
// key = value, both trimmed, one pair of surrounding double quotes removed from the value. Not
// ok when there is no "=", it comes first, or the key or the value is empty.
KV splitKV(std::string_view line);

// The row rules in order (handle length, handle characters, user id); empty when they pass.
std::string check(std::string_view handle, std::string_view userID, std::string_view agent);

}  // namespace zarn::bindings
