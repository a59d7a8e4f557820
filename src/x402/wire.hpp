// The x402 wire format: header encoding, the 402 challenge (payment requirements), the
// settlement response, and network names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "eth/eip712.hpp"

namespace zarn::x402 {

// Member order is kept, so that what a server sent is echoed as it came.
using Json = nlohmann::ordered_json;

inline constexpr std::string_view kPaymentRequired = "PAYMENT-REQUIRED";
inline constexpr std::string_view kPaymentSignature = "PAYMENT-SIGNATURE";
inline constexpr std::string_view kPaymentResponse = "PAYMENT-RESPONSE";
// Version 1 names.
inline constexpr std::string_view kXPayment = "X-PAYMENT";
inline constexpr std::string_view kXPaymentResponse = "X-PAYMENT-RESPONSE";

// A challenge offering more payment options than this is refused.
inline constexpr std::size_t kMaxAccepts = 1024;
// x402 documents are shallow; anything nested deeper is not read.
inline constexpr int kMaxDepth = 32;

// An x402 header value: standard base64 (missing padding tolerated, nothing else) of the JSON
// text of an object. Errors: "not base64", "not JSON", "not a JSON object".
Result<Json> DecodeHeader(std::string_view value);
// Compact JSON of the object, in standard base64 with padding.
std::string EncodeHeader(const Json& object);

// The CAIP-2 name of a network: "eip155:<id>" names as they are, version 1 names of EVM
// networks ("base-sepolia") translated; empty when unknown.
std::string CanonicalNetwork(std::string_view network);
// The chain id of an "eip155:<decimal>" network.
std::optional<eth::Word> EvmChainId(std::string_view caip2);

// One entry of a challenge's "accepts".
struct Requirement {
  std::string scheme;
  std::string network;  // CAIP-2; a version 1 name is translated (raw keeps the original)
  std::string amount;   // atomic units ("maxAmountRequired" in version 1)
  std::string asset;
  std::string payTo;
  // Absent when the member is not a positive whole number.
  std::optional<std::int64_t> maxTimeoutSeconds;
  Json extra;  // an object, or null
  Json raw;    // the entry exactly as received
};

// Reads one "accepts" entry (an object) of a challenge of the given version.
Requirement ParseRequirement(const Json& entry, int version);

struct Challenge {
  int version = 2;
  std::string error;
  Json resource;    // version 2 resource object, or null
  Json extensions;  // or null
  // Entries that are JSON objects; others are skipped.
  std::vector<Requirement> accepts;
};

// A PaymentRequired object: x402Version 1 or 2 (a number), "accepts" a list of 1 to kMaxAccepts
// entries holding at least one object. Text members absent or of another type read as empty.
Result<Challenge> ParseChallenge(const Json& object);
// The challenge of a 402 answer: the PAYMENT-REQUIRED header when it holds a version 2
// challenge, else the challenge in the body (version 2 or 1). Errors begin with "payment
// requirements".
Result<Challenge> DecodeChallenge(std::optional<std::string_view> header, std::string_view body);

// What a facilitator's settle answers and a paid response carries in PAYMENT-RESPONSE. The texts
// are as received: escape them (base::EscapeControl) before they reach a log or a terminal.
struct Settlement {
  bool success = false;
  std::string transaction;  // "0x" + 64 hex digits after a success; may be empty otherwise
  std::string network;
  std::string payer;
  std::string amount;
  std::string errorReason;
  std::string errorMessage;
};

// Reads a settlement object: "success" a boolean; the text members texts when present; after a
// success "transaction" must be "0x" and 64 hex digits. Errors begin with "bad settlement".
Result<Settlement> ParseSettlement(const Json& object);
Result<Settlement> DecodeSettlement(std::string_view headerValue);
Json SettlementJSON(const Settlement& s);

// "0x" followed by exactly n hex digits of either case.
bool IsHex0x(std::string_view s, std::size_t digits);

}  // namespace zarn::x402
