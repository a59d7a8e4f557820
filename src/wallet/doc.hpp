// The bot wallet document wallet.json, and the commitments the ledger receives in place of the
// operator's email and limits.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/secure.hpp"

namespace zarn::wallet {

inline constexpr std::string_view kDefaultMaxAtomic = "1000000";    // 1 USDC
inline constexpr std::string_view kDefaultDailyAtomic = "5000000";  // 5 USDC
inline constexpr std::size_t kEmailSaltSize = 32;

// wallet.json, fields in file order. The defaults are those of a wallet without a file.
struct Doc {
  std::int64_t V = 1;
  std::string BotID;
  std::string Network = "eip155:84532";
  std::string Address;
  std::string MaxAtomic = std::string(kDefaultMaxAtomic);
  std::string DailyAtomic = std::string(kDefaultDailyAtomic);
  std::string SpentAtomic = "0";
  std::string SpentDay;
  std::vector<std::string> Payees;
  std::vector<std::string> Domains;
  std::string EmailCommit;
  std::string LimitsCommit;
  bool Killed = false;
  std::string LastTx;
  std::string LastPayTo;
  std::string LastAmount;
  std::string LastResource;
  std::string LastNonce;
  bool LastRecorded = false;
  // Why the ledger refused the last payment's spend for good (HTTP 400, 409 or 413): it is not
  // posted again unless asked (wallet record), and later payments go on. Left out when empty.
  std::string LastRefused;

  bool operator==(const Doc&) const = default;
};

// The file's JSON value: every field in order, the optional ones left out when empty.
nlohmann::ordered_json DocJSON(const Doc& doc);
// The file's bytes (two-space indent, final line feed), with V set to 1.
std::string EncodeDoc(const Doc& doc);
// Reads a document: unknown members are ignored, null counts as absent, a member of the wrong
// type is an error ("<key> is not a text", ...); empty network and amounts take their
// defaults. Errors name no file; callers add the path.
Result<Doc> DecodeDoc(std::string_view text);

// Trimmed, lower case, 3 to 254 bytes, no white space, exactly one "@" that is neither first
// nor last. Error: "email".
Result<std::string> normalizeEmail(std::string_view email);
// "0x" + keccak256("zarn-bot-email-v1" || salt || normalised email) in lower-case hex. Errors:
// "email salt" (salt not 32 bytes), "email".
Result<std::string> EmailCommit(const SecureBytes& salt, std::string_view email);
// "0x" + keccak256 of the canonical {budgetAtomic, domains, maxAtomic, network, payees}.
Result<std::string> limitsCommit(const Doc& doc);
// 16 random bytes as 32 lower-case hex digits.
Result<std::string> proofNonce();

}  // namespace zarn::wallet
