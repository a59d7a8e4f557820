// A JSON-RPC 2.0 client for the Dezav0 chain: picks the first endpoint that answers with
// chain id 5680 and offers the few chain operations the identity registration needs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "eth/key.hpp"
#include "eth/u256.hpp"
#include "net/http.hpp"

namespace zarn::erc8004 {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint64_t kChainID = 5680;
// At most this much of an answer is read.
inline constexpr std::size_t kMaxAnswerBytes = 4u << 20;
inline constexpr std::chrono::seconds kCallTimeout{20};
inline constexpr std::string_view kRegisteredEvent = "Registered(uint256,string,address)";
// The metadata key whose value names the agent address.
inline constexpr std::string_view kMetaKey = "zarnLedgerAgent";

// Checks an endpoint and returns it without blanks, query and fragment (the path unchanged).
// https anywhere; plain http only to 127.0.0.1 or localhost. Errors: "bad dezav0 rpc",
// "dezav0 rpc host is not used".
Result<std::string> SanitizeRPC(std::string_view text);

// The endpoints built in, from the setting texts: the comma-separated list (blanks trimmed),
// or when it names none https on the primary and then the fallback ledger host with the path
// "/rpc/0" (placeholder hosts left out).
std::vector<std::string> DefaultRPCs(std::string_view list, std::string_view primaryHost,
                                     std::string_view fallbackHost);

// The `Registered` topic: "0x" and the 64 lower-case hex digits of its signature's hash.
std::string RegisteredTopic();
// An address (hex, with or without "0x") as a 32-byte topic: "0x", 24 zeros, 40 digits.
std::string topicAddress(std::string_view address);
// Replaces newlines by spaces, escapes other control characters, replaces every "0x" followed
// by 64 hex digits by "0x[key]" and cuts very long texts.
std::string scrub(std::string_view text);

// One entry of an eth_getLogs result or of a receipt's logs.
struct LogEntry {
  std::string Address;  // the contract that emitted it
  std::vector<std::string> Topics;
  std::string TransactionHash;
};

// One registration found in the registry's log.
struct FoundReg {
  eth::U256 id;
  std::string tx;
};

struct Receipt {
  bool success = false;
  std::vector<LogEntry> logs;
};

// What a node says of a transaction it holds, mined or pending.
struct KnownTx {
  eth::U256 GasPrice;
};

// ---- answer handling, separate from the transport so that it can be fed anything ----

// The raw `result` of one answer, or the error the answer means: the method name when it is
// not a JSON-RPC answer, the scrubbed error message (code kReverted when it says the call
// reverted), or "dezav0 rpc HTTP %d".
Result<nlohmann::json> DecodeAnswer(std::string_view method, int status, std::string_view body);
// A JSON text holding a base-16 number with or without "0x", below 2^256. Errors: "bad hex".
Result<eth::U256> parseHex(const nlohmann::json& raw);
// The gas limit for an estimate: e + e/5 (e alone when that would pass 2^64 - 1). Errors:
// "bad gas estimate" for zero, unreadable or absurd estimates.
Result<std::uint64_t> gasLimit(const nlohmann::json& raw);
// A transaction hash: "0x" and 64 hex digits. Errors: "bad transaction hash".
Result<std::string> txHash(const nlohmann::json& raw);
// A list of log entries; anything but a list is an error. Errors: "bad logs".
Result<std::vector<LogEntry>> decodeLogs(const nlohmann::json& raw);
// A receipt; null gives none. Errors: "bad receipt".
Result<std::optional<Receipt>> decodeReceipt(const nlohmann::json& raw);
// An eth_getTransactionByHash result; null gives none. Errors: "bad transaction".
Result<std::optional<KnownTx>> decodeTransaction(const nlohmann::json& raw);
// The registrations among logs: emitted by the registry, at least three topics, topic 0 the
// `Registered` topic, topic 2 the agent and a non-zero id in topic 1 (all hex compared
// without regard to case). In log order.
std::vector<FoundReg> pickRegistrations(const std::vector<LogEntry>& logs,
                                        std::string_view registry, std::string_view agent);
// The owner from eth_call output of ownerOf (EIP-55; empty output gives ""). Errors: "bad
// ownerOf output".
Result<std::string> decodeOwner(const nlohmann::json& raw);
// The bytes from eth_call output of getMetadata (empty output gives none). Errors: "bad
// getMetadata output".
Result<Bytes> decodeMetadata(const nlohmann::json& raw);

// ABI call data.
Bytes ownerOfCall(const eth::U256& id);
Bytes getMetadataCall(const eth::U256& id, std::string_view key);

struct RPC {
  std::vector<std::string> URLs;
  // Absent: each call goes through a fresh libcurl transport (20 s, no redirects).
  std::shared_ptr<net::Transport> HTTP;
  std::string base;      // the endpoint in use; empty until dial chose one
  std::string Registry;  // the registry contract, EIP-55
  // Receipt polling; the defaults are one second and 45 seconds.
  std::chrono::milliseconds PollEvery{1000};
  std::chrono::milliseconds WaitLimit{45000};

  // A copy bound to the first endpoint that passes SanitizeRPC and answers chain id 5680.
  // Errors: the last endpoint's, "dezav0 rpc chain id %s", "no dezav0 rpc".
  Result<RPC> dial(const Context& ctx) const;
  // One request to `base`; the raw result (possibly null).
  Result<nlohmann::json> call(const Context& ctx, std::string_view method,
                              nlohmann::json params) const;

  Result<eth::U256> chainID(const Context& ctx) const;
  Result<std::vector<FoundReg>> registrations(const Context& ctx, std::string_view agent) const;
  Result<std::string> ownerOf(const Context& ctx, const eth::U256& id) const;
  Result<Bytes> metadata(const Context& ctx, const eth::U256& id) const;
  Result<eth::U256> balance(const Context& ctx, std::string_view address) const;
  // The transaction count at "pending" (default) or "latest".
  Result<std::uint64_t> nonce(const Context& ctx, std::string_view address,
                              std::string_view block = "pending") const;
  Result<eth::U256> gasPrice(const Context& ctx) const;
  Result<std::uint64_t> estimate(const Context& ctx, std::string_view from,
                                 const Bytes& data) const;
  Result<std::string> send(const Context& ctx, const Bytes& raw) const;
  // The receipt of a transaction if it is mined, without waiting.
  Result<std::optional<Receipt>> receipt(const Context& ctx, std::string_view hash) const;
  // The transaction if the node knows it at all (pending or mined).
  Result<std::optional<KnownTx>> transaction(const Context& ctx, std::string_view hash) const;
  // Polls for the receipt every PollEvery for at most WaitLimit. Errors: "registration
  // transaction was not mined", the context's error.
  Result<Receipt> wait(const Context& ctx, std::string_view hash) const;
  // The same for several transactions of which at most one can be mined (they share a nonce):
  // the first one found mined and its receipt, or none when WaitLimit passed first.
  Result<std::optional<std::pair<std::string, Receipt>>> waitAny(
      const Context& ctx, const std::vector<std::string>& hashes) const;
};

}  // namespace zarn::erc8004
