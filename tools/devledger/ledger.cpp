/*
 * Serves the development ledger's write and read endpoints over signed agent messages. Submit maps
 * an endpoint to its message type and screens the raw body for duplicate keys and nesting depth.
 * It then parses and verifies the signed envelope, requires its type to match the endpoint, and
 * turns the body into canonical text. Type-specific fields, including a checked wallet binding,
 * are added to a Message that the Store records. Lookup reads the stored agent record back into a
 * JSON summary, and every reply is a status with JSON text.
 */
#include "ledger.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>

#include "eth/key.hpp"
#include "ledger/canonical.hpp"
#include "ledger/envelope.hpp"

namespace zarn::devledger {
namespace {

using nlohmann::ordered_json;

// Maps the request path, without its leading slash, to the payload type a message there must
// declare.
struct Route {
  std::string_view endpoint;
  std::string_view type;
};
constexpr Route kRoutes[] = {
    {"register", "register"},
    {"heartbeat", "heartbeat"},
    {"report", "report"},
    {"bind", "bind"},
    {"freeze", "freeze"},
    {"unfreeze", "unfreeze"},
    {"heal", "heal"},
    {"ledger/spend", "spend"},
    {"bind/x/revoke", "xrevoke"},
    {"operator/batch", "batch"},
};

// Far deeper than any message needs, and shallow enough for every recursive JSON routine.
constexpr std::size_t kMaxDepth = 64;

// Walks the document once before it is parsed for real: the JSON library keeps the last of
// duplicated keys silently, which would let the bytes on the wire say something else than
// what was signed.
class Screen final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::string problem;  // empty when the document passed, or when it is not JSON at all

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  // Each object gets its own key set, so the same key in a sibling or nested object is allowed.
  bool start_object(std::size_t) override {
    keys_.emplace_back();
    return enter();
  }
  bool key(string_t& k) override {
    // A second insert of a key fails. Returning false stops the SAX walk at once, with the problem
    // recorded.
    if (!keys_.back().insert(k).second) {
      problem = "bad envelope: duplicate key";
      return false;
    }
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override {
    --depth_;
    return true;
  }
  // Syntax errors stop the walk but leave problem empty, so ParseEnvelope reports them in its own
  // words.
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override {
    return false;
  }

 private:
  // Objects and arrays count alike; the 65th open level fails.
  bool enter() {
    if (++depth_ > kMaxDepth) {
      problem = "bad envelope: nested too deeply";
      return false;
    }
    return true;
  }
  std::vector<std::set<std::string>> keys_;
  std::size_t depth_ = 0;
};

// Returns the screening problem, or "" for an acceptable document and for text that is not JSON.
std::string ScreenProblem(std::string_view body) {
  Screen s;
  try {
    nlohmann::json::sax_parse(body.begin(), body.end(), &s);
  } catch (const std::exception&) {
    // Syntax errors are reported by the envelope parser.
  }
  return s.problem;
}

// A member that is missing or not a string reads as nullopt, so a wrong type is treated as absent.
std::optional<std::string> TextMember(const ordered_json& body, const char* name) {
  const auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// "0x" and 40 hex digits of either case; the checksum spelling is not checked.
bool IsAddress(std::string_view a) {
  if (a.size() != 42 || a[0] != '0' || a[1] != 'x') return false;
  for (char c : a.substr(2)) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// ASCII-only lowering, enough for hex addresses.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Invalid UTF-8 is replaced rather than thrown on; any other failure yields a fixed error reply.
std::string Dump(const ordered_json& v) {
  try {
    return v.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    return R"({"ok":false,"error":"internal error"})";
  }
}

Reply Refuse(int status, std::string_view text) { return Reply{status, ErrorJSON(text)}; }

// Unlike addresses, commitments must be lower-case: "0x" and exactly 64 digits.
bool IsCommitment(std::string_view c) {
  if (c.size() != 66 || c.substr(0, 2) != "0x") return false;
  for (char ch : c.substr(2)) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

constexpr std::string_view kWalletNetwork = "eip155:84532";
constexpr std::string_view kLedgerNetwork = "eip155:5680";

// A bot wallet binding: the body's shape, and the wallet key's signature over the proof
// message that names this agent, bot and nonce. Gives the problem, or "" when it holds.
std::string BindProblem(const ledger::Payload& p, std::string& botId, std::string& wallet) {
  const ordered_json& b = p.Body;
  const auto bot = TextMember(b, "botId");
  if (!bot || bot->empty()) return "bad bind: botId";
  const auto platform = TextMember(b, "platform");
  if (!platform || (*platform != "grok" && *platform != "other")) return "bad bind: platform";
  // Comparing optionals makes a missing, non-string or other-valued custody fail alike.
  if (TextMember(b, "custody") != std::optional<std::string>("self")) return "bad bind: custody";
  const auto wallets = b.find("wallets");
  if (wallets == b.end() || !wallets->is_object()) return "bad bind: wallets";
  const auto payer = TextMember(*wallets, std::string(kWalletNetwork).c_str());
  const auto self = TextMember(*wallets, std::string(kLedgerNetwork).c_str());
  if (!payer || !IsAddress(*payer)) return "bad bind: wallet address";
  // The ledger-network entry must be the signing agent itself, compared without regard to case.
  if (!self || Lower(*self) != Lower(p.Agent)) return "bad bind: ledger address";
  const auto limits = TextMember(b, "limitsCommit");
  if (!limits || !IsCommitment(*limits)) return "bad bind: limitsCommit";
  // Optional commitments and operator are checked only when present; present with a wrong type
  // fails because TextMember gives nullopt.
  if (b.contains("emailCommit")) {
    const auto email = TextMember(b, "emailCommit");
    if (!email || !IsCommitment(*email)) return "bad bind: emailCommit";
  }
  if (b.contains("operator")) {
    const auto op = TextMember(b, "operator");
    if (!op || !IsAddress(*op)) return "bad bind: operator";
  }
  // When the payer wallet is the agent, the envelope signature already covers it; a different
  // wallet must prove consent through a signature recovered over the proof message.
  if (Lower(*payer) != Lower(p.Agent)) {
    const auto proofs = b.find("walletProofs");
    if (proofs == b.end() || !proofs->is_object()) return "bad bind: walletProofs";
    const auto proof = proofs->find(std::string(kWalletNetwork));
    if (proof == proofs->end() || !proof->is_object()) return "bad bind: walletProofs";
    const auto nonce = TextMember(*proof, "nonce");
    const auto sig = TextMember(*proof, "sig");
    if (!nonce || nonce->empty() || !sig) return "bad bind: walletProofs";
    const std::string text = ledger::WalletProofMessage(p.Agent, *bot, kWalletNetwork, *nonce);
    const auto signer = eth::RecoverPersonal(text, *sig);
    if (!signer || Lower(*signer) != Lower(*payer)) {
      return "bad bind: wallet proof is not signed by the wallet";
    }
  }
  botId = *bot;
  // Stores the checksummed spelling, falling back to the address as sent if checksumming fails.
  wallet = eth::ChecksumAddress(*payer).value_or(*payer);
  return {};
}

}  // namespace

// The base path is cut only when a '/' follows it, so a longer segment that merely starts with it
// is kept. For example, base path plus "/report" gives "report", as does "/report"; a path without
// a leading slash gives "".
std::string_view EndpointOf(std::string_view path) {
  if (path.starts_with(kBasePath) && path.substr(kBasePath.size()).starts_with('/')) {
    path.remove_prefix(kBasePath.size());
  }
  if (!path.starts_with('/')) return {};
  return path.substr(1);
}

std::string_view TypeOfEndpoint(std::string_view endpoint) {
  for (const auto& r : kRoutes) {
    if (r.endpoint == endpoint) return r.type;
  }
  return {};
}

// Each route is listed twice, bare and under kBasePath, so the ten routes give twenty paths.
std::vector<std::string> PostPaths() {
  std::vector<std::string> out;
  for (const auto& r : kRoutes) {
    std::string root = "/";
    root.append(r.endpoint);
    std::string based(kBasePath);
    based.append(root);
    out.push_back(std::move(root));
    out.push_back(std::move(based));
  }
  return out;
}

// Accepts exactly "agents/<one segment>". The segment is not checked here; Lookup validates it as
// an address, and "agents/" alone yields "".
std::string_view LookupAddress(std::string_view endpoint) {
  constexpr std::string_view kPrefix = "agents/";
  if (!endpoint.starts_with(kPrefix)) return {};
  endpoint.remove_prefix(kPrefix.size());
  if (endpoint.find('/') != std::string_view::npos) return {};
  return endpoint;
}

std::string ErrorJSON(std::string_view text) {
  ordered_json j;
  j["ok"] = false;
  j["error"] = std::string(text);
  return Dump(j);
}

// Checks run cheapest first: body size, a known endpoint, then screening, which must come before
// parsing because the parser keeps the last duplicate key. Signature verification follows, and a
// signed envelope sent to another type's endpoint is refused before it is verified.
Reply Ledger::Submit(std::string_view endpoint, std::string_view body, std::int64_t nowMillis) {
  if (body.size() > kMaxBodyBytes) return Refuse(413, "request too large");
  const std::string_view type = TypeOfEndpoint(endpoint);
  if (type.empty()) return Refuse(404, "not found");
  if (auto problem = ScreenProblem(body); !problem.empty()) return Refuse(400, problem);
  auto env = ledger::ParseEnvelope(body);
  if (!env) return Refuse(400, env.error().text);
  const ledger::Payload& p = env->payload;
  if (p.Type != type) return Refuse(400, "type does not match endpoint");
  if (auto ok = ledger::VerifyEnvelope(*env); !ok) return Refuse(400, ok.error().text);
  // The canonical text of the body is stored, not the received bytes.
  auto bodyText = ledger::Canonical(p.Body);
  if (!bodyText) return Refuse(400, bodyText.error().text);

  Message m;
  // The lowered address is the store key; agent keeps the spelling the message used.
  m.address = Lower(p.Agent);
  m.agent = p.Agent;
  m.type = p.Type;
  m.seq = p.Seq;
  m.ts = p.TS;
  m.received = nowMillis;
  m.body = std::move(*bodyText);
  m.sig = env->sig;
  if (type == "register") {
    m.registered = true;
    m.platform = TextMember(p.Body, "platform");
    m.payout = TextMember(p.Body, "payout");
    m.version = TextMember(p.Body, "version");
  } else if (type == "heartbeat") {
    // Online state follows the ledger's own clock, not the agent's ts.
    m.lastSeen = nowMillis;
    m.code = TextMember(p.Body, "code");
    m.version = TextMember(p.Body, "version");
  } else if (type == "bind") {
    std::string botId, wallet;
    // A bind that fails its checks is refused before anything is recorded.
    if (auto problem = BindProblem(p, botId, wallet); !problem.empty()) {
      return Refuse(400, problem);
    }
    m.botId = std::move(botId);
    m.wallet = std::move(wallet);
  } else if (type == "freeze") {
    m.frozen = true;
  } else if (type == "unfreeze") {
    m.frozen = false;
  }

  // Missing or non-string tx is stored as "".
  if (type == "spend") m.spendTx = TextMember(p.Body, "tx").value_or("");
  // A storage error is a 500, and the two repeat outcomes are 409s.
  auto stored = store_->Record(m);
  if (!stored) return Refuse(500, stored.error().text);
  if (*stored == Store::Recorded::kSeqUsed) return Refuse(409, "seq was used before");
  if (*stored == Store::Recorded::kSpentBefore) return Refuse(409, "spend was recorded before");
  return Reply{200, R"({"ok":true})"};
}

Reply Ledger::Lookup(std::string_view address, std::int64_t nowMillis) {
  if (!IsAddress(address)) return Refuse(400, "bad address");
  auto found = store_->Agent(Lower(address));
  if (!found) return Refuse(500, found.error().text);
  // An address with no record and one whose record was never registered both read as not
  // registered.
  if (!*found || !(*found)->registered) return Refuse(404, "not registered");
  const AgentRecord& r = **found;

  ordered_json s;
  s["agent"] = r.agent;
  // Online only after at least one heartbeat, with nowMillis minus lastSeen at most kOnlineMillis;
  // lastSeen 0 means never seen.
  s["online"] = r.lastSeen > 0 && nowMillis - r.lastSeen <= kOnlineMillis;
  s["lastSeen"] = r.lastSeen;
  s["code"] = r.code;
  s["platform"] = r.platform;
  s["payout"] = r.payout;
  s["version"] = r.version;
  if (!r.botId.empty()) s["botId"] = r.botId;
  if (!r.wallet.empty()) s["wallet"] = r.wallet;
  // Readers treat any non-null "frozen" as frozen, so it is left out unless it holds.
  if (r.frozen) s["frozen"] = true;
  ordered_json out;
  out["ok"] = true;
  out["summary"] = std::move(s);
  return Reply{200, Dump(out)};
}

}  // namespace zarn::devledger
