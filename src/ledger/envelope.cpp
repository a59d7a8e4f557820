/*
 * Builds, serialises, parses and checks signed ledger messages. Sign fills a Payload, renders it
 * through MessageText (the domain line, then the payload's seven members in byte order of their
 * keys) and signs that text. VerifyEnvelope renders the same text from a received payload and
 * compares the recovered signer with payload.Agent, so signer and verifier must produce identical
 * bytes. EnvelopeJSON writes the wire form in a different, fixed member order, and ParseEnvelope
 * reads it back through EnvelopeFrom, which refuses any extra, missing or mistyped member. Wallet
 * proofs use the same domain line and string encoding but are a separate signed text.
 */
#include "ledger/envelope.hpp"

#include <algorithm>

#include "ledger/canonical.hpp"

namespace zarn::ledger {
namespace {

using nlohmann::ordered_json;

// Integers are written as plain decimal digits with a leading minus for negatives, e.g. -5 becomes
// "-5".
template <class Int>
void AppendInt(std::string& out, Int v) {
  out.append(std::to_string(v));
}

// Canonical text of a payload body; null stands for an absent body.
Result<std::string> BodyText(const ordered_json& body) {
  // An absent body renders as {}, so a null body and an empty object sign the same text.
  if (body.is_null()) return std::string("{}");
  // Arrays, strings and numbers are refused here, before Canonical is called.
  if (!body.is_object()) return Fail("bad body");
  return Canonical(body);
}

// Used both for parse errors and for the v and chainId checks in VerifyEnvelope, e.g. "bad
// envelope: sig is not a text".
tl::unexpected<Error> BadEnvelope(std::string_view what) {
  return Fail("bad envelope: " + std::string(what));
}

// An integer member that fits a signed 64-bit value.
bool GetInt64(const ordered_json& v, std::int64_t& out) {
  // The JSON parser stores non-negative integers as unsigned; a value above INT64_MAX, such as
  // 9223372036854775808, is refused instead of wrapping to a negative number.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  // Negative integers always fit. A float such as 1.0 passes neither test and is refused.
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return true;
  }
  return false;
}

Result<Envelope> EnvelopeFrom(const ordered_json& doc) {
  if (!doc.is_object()) return BadEnvelope("not an object");
  // Exactly two members: a document with an extra key beside a valid payload and sig is still
  // refused.
  if (doc.size() != 2 || !doc.contains("payload") || !doc.contains("sig")) {
    return BadEnvelope("members must be payload and sig");
  }
  const auto& p = doc["payload"];
  const auto& sig = doc["sig"];
  if (!p.is_object()) return BadEnvelope("payload is not an object");
  if (!sig.is_string()) return BadEnvelope("sig is not a text");
  static constexpr std::string_view kMembers[] = {"v",   "chainId", "type", "agent",
                                                  "seq", "ts",      "body"};
  // The size check together with the presence loop below means the payload holds exactly these
  // seven keys and nothing else.
  if (p.size() != std::size(kMembers)) return BadEnvelope("payload must have seven members");
  for (const auto name : kMembers) {
    if (!p.contains(name)) return BadEnvelope("payload." + std::string(name) + " is missing");
  }
  Envelope env;
  Payload& out = env.payload;
  // The name-to-field table lets one loop read and range-check all four integer members.
  const std::pair<std::string_view, std::int64_t*> ints[] = {
      {"v", &out.V}, {"chainId", &out.ChainID}, {"seq", &out.Seq}, {"ts", &out.TS}};
  for (const auto& [name, dst] : ints) {
    if (!GetInt64(p[std::string(name)], *dst)) {
      return BadEnvelope("payload." + std::string(name) + " is not an integer");
    }
  }
  // The types are checked before the get calls below, so those calls cannot throw on a mistyped
  // member.
  if (!p["type"].is_string()) return BadEnvelope("payload.type is not a text");
  if (!p["agent"].is_string()) return BadEnvelope("payload.agent is not a text");
  if (!p["body"].is_object()) return BadEnvelope("payload.body is not an object");
  out.Type = p["type"].get<std::string>();
  out.Agent = p["agent"].get<std::string>();
  out.Body = p["body"];
  env.sig = sig.get<std::string>();
  return env;
}

}  // namespace

// Exact, case-sensitive match against the ten names, so "Spend" is not a type.
bool IsMessageType(std::string_view type) {
  return std::find(kMessageTypes.begin(), kMessageTypes.end(), type) != kMessageTypes.end();
}

// Exceptions from the string encoding become errors with a "message text:" prefix.
Result<std::string> MessageText(const Payload& payload) try {
  auto body = BodyText(payload.Body);
  if (!body) return Fail(body.error());
  // The canonical form of the seven-member payload object, keys already in byte order:
  // agent, body, chainId, seq, ts, type, v.
  std::string out(kDomainLine);
  out.reserve(out.size() + body->size() + payload.Type.size() + 128);
  // These members must stay in byte order of their keys; moving one changes the signed text, and
  // every existing signature then fails verification.
  out.append("{\"agent\":");
  AppendCanonicalString(out, payload.Agent);
  out.append(",\"body\":");
  out.append(*body);
  out.append(",\"chainId\":");
  AppendInt(out, payload.ChainID);
  out.append(",\"seq\":");
  AppendInt(out, payload.Seq);
  out.append(",\"ts\":");
  AppendInt(out, payload.TS);
  out.append(",\"type\":");
  AppendCanonicalString(out, payload.Type);
  out.append(",\"v\":");
  AppendInt(out, payload.V);
  out.push_back('}');
  return out;
} catch (const std::exception& e) {
  return Fail(std::string("message text: ") + e.what());
}

// V and ChainID keep their Payload defaults, so each signed message carries kPayloadVersion and
// kChainID.
Result<Envelope> Sign(const eth::Key& key, std::string_view type, std::int64_t seq,
                      const ordered_json& body, std::int64_t tsMillis) {
  if (!key.valid()) return Fail("no agent key");
  if (!IsMessageType(type)) return Fail("bad type");
  if (seq < 1) return Fail("seq");
  try {
    Envelope env;
    env.payload.Type = std::string(type);
    // The agent address is derived from the signing key, so recovering the signer later yields
    // this same address.
    env.payload.Agent = eth::AddressOf(key);
    env.payload.Seq = seq;
    env.payload.TS = tsMillis;
    // A null body leaves the default empty object in place.
    if (!body.is_null()) env.payload.Body = body;
    auto text = MessageText(env.payload);
    if (!text) return Fail(text.error());
    auto sig = key.SignPersonal(*text);
    if (!sig) return Fail(sig.error());
    env.sig = std::move(*sig);
    return env;
  } catch (const std::exception& e) {
    return Fail(std::string("sign: ") + e.what());
  }
}

// The wire order differs from the signed order; receivers rebuild the signed text through
// MessageText, so this order has no effect on verification.
Result<std::string> EnvelopeJSON(const Envelope& env) try {
  const Payload& p = env.payload;
  auto body = BodyText(p.Body);
  if (!body) return Fail(body.error());
  std::string out;
  out.reserve(body->size() + env.sig.size() + 192);
  out.append("{\"payload\":{\"v\":");
  AppendInt(out, p.V);
  out.append(",\"chainId\":");
  AppendInt(out, p.ChainID);
  out.append(",\"type\":");
  AppendCanonicalString(out, p.Type);
  out.append(",\"agent\":");
  AppendCanonicalString(out, p.Agent);
  out.append(",\"seq\":");
  AppendInt(out, p.Seq);
  out.append(",\"ts\":");
  AppendInt(out, p.TS);
  out.append(",\"body\":");
  out.append(*body);
  out.append("},\"sig\":");
  AppendCanonicalString(out, env.sig);
  out.push_back('}');
  return out;
} catch (const std::exception& e) {
  return Fail(std::string("envelope json: ") + e.what());
}

Result<Envelope> ParseEnvelope(std::string_view json) {
  try {
    // With exceptions turned off the parser marks invalid JSON as discarded; the catch turns any
    // remaining exception into a "bad envelope" error.
    const auto doc = ordered_json::parse(json.begin(), json.end(), nullptr, false);
    if (doc.is_discarded()) return BadEnvelope("not json");
    return EnvelopeFrom(doc);
  } catch (const std::exception& e) {
    return BadEnvelope(e.what());
  }
}

Status VerifyEnvelope(const Envelope& env) {
  const Payload& p = env.payload;
  // The checks run in a fixed order, so an envelope with several faults reports the first one.
  if (p.V != kPayloadVersion) return BadEnvelope("v must be 1");
  if (p.ChainID != kChainID) return BadEnvelope("chainId must be 5680");
  if (!IsMessageType(p.Type)) return Fail("bad type");
  if (p.Seq < 1) return Fail("seq");
  auto text = MessageText(p);
  if (!text) return Fail(text.error());
  auto signer = eth::RecoverPersonal(*text, env.sig);
  if (!signer) return Fail(signer.error());
  // Byte-for-byte comparison: an address that differs only in letter case is refused.
  if (*signer != p.Agent) return Fail("signature does not match agent");
  return {};
}

// No input is checked; an absent botId writes null, so an absent botId and an empty botId give
// different texts.
std::string WalletProofMessage(std::string_view agent, const std::optional<std::string>& botId,
                               std::string_view network, std::string_view nonce) {
  // Canonical form of {type, agent, botId, network, nonce}: keys in byte order.
  std::string out(kDomainLine);
  out.append("{\"agent\":");
  AppendCanonicalString(out, agent);
  out.append(",\"botId\":");
  if (botId) {
    AppendCanonicalString(out, *botId);
  } else {
    out.append("null");
  }
  out.append(",\"network\":");
  AppendCanonicalString(out, network);
  out.append(",\"nonce\":");
  AppendCanonicalString(out, nonce);
  // "type" comes last because it sorts after "nonce".
  out.append(",\"type\":\"wallet-proof\"}");
  return out;
}

Result<std::pair<std::string, std::string>> WalletProof(const eth::Key& key, std::string_view agent,
                                                        const std::optional<std::string>& botId,
                                                        std::string_view network,
                                                        std::string_view nonce) {
  // Both the text and its signature are returned, so the caller can send exactly the bytes that
  // were signed.
  std::string text = WalletProofMessage(agent, botId, network, nonce);
  auto sig = key.SignPersonal(text);
  if (!sig) return Fail(sig.error());
  return std::make_pair(std::move(text), std::move(*sig));
}

}  // namespace zarn::ledger
