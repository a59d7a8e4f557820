// Signed ledger messages: the payload, its envelope, signing and verification, and the
// wallet-ownership proof.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "eth/key.hpp"

namespace zarn::ledger {

// Every signed ledger message and wallet proof starts with this line.
inline constexpr std::string_view kDomainLine = "ZARN Agent Ledger v1\n";
inline constexpr std::int64_t kPayloadVersion = 1;
inline constexpr std::int64_t kChainID = 5680;  // Dezav0

inline constexpr std::array<std::string_view, 10> kMessageTypes = {
    "register", "heartbeat", "report", "bind",    "freeze",
    "unfreeze", "spend",     "heal",   "xrevoke", "batch",
};
bool IsMessageType(std::string_view type);

// The signed content of one ledger message.
struct Payload {
  std::int64_t V = kPayloadVersion;
  std::int64_t ChainID = kChainID;
  std::string Type;
  std::string Agent;  // the signer's checksummed address
  std::int64_t Seq = 0;
  std::int64_t TS = 0;  // Unix milliseconds
  nlohmann::ordered_json Body = nlohmann::ordered_json::object();
};

struct Envelope {
  Payload payload;
  std::string sig;  // "0x" + 130 hex digits
};

// Signs one message. A null body stands for an empty object; any other non-object body is
// refused with "bad body". Errors in this order: "no agent key", "bad type", "seq", then those
// of Canonical and of signing.
Result<Envelope> Sign(const eth::Key& key, std::string_view type, std::int64_t seq,
                      const nlohmann::ordered_json& body, std::int64_t tsMillis);

// The exact text that is signed: the domain line followed by the canonical payload.
Result<std::string> MessageText(const Payload& payload);

// Compact wire JSON: {"payload":{"v","chainId","type","agent","seq","ts","body"},"sig"} in
// that order, body keys ascending.
Result<std::string> EnvelopeJSON(const Envelope& env);

// Reads wire JSON strictly: an object holding exactly "payload" (an object with exactly the
// seven members, integers for v, chainId, seq and ts, texts for type and agent, an object
// for body) and "sig" (a text). Errors start with "bad envelope".
Result<Envelope> ParseEnvelope(std::string_view json);

// Checks version, chain id, type and seq, recomputes the message text and requires the
// recovered signer to be payload.Agent exactly.
Status VerifyEnvelope(const Envelope& env);

// The text of a wallet-ownership proof: the domain line followed by the canonical object
// {agent, botId (null when absent), network, nonce, type "wallet-proof"}.
std::string WalletProofMessage(std::string_view agent, const std::optional<std::string>& botId,
                               std::string_view network, std::string_view nonce);

// The proof text and its personal-message signature by key.
Result<std::pair<std::string, std::string>> WalletProof(const eth::Key& key, std::string_view agent,
                                                        const std::optional<std::string>& botId,
                                                        std::string_view network,
                                                        std::string_view nonce);

}  // namespace zarn::ledger
