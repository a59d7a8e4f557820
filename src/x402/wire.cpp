/*
 * Reads and writes the x402 wire format: base64 header values that wrap a JSON object, the 402
 * challenge, the settlement response, and network names. DecodeChallenge tries the header first
 * through DecodeHeader and ParseChallenge, keeping only a version 2 result there, and otherwise
 * falls back to the body. ParseChallenge turns each object entry of "accepts" into a Requirement
 * through ParseRequirement. For version 1, ParseRequirement translates network names through
 * CanonicalNetwork, which checks CAIP-2 names with EvmChainId. Settlements are read by
 * DecodeSettlement and ParseSettlement and written back by SettlementJSON; the only shared state
 * is the constant legacy-name table.
 */
#include "x402/wire.hpp"

#include <array>
#include <utility>

#include "base/hex.hpp"
#include "base/json.hpp"

namespace zarn::x402 {
namespace {

// EVM networks of version 1 under their legacy names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kLegacyNetworks = {{
    {"base-sepolia", "eip155:84532"},
    {"base", "eip155:8453"},
    {"ethereum", "eip155:1"},
    {"sepolia", "eip155:11155111"},
    {"polygon", "eip155:137"},
    {"polygon-amoy", "eip155:80002"},
    {"avalanche-fuji", "eip155:43113"},
    {"avalanche", "eip155:43114"},
}};

// A member that is absent, or present as a number, null or object, reads as the empty string, so
// callers cannot tell a missing member from one of the wrong type.
std::string Text(const Json& obj, std::string_view key) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The empty string is refused, so "eip155:" with nothing after it has no chain id; a sign, space
// or non-ASCII byte also fails.
bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A positive whole number that fits the arithmetic done with it (Unix seconds plus it).
std::optional<std::int64_t> PositiveSeconds(const Json& v) {
  // 2^40 is 1,099,511,627,776 seconds, about 34,800 years, so adding it to a current Unix time
  // stays far inside int64.
  constexpr std::int64_t kMax = std::int64_t{1} << 40;
  // The unsigned test comes first; the signed branch then only sees negative values or zero, which
  // fail n > 0. A float such as 30.0 passes neither test and gives nullopt.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > 0 && n <= static_cast<std::uint64_t>(kMax)) return static_cast<std::int64_t>(n);
  } else if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n > 0 && n <= kMax) return n;
  }
  return std::nullopt;
}

}  // namespace

Requirement ParseRequirement(const Json& entry, int version) {
  Requirement r;
  r.scheme = Text(entry, "scheme");
  const std::string network = Text(entry, "network");
  // In version 1 an unknown legacy name becomes the empty string. A version 2 name is kept as sent
  // and is not checked.
  r.network = version == 1 ? CanonicalNetwork(network) : network;
  r.amount = Text(entry, version == 1 ? "maxAmountRequired" : "amount");
  r.asset = Text(entry, "asset");
  r.payTo = Text(entry, "payTo");
  if (const auto it = entry.find("maxTimeoutSeconds"); it != entry.end()) {
    // A member that is present but zero, negative, fractional or too large reads the same as an
    // absent one.
    r.maxTimeoutSeconds = PositiveSeconds(*it);
  }
  if (const auto it = entry.find("extra"); it != entry.end() && it->is_object()) r.extra = *it;
  r.raw = entry;
  return r;
}

Result<Json> DecodeHeader(std::string_view value) {
  // Padding may be missing, but nothing else may be off.
  std::string padded(value);
  // A length of 4k+1 can never be valid base64: the last character carries only 6 bits, which is
  // less than a byte. For example, 5 characters are refused, while 6 characters get "==" added.
  if (padded.size() % 4 == 1) return Fail("not base64");
  while (padded.size() % 4 != 0) padded.push_back('=');
  const auto bytes = base::Base64Decode(padded);
  if (!bytes) return Fail("not base64");
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto json = base::ParseJSON(text, kMaxDepth);
  if (!json) return Fail("not JSON");
  if (!json->is_object()) return Fail("not a JSON object");
  return std::move(*json);
}

std::string EncodeHeader(const Json& object) {
  // The indent of -1 gives compact text, and ensure_ascii false keeps non-ASCII as UTF-8. Invalid
  // UTF-8 is replaced instead of throwing.
  const std::string text = object.dump(-1, ' ', false, Json::error_handler_t::replace);
  return base::Base64Encode(base::AsBytes(text));
}

std::string CanonicalNetwork(std::string_view network) {
  // substr is safe on short input. "eip155:8453" is kept as it is, while "eip155:0x1" fails
  // EvmChainId and gives the empty string.
  if (network.substr(0, 7) == "eip155:") {
    return EvmChainId(network) ? std::string(network) : std::string();
  }
  // This is an exact, case-sensitive match, so "Base" is unknown and gives the empty string.
  for (const auto& [legacy, caip2] : kLegacyNetworks) {
    if (network == legacy) return std::string(caip2);
  }
  return {};
}

std::optional<eth::Word> EvmChainId(std::string_view caip2) {
  if (caip2.substr(0, 7) != "eip155:") return std::nullopt;
  const std::string_view id = caip2.substr(7);
  // CAIP-2 references are at most 32 characters.
  if (id.size() > 32 || !IsDigits(id)) return std::nullopt;
  return eth::ParseUint256(id);
}

Result<Challenge> ParseChallenge(const Json& object) {
  if (!object.is_object()) return Fail("payment requirements: not a JSON object");
  Challenge c;
  const auto version = object.find("x402Version");
  // The version must be a JSON integer 1 or 2; the string "2" or the float 2.0 is refused.
  if (version == object.end() || !version->is_number_integer() ||
      (version->get<std::int64_t>() != 1 && version->get<std::int64_t>() != 2)) {
    return Fail("payment requirements: unsupported x402Version");
  }
  c.version = static_cast<int>(version->get<std::int64_t>());
  c.error = Text(object, "error");
  if (const auto it = object.find("resource"); it != object.end() && it->is_object()) {
    c.resource = *it;
  }
  if (const auto it = object.find("extensions"); it != object.end() && it->is_object()) {
    c.extensions = *it;
  }
  const auto accepts = object.find("accepts");
  if (accepts == object.end() || !accepts->is_array()) {
    return Fail("payment requirements: accepts is not a list");
  }
  // Emptiness and size are checked before any entry is read, so at most kMaxAccepts entries are
  // parsed.
  if (accepts->empty()) return Fail("payment requirements: accepts is empty");
  if (accepts->size() > kMaxAccepts) return Fail("payment requirements: too many accepts");
  for (const auto& entry : *accepts) {
    if (entry.is_object()) c.accepts.push_back(ParseRequirement(entry, c.version));
  }
  // Entries that are not objects are skipped, so a list of only strings ends here even though it
  // is not empty.
  if (c.accepts.empty()) return Fail("payment requirements: no accepts entry is an object");
  return c;
}

Result<Challenge> DecodeChallenge(std::optional<std::string_view> header, std::string_view body) {
  std::optional<std::string> headerError;
  if (header && !header->empty()) {
    auto json = DecodeHeader(*header);
    if (json) {
      auto c = ParseChallenge(*json);
      // A header that parses but is version 1 is not returned. Its reason is kept and the body is
      // tried next.
      if (c && c->version == 2) return c;
      headerError = c ? "payment requirements: unsupported x402Version" : c.error().text;
    } else {
      headerError = "payment requirements: " + json.error().text;
    }
  }
  // Without a usable header, the body: a version 2 server that puts its challenge there, or a
  // version 1 server.
  auto json = base::ParseJSON(body, kMaxDepth);
  // The body counts as a challenge only when it is an object with "accepts". Otherwise any header
  // reason is reported in place of the generic message.
  if (!json || !json->is_object() || !json->contains("accepts")) {
    return Fail(headerError.value_or("payment requirements: no x402 challenge"));
  }
  return ParseChallenge(*json);
}

bool IsHex0x(std::string_view s, std::size_t digits) {
  // The length is checked first, so s[0] and s[1] always exist. For example, IsHex0x("0xAB", 2) is
  // true, but "0XAB" is false.
  if (s.size() != digits + 2 || s[0] != '0' || s[1] != 'x') return false;
  for (const char c : s.substr(2)) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

Result<Settlement> ParseSettlement(const Json& object) {
  if (!object.is_object()) return Fail("bad settlement: not a JSON object");
  const auto success = object.find("success");
  if (success == object.end() || !success->is_boolean()) {
    return Fail("bad settlement: success is not a boolean");
  }
  Settlement s;
  s.success = success->get<bool>();
  struct Member {
    std::string_view key;
    std::string* out;
  };
  // A null member is treated as absent. Any other non-string value fails the whole settlement.
  for (const Member m :
       {Member{"transaction", &s.transaction}, Member{"network", &s.network},
        Member{"payer", &s.payer}, Member{"amount", &s.amount},
        Member{"errorReason", &s.errorReason}, Member{"errorMessage", &s.errorMessage}}) {
    const auto it = object.find(m.key);
    if (it == object.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail("bad settlement: " + std::string(m.key) + " is not text");
    *m.out = it->get<std::string>();
  }
  // The hash form is enforced only on success: "0x" plus 64 hex digits, 66 characters in all. A
  // failed settlement may have any transaction text.
  if (s.success && !IsHex0x(s.transaction, 64)) {
    return Fail("bad settlement: transaction is not a transaction hash");
  }
  return s;
}

Result<Settlement> DecodeSettlement(std::string_view headerValue) {
  auto json = DecodeHeader(headerValue);
  if (!json) return Fail("bad settlement: " + json.error().text);
  return ParseSettlement(*json);
}

Json SettlementJSON(const Settlement& s) {
  Json j = {{"success", s.success}};
  if (!s.errorReason.empty()) j["errorReason"] = s.errorReason;
  if (!s.errorMessage.empty()) j["errorMessage"] = s.errorMessage;
  if (!s.payer.empty()) j["payer"] = s.payer;
  // Transaction and network are always written, even when empty; the other text members are left
  // out when empty.
  j["transaction"] = s.transaction;
  j["network"] = s.network;
  if (!s.amount.empty()) j["amount"] = s.amount;
  return j;
}

}  // namespace zarn::x402
