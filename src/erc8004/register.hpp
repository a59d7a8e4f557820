// ERC-8004 identity registration: gives an agent's ledger address exactly one identity in the
// registry on Dezav0, finding an existing one first (local record, then the registry's log)
// and otherwise sending one registration transaction signed with the agent key.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/dir.hpp"
#include "base/error.hpp"
#include "erc8004/rpc.hpp"
#include "eth/key.hpp"
#include "eth/u256.hpp"
#include "net/http.hpp"

namespace zarn::erc8004 {

inline constexpr std::string_view kRecordFile = "erc8004.json";
inline constexpr std::string_view kLockFile = "erc8004.lock";

// What a build was configured with.
struct Deployment {
  std::string Registry;           // the registry contract as set; empty: not configured
  std::string LedgerBase;         // the primary ledger base of agent URIs; empty: not configured
  std::vector<std::string> RPCs;  // endpoints used when none are given
  eth::U256 MaxFeeWei;            // dearer registration transactions are refused

  // From the setting texts: the registry (judged by Register), the ledger hosts (placeholders
  // count as unset), the endpoint list (see DefaultRPCs) and the ceiling in decimal wei
  // (unreadable: 0).
  static Deployment From(std::string_view registry, std::string_view primaryHost,
                         std::string_view fallbackHost, std::string_view rpcList,
                         std::string_view maxFeeWei);
  // From the deployment settings of this build.
  static Deployment Built();
};

struct Options {
  const eth::Key* Key = nullptr;  // required
  // The agent directory holding erc8004.json; null: no record is read or written.
  const base::Dir* Dir = nullptr;
  std::vector<std::string> RPCs;  // empty: the deployment's endpoints

  // The commands leave these alone; tests point them elsewhere.
  Deployment Chain = Deployment::Built();
  std::shared_ptr<net::Transport> HTTP;
  std::chrono::milliseconds PollEvery{1000};
  std::chrono::milliseconds WaitLimit{45000};
  std::chrono::milliseconds LockPoll{200};
  std::chrono::milliseconds LockWait{120000};
};

// The outcome, filled as far as the run got (also when it fails).
struct Registration {
  std::string AgentID;  // decimal
  std::string Tx;       // "0x" and 64 hex digits
  std::string URI;
  std::string Address;   // EIP-55
  std::string Registry;  // EIP-55
  bool Already = false;  // the identity existed; this run sent no transaction
};

// Makes sure the agent has its identity. See the steps in register.cpp.
Status Register(const Context& ctx, const Options& opts, Registration& out);

// The agent URI: the primary ledger base, "/agents/", the address, "/registration.json".
std::string AgentURI(std::string_view ledgerBase, std::string_view address);

// Whether config.toml in the configuration directory (blank: /etc/zarn-agent) switches the
// automatic registration on. Any failure to read it gives false.
bool Enabled(std::string_view configDir);
// The same decision on the file's text: the first `erc8004 = value` line decides.
bool EnabledIn(std::string_view configText);

// erc8004.json. A record without an agent id but with a transaction and its nonce is a
// registration that was sent (or was about to be) and not yet seen mined; `Replaced` lists the
// earlier transactions of that nonce, oldest first, which the last one replaced at higher fees.
struct Record {
  std::string AgentID;
  std::string Tx;
  std::string URI;
  std::string Registry;
  std::optional<std::uint64_t> Nonce;
  std::vector<std::string> Replaced;
};
std::string RecordJSON(const Record& r);
// Errors: "bad erc8004.json" for anything but a record of the written shape.
Result<Record> ParseRecord(std::string_view text);
// Errors: "no record" (no directory or no file) or the read or parse error.
Result<Record> loadRecord(const base::Dir* dir);
// Replaces the record as a whole (mode 0600; written by root in an agent directory it belongs
// to the directory's owner, the service account). With no directory nothing is written.
Status saveRecord(const base::Dir* dir, const Record& r);

// The gas price that replaces a pending transaction a node holds at `held`. Nodes take a
// replacement only above their price bump (commonly 10%), so the price rises by an eighth, or
// to the going price when that is higher, but no further than the fee ceiling allows for `gas`;
// below the ceiling anything more than a tenth above `held` will do. None when even that would
// cost more than the ceiling.
std::optional<eth::U256> ReplacementPrice(const eth::U256& held, const eth::U256& going,
                                          std::uint64_t gas, const eth::U256& maxFeeWei);

// The call data of register(uri, [("zarnLedgerAgent", bytes of the address text)]).
Bytes packRegister(std::string_view uri, std::string_view address);
// The metadata value names the address: as text, or as 20 or 32 bytes ending in it.
bool metaMatches(const Bytes& value, std::string_view address);
// The agent id of a receipt: the first `Registered` log emitted by the registry for the agent.
std::optional<eth::U256> agentID(const Receipt& receipt, std::string_view registry,
                                 std::string_view agent);

}  // namespace zarn::erc8004
