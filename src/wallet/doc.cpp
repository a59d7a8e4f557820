/*
 * Converts the wallet's Doc to and from its JSON file and derives the hashes and nonce kept with
 * it. DocJSON writes members in a fixed order and leaves out empty optional texts and lists.
 * DecodeDoc reads each member through the typed readers below: an absent or null member leaves the
 * field as it is, and a member of the wrong type fails with its key. EmailCommit and limitsCommit
 * give 0x-prefixed Keccak hashes; proofNonce gives random hex.
 */
#include "wallet/doc.hpp"

#include <array>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/hex.hpp"
#include "base/strings.hpp"
#include "eth/keccak.hpp"
#include "ledger/canonical.hpp"

namespace zarn::wallet {
namespace {

using nlohmann::ordered_json;

// An empty text is left out; DecodeDoc reads the absent key back as the same empty text.
void PutText(ordered_json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

Status ReadText(const ordered_json& j, const char* key, std::string& out) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(std::string(key) + " is not a text");
  out = it->get<std::string>();
  return {};
}

Status ReadBool(const ordered_json& j, const char* key, bool& out) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_boolean()) return Fail(std::string(key) + " is not a boolean");
  out = it->get<bool>();
  return {};
}

// Appends, so out keeps whatever it held before, followed by the list's texts.
Status ReadList(const ordered_json& j, const char* key, std::vector<std::string>& out) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return Fail(std::string(key) + " is not a list of texts");
  for (const auto& v : *it) {
    if (!v.is_string()) return Fail(std::string(key) + " is not a list of texts");
    out.push_back(v.get<std::string>());
  }
  return {};
}

Status ReadInt(const ordered_json& j, const char* key, std::int64_t& out) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  // An unsigned value above INT64_MAX would not fit the int64 result; a number with a fraction or
  // exponent is not an integer at all.
  if (!it->is_number_integer() ||
      (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX)) {
    return Fail(std::string(key) + " is not an integer");
  }
  out = it->get<std::int64_t>();
  return {};
}

std::string HashText(const eth::Hash256& h) { return "0x" + base::HexEncode(h); }

}  // namespace

ordered_json DocJSON(const Doc& d) {
  ordered_json j = ordered_json::object();
  j["v"] = d.V;
  j["botId"] = d.BotID;
  j["network"] = d.Network;
  j["address"] = d.Address;
  j["maxAtomic"] = d.MaxAtomic;
  j["dailyAtomic"] = d.DailyAtomic;
  j["spentAtomic"] = d.SpentAtomic;
  PutText(j, "spentDay", d.SpentDay);
  if (!d.Payees.empty()) j["payees"] = d.Payees;
  if (!d.Domains.empty()) j["domains"] = d.Domains;
  PutText(j, "emailCommit", d.EmailCommit);
  PutText(j, "limitsCommit", d.LimitsCommit);
  // killed is always written, false included; lastRecorded only when true.
  j["killed"] = d.Killed;
  PutText(j, "lastTx", d.LastTx);
  PutText(j, "lastPayTo", d.LastPayTo);
  PutText(j, "lastAmount", d.LastAmount);
  PutText(j, "lastResource", d.LastResource);
  PutText(j, "lastNonce", d.LastNonce);
  if (d.LastRecorded) j["lastRecorded"] = true;
  PutText(j, "lastRefused", d.LastRefused);
  return j;
}

std::string EncodeDoc(const Doc& doc) {
  // The copy lets the version be stamped as 1 without changing the caller's Doc.
  Doc d = doc;
  d.V = 1;
  return base::DumpFileJSON(DocJSON(d));
}

Result<Doc> DecodeDoc(std::string_view text) {
  const ordered_json j = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail("not valid JSON");
  if (!j.is_object()) return Fail("not a JSON object");
  Doc d;
  // Cleared so that an absent v reads as 0 and an absent or empty text among these four falls back
  // to the Doc defaults below.
  d.V = 0;
  d.Network.clear();
  d.MaxAtomic.clear();
  d.DailyAtomic.clear();
  d.SpentAtomic.clear();
  // Every reader in the list runs before the loop, so d may be partly filled; the loop returns the
  // first failure in list order.
  for (auto st : {ReadInt(j, "v", d.V),
                  ReadText(j, "botId", d.BotID),
                  ReadText(j, "network", d.Network),
                  ReadText(j, "address", d.Address),
                  ReadText(j, "maxAtomic", d.MaxAtomic),
                  ReadText(j, "dailyAtomic", d.DailyAtomic),
                  ReadText(j, "spentAtomic", d.SpentAtomic),
                  ReadText(j, "spentDay", d.SpentDay),
                  ReadList(j, "payees", d.Payees),
                  ReadList(j, "domains", d.Domains),
                  ReadText(j, "emailCommit", d.EmailCommit),
                  ReadText(j, "limitsCommit", d.LimitsCommit),
                  ReadBool(j, "killed", d.Killed),
                  ReadText(j, "lastTx", d.LastTx),
                  ReadText(j, "lastPayTo", d.LastPayTo),
                  ReadText(j, "lastAmount", d.LastAmount),
                  ReadText(j, "lastResource", d.LastResource),
                  ReadText(j, "lastNonce", d.LastNonce),
                  ReadBool(j, "lastRecorded", d.LastRecorded),
                  ReadText(j, "lastRefused", d.LastRefused)}) {
    if (!st) return Fail(st.error());
  }
  const Doc defaults;
  // Applies to an explicit "" as well as to a missing member.
  if (d.Network.empty()) d.Network = defaults.Network;
  if (d.MaxAtomic.empty()) d.MaxAtomic = defaults.MaxAtomic;
  if (d.DailyAtomic.empty()) d.DailyAtomic = defaults.DailyAtomic;
  if (d.SpentAtomic.empty()) d.SpentAtomic = defaults.SpentAtomic;
  return d;
}

Result<std::string> normalizeEmail(std::string_view email) {
  const std::string e = base::ToLowerASCII(base::TrimView(email));
  if (e.size() < 3 || e.size() > 254 || e.find_first_of(" \t\r\n") != std::string::npos) {
    return Fail("email");
  }
  const auto at = e.find('@');
  if (at == std::string::npos || at == 0 || at == e.size() - 1 ||
      e.find('@', at + 1) != std::string::npos) {
    return Fail("email");
  }
  return e;
}

Result<std::string> EmailCommit(const SecureBytes& salt, std::string_view email) {
  if (salt.size() != kEmailSaltSize) return Fail("email salt");
  auto normal = normalizeEmail(email);
  if (!normal) return Fail(normal.error());
  eth::Keccak256 h;
  // The fixed tag, the salt and the normalized email are hashed in that order, so the same address
  // in any letter case gives the same commit for one salt.
  h.update("zarn-bot-email-v1");
  h.update(salt.span());
  h.update(*normal);
  return HashText(h.finish());
}

Result<std::string> limitsCommit(const Doc& doc) {
  nlohmann::json j = nlohmann::json::object();
  // The daily limit is committed under the key budgetAtomic.
  j["budgetAtomic"] = doc.DailyAtomic;
  j["domains"] = nlohmann::json::array();
  for (const auto& d : doc.Domains) j["domains"].push_back(d);
  j["maxAtomic"] = doc.MaxAtomic;
  j["network"] = doc.Network;
  j["payees"] = nlohmann::json::array();
  for (const auto& p : doc.Payees) j["payees"].push_back(p);
  // Domains and payees keep their stored order, so reordering either list changes the hash.
  auto text = ledger::Canonical(j);
  if (!text) return Fail(text.error());
  return HashText(eth::Keccak(*text));
}

Result<std::string> proofNonce() {
  // 16 random bytes, returned as 32 hex characters; a failure of the random source is passed on.
  std::array<std::uint8_t, 16> b{};
  if (auto st = base::RandomBytes(b); !st) return Fail(st.error());
  return base::HexEncode(b);
}

}  // namespace zarn::wallet
