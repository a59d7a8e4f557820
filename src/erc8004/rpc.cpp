/*
 * The JSON-RPC client for the Dezav0 chain that identity registration runs on: it checks endpoint
 * URLs, builds and posts requests, decodes answers, and wraps each node method in a typed call.
 * RPC::dial tries the configured URLs in order and returns a copy bound to the first one whose
 * chain id equals kChainID. Every node method then goes through call, which posts one JSON-RPC
 * body, checks the answer with DecodeAnswer, and hands the result to a decoder such as parseHex,
 * gasLimit, txHash or decodeReceipt. A node error whose message mentions a revert becomes
 * kReverted, so callers can tell a contract's refusal from a failed request. waitAny polls
 * receipts until one of the given hashes is mined or WaitLimit has passed.
 */
#include "erc8004/rpc.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/redact.hpp"
#include "base/settings.hpp"
#include "base/strings.hpp"
#include "eth/abi.hpp"
#include "eth/keccak.hpp"
#include "ledger/client.hpp"

namespace zarn::erc8004 {
namespace {

using nlohmann::json;

// Used both for an endpoint that does not parse and for one with a refused scheme or host.
constexpr char kBadRPC[] = "bad dezav0 rpc";
constexpr char kNoRPC[] = "no dezav0 rpc";
constexpr char kBadHex[] = "bad hex";
// JSON-RPC answers are shallow (a receipt is four levels deep); deeper ones are refused before
// any recursive walk.
constexpr int kMaxAnswerDepth = 64;
// An error message is shown to operators and logged; longer ones are cut.
constexpr std::size_t kMaxMessageBytes = 512;
// A registration costs a few hundred thousand gas; an estimate above a whole block's worth is
// not believed.
constexpr std::uint64_t kMaxGas = 30000000;

Error Err(std::string text) { return Error{ErrorCode::kFailed, std::move(text)}; }

// An empty string passes, so callers that need digits check the length first, as IsPrefixedHex
// does.
bool IsHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// "0x" and exactly `digits` hex digits.
bool IsPrefixedHex(std::string_view s, std::size_t digits) {
  // For example, a transaction hash is "0x" plus 64 digits, 66 characters in all; the prefix must
  // be a lowercase "0x".
  return s.size() == digits + 2 && base::StartsWith(s, "0x") && IsHex(s.substr(2));
}

bool SameHex(std::string_view a, std::string_view b) {
  return base::ToLowerASCII(a) == base::ToLowerASCII(b);
}

std::string HexData(const Bytes& b) { return "0x" + base::HexEncode(b); }

// Cuts text to at most n bytes without splitting a UTF-8 sequence.
std::string CutUTF8(std::string s, std::size_t n) {
  if (s.size() <= n) return s;
  // Since s is longer than n, s[end] exists. If it is a continuation byte (10xxxxxx), the cut
  // backs up to the lead byte, so that whole sequence is dropped; the kept prefix then holds only
  // complete sequences.
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  // The marker is added only when text was cut, so the result can be up to n + 3 bytes.
  return s + "...";
}

// Reads an optional text member: absent and null give "", another type is an error.
bool TextMember(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The caller passes the error text, so a bad log reads "bad receipt" inside a receipt and "bad
// eth_getLogs result" from eth_getLogs. Absent or null topics leave Topics empty, and
// pickRegistrations then skips that entry.
Result<std::vector<LogEntry>> LogsOf(const json& raw, const char* error) {
  if (!raw.is_array()) return Fail(error);
  std::vector<LogEntry> out;
  out.reserve(raw.size());
  for (const json& item : raw) {
    if (!item.is_object()) return Fail(error);
    LogEntry e;
    if (!TextMember(item, "address", e.Address) ||
        !TextMember(item, "transactionHash", e.TransactionHash)) {
      return Fail(error);
    }
    if (auto t = item.find("topics"); t != item.end() && !t->is_null()) {
      if (!t->is_array()) return Fail(error);
      for (const json& topic : *t) {
        if (!topic.is_string()) return Fail(error);
        e.Topics.push_back(topic.get<std::string>());
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

// The hex bytes of an eth_call result (with or without "0x").
std::optional<Bytes> CallOutput(const json& raw) {
  if (!raw.is_string()) return std::nullopt;
  std::string_view s = raw.get_ref<const std::string&>();
  if (base::StartsWith(s, "0x")) s.remove_prefix(2);
  return base::HexDecode(s);
}

}  // namespace

Result<std::string> SanitizeRPC(std::string_view text) {
  const auto u = ledger::ParseEndpoint(base::TrimView(text));
  if (!u) return Fail(kBadRPC);
  const std::string host = base::ToLowerASCII(u->host);
  if (ledger::IsUnusedHost(host)) return Fail("dezav0 rpc host is not used");
  if (u->scheme == "http") {
    if (host != "127.0.0.1" && host != "localhost") return Fail(kBadRPC);
  } else if (u->scheme != "https") {
    return Fail(kBadRPC);
  }
  // An IP-literal host is put back inside brackets, so the rebuilt URL still parses.
  std::string out = u->scheme + "://" + (u->ipLiteral ? "[" + u->host + "]" : u->host);
  if (u->hasPort) out += ":" + u->port;
  return out + u->path;
}

std::vector<std::string> DefaultRPCs(std::string_view list, std::string_view primaryHost,
                                     std::string_view fallbackHost) {
  std::vector<std::string> out;
  // A non-empty list wins, and blank pieces are dropped: "a, ,b" gives ["a", "b"]. Only when
  // nothing is left are the primary and fallback hosts used, each with "/rpc/0", and placeholder
  // hosts are skipped. The result can be empty, which dial reports as "no dezav0 rpc".
  for (const std::string_view piece : base::Split(list, ',')) {
    std::string one = base::Trim(piece);
    if (!one.empty()) out.push_back(std::move(one));
  }
  if (!out.empty()) return out;
  for (std::string_view host : {primaryHost, fallbackHost}) {
    if (!settings::IsPlaceholderHost(host))
      out.push_back("https://" + std::string(host) + "/rpc/0");
  }
  return out;
}

std::string RegisteredTopic() { return "0x" + base::HexEncode(eth::Keccak(kRegisteredEvent)); }

std::string topicAddress(std::string_view address) {
  if (base::StartsWith(address, "0x")) address.remove_prefix(2);
  // Left-pads a 20-byte address to a 32-byte topic: 24 zeros plus the 40 lowercase digits gives 64
  // digits after "0x".
  return "0x" + std::string(24, '0') + base::ToLowerASCII(address);
}

std::string scrub(std::string_view text) {
  std::string s(text);
  // Newlines become spaces so that a node's message stays on one log line.
  std::replace(s.begin(), s.end(), '\n', ' ');
  // Escaped as well: the text is the node's, and it reaches log lines and terminals.
  return CutUTF8(base::LogSafe(s), kMaxMessageBytes);
}

Result<json> DecodeAnswer(std::string_view method, int status, std::string_view body) {
  // An answer that is not a JSON object, or that has a malformed error member, is reported by the
  // method name alone.
  const Error notAnswer = Err(std::string(method));
  const auto parsed = base::ParseJSON(body, kMaxAnswerDepth);
  if (!parsed || !parsed->is_object()) return Fail(notAnswer);
  json answer(*parsed);
  std::string message;
  if (auto e = answer.find("error"); e != answer.end() && !e->is_null()) {
    if (!e->is_object() || !TextMember(*e, "message", message)) return Fail(notAnswer);
  }
  // An error member with an empty or missing message does not count as an error. The node's
  // message takes precedence over the HTTP status.
  if (!message.empty()) {
    // A revert is the contract's answer (ownerOf of an id that does not exist, for one), not a
    // failure of the node; callers tell it apart.
    const bool reverted = base::ToLowerASCII(message).find("revert") != std::string::npos;
    return Fail(reverted ? ErrorCode::kReverted : ErrorCode::kFailed, scrub(message));
  }
  if (status != 200) return Fail("dezav0 rpc HTTP " + std::to_string(status));
  auto r = answer.find("result");
  // A missing result reads as null. decodeReceipt and decodeTransaction take null to mean "not
  // known"; parseHex and txHash reject it.
  if (r == answer.end()) return json(nullptr);
  return std::move(*r);
}

Result<eth::U256> parseHex(const json& raw) {
  if (!raw.is_string()) return Fail(kBadHex);
  std::string_view s = raw.get_ref<const std::string&>();
  if (base::StartsWith(s, "0x")) s.remove_prefix(2);
  auto v = eth::ParseHexDigits(s);
  if (!v) return Fail(kBadHex);
  return *v;
}

Result<std::uint64_t> gasLimit(const json& raw) {
  auto e = parseHex(raw);
  if (!e) return Fail(e.error());
  // Refuses 0 or anything above kMaxGas, then adds a fifth as margin: an estimate of 200000 gives
  // a limit of 240000. The largest result, 36000000, fits easily in uint64.
  if (*e == 0 || *e > kMaxGas) return Fail("bad gas estimate");
  const auto gas = static_cast<std::uint64_t>(*e);
  return gas + gas / 5;
}

Result<std::string> txHash(const json& raw) {
  if (!raw.is_string() || !IsPrefixedHex(raw.get_ref<const std::string&>(), 64)) {
    return Fail("bad transaction hash");
  }
  return raw.get<std::string>();
}

Result<std::vector<LogEntry>> decodeLogs(const json& raw) {
  return LogsOf(raw, "bad eth_getLogs result");
}

Result<std::optional<Receipt>> decodeReceipt(const json& raw) {
  constexpr char kBad[] = "bad receipt";
  // A null receipt means the transaction has not been mined, or the node does not know it. That is
  // not an error.
  if (raw.is_null()) return std::optional<Receipt>();
  if (!raw.is_object()) return Fail(kBad);
  std::string status;
  if (!TextMember(raw, "status", status)) return Fail(kBad);
  Receipt r;
  // Any other status, including a missing one, counts as a failure. Logs are still kept in that
  // case.
  r.success = status == "0x1" || status == "0x01";
  if (auto logs = raw.find("logs"); logs != raw.end() && !logs->is_null()) {
    auto entries = LogsOf(*logs, kBad);
    if (!entries) return Fail(entries.error());
    r.logs = std::move(*entries);
  }
  return std::optional<Receipt>(std::move(r));
}

Result<std::optional<KnownTx>> decodeTransaction(const json& raw) {
  constexpr char kBad[] = "bad transaction";
  if (raw.is_null()) return std::optional<KnownTx>();
  if (!raw.is_object()) return Fail(kBad);
  auto price = raw.find("gasPrice");
  // The gas price must be present; Registrar::settle uses it as the floor for a replacement.
  if (price == raw.end()) return Fail(kBad);
  auto v = parseHex(*price);
  if (!v) return Fail(kBad);
  return std::optional<KnownTx>(KnownTx{*v});
}

std::vector<FoundReg> pickRegistrations(const std::vector<LogEntry>& logs,
                                        std::string_view registry, std::string_view agent) {
  const std::string topic0 = RegisteredTopic();
  const std::string owner = topicAddress(agent);
  std::vector<FoundReg> out;
  for (const LogEntry& log : logs) {
    // A Registered log carries the event in topic 0, the id in topic 1 and the owner in topic 2.
    // The emitting address must also be the registry, because a receipt can hold logs from other
    // contracts. All comparisons ignore case.
    if (log.Topics.size() < 3 || !SameHex(log.Topics[0], topic0) ||
        !SameHex(log.Topics[2], owner) || !SameHex(log.Address, registry)) {
      continue;
    }
    if (!IsPrefixedHex(log.Topics[1], 64) || !IsPrefixedHex(log.TransactionHash, 64)) continue;
    // Sixty-four hex digits are at most 256 bits, so the parse is taken to succeed.
    const eth::U256 id = *eth::ParseHexDigits(std::string_view(log.Topics[1]).substr(2));
    // Id zero is never treated as a registration.
    if (id == 0) continue;
    out.push_back({id, log.TransactionHash});
  }
  return out;
}

Result<std::string> decodeOwner(const json& raw) {
  constexpr char kBad[] = "bad ownerOf output";
  const auto out = CallOutput(raw);
  if (!out) return Fail(kBad);
  // Empty call output gives an empty owner, which never equals an agent address in SameHex.
  if (out->empty()) return std::string();
  auto values = eth::abi::Decode({eth::abi::Type::Addr()}, *out);
  if (!values) return Fail(kBad);
  return eth::ChecksumHex((*values)[0].address);
}

Result<Bytes> decodeMetadata(const json& raw) {
  constexpr char kBad[] = "bad getMetadata output";
  const auto out = CallOutput(raw);
  if (!out) return Fail(kBad);
  // Empty call output gives empty metadata, which metaMatches does not match to an address.
  if (out->empty()) return Bytes();
  auto values = eth::abi::Decode({eth::abi::Type::Blob()}, *out);
  if (!values) return Fail(kBad);
  return std::move((*values)[0].data);
}

Bytes ownerOfCall(const eth::U256& id) {
  using eth::abi::Type, eth::abi::Value;
  return *eth::abi::EncodeCall("ownerOf", {Type::Uint()}, {Value::Uint(id)});
}

Bytes getMetadataCall(const eth::U256& id, std::string_view key) {
  using eth::abi::Type, eth::abi::Value;
  return *eth::abi::EncodeCall("getMetadata", {Type::Uint(), Type::Text()},
                               {Value::Uint(id), Value::Text(key)});
}

// ---- RPC ----

Result<RPC> RPC::dial(const Context& ctx) const {
  // Each candidate is first sanitized and then asked for its chain id. A bad URL, a failed request
  // or a wrong chain moves on to the next URL, and the last such failure is what gets returned.
  if (URLs.empty()) return Fail(kNoRPC);
  Error last = Err(kNoRPC);
  for (const std::string& url : URLs) {
    auto clean = SanitizeRPC(url);
    if (!clean) {
      last = clean.error();
      continue;
    }
    // The copy keeps HTTP, Registry and the timing fields; only URLs and base are narrowed to this
    // endpoint.
    RPC candidate = *this;
    candidate.URLs = {*clean};
    candidate.base = *clean;
    auto id = candidate.chainID(ctx);
    if (!id) {
      // Once the context has ended, the loop stops instead of blaming each remaining endpoint.
      if (ctx.done()) return Fail(*ctx.err());
      last = id.error();
      continue;
    }
    if (*id == kChainID) return candidate;
    last = Err("dezav0 rpc chain id " + eth::ToDecimal(*id));
  }
  return Fail(last);
}

Result<json> RPC::call(const Context& ctx, std::string_view method, json params) const {
  // base is set only by dial, so calls on an undialed RPC fail here.
  if (base.empty()) return Fail(kNoRPC);
  // nlohmann::json keeps object members sorted, so the body's keys are in sorted order.
  const json body = {
      {"id", 1}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  net::Request req;
  req.method = "POST";
  req.url = base;
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", "zarn-agent"}};
  // Invalid UTF-8 in a string is replaced rather than thrown on.
  req.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  req.timeout = kCallTimeout;
  // Redirects are not followed and the answer body is capped at kMaxAnswerBytes.
  req.followRedirects = false;
  req.maxBody = kMaxAnswerBytes;
  Result<net::Response> resp;
  // Without a shared transport, each call makes its own CurlTransport.
  if (HTTP) {
    resp = HTTP->Do(ctx, req);
  } else {
    net::CurlTransport fresh;
    resp = fresh.Do(ctx, req);
  }
  if (!resp) return Fail(resp.error());
  return DecodeAnswer(method, resp->status, resp->body);
}

Result<eth::U256> RPC::chainID(const Context& ctx) const {
  auto raw = call(ctx, "eth_chainId", json::array());
  if (!raw) return Fail(raw.error());
  return parseHex(*raw);
}

Result<std::vector<FoundReg>> RPC::registrations(const Context& ctx, std::string_view agent) const {
  // The filter covers every block from 0, and the null middle topic matches any id.
  // pickRegistrations checks the answer again, so logs from a node that ignores the filter are
  // dropped.
  const json filter = {{"address", Registry},
                       {"fromBlock", "0x0"},
                       {"toBlock", "latest"},
                       {"topics", {RegisteredTopic(), nullptr, topicAddress(agent)}}};
  auto raw = call(ctx, "eth_getLogs", json::array({filter}));
  if (!raw) return Fail(raw.error());
  auto logs = decodeLogs(*raw);
  if (!logs) return Fail(logs.error());
  return pickRegistrations(*logs, Registry, agent);
}

Result<std::string> RPC::ownerOf(const Context& ctx, const eth::U256& id) const {
  // Read against the latest block. A revert here (an id with no owner) comes back as kReverted.
  const json callObj = {{"data", HexData(ownerOfCall(id))}, {"to", Registry}};
  auto raw = call(ctx, "eth_call", json::array({callObj, "latest"}));
  if (!raw) return Fail(raw.error());
  return decodeOwner(*raw);
}

Result<Bytes> RPC::metadata(const Context& ctx, const eth::U256& id) const {
  const json callObj = {{"data", HexData(getMetadataCall(id, kMetaKey))}, {"to", Registry}};
  auto raw = call(ctx, "eth_call", json::array({callObj, "latest"}));
  if (!raw) return Fail(raw.error());
  return decodeMetadata(*raw);
}

Result<eth::U256> RPC::balance(const Context& ctx, std::string_view address) const {
  auto raw = call(ctx, "eth_getBalance", json::array({address, "latest"}));
  if (!raw) return Fail(raw.error());
  return parseHex(*raw);
}

Result<std::uint64_t> RPC::nonce(const Context& ctx, std::string_view address,
                                 std::string_view block) const {
  auto raw = call(ctx, "eth_getTransactionCount", json::array({address, block}));
  if (!raw) return Fail(raw.error());
  auto v = parseHex(*raw);
  if (!v) return Fail(v.error());
  // A count that does not fit in uint64 is refused as bad hex rather than truncated.
  if (*v > std::numeric_limits<std::uint64_t>::max()) return Fail(kBadHex);
  return static_cast<std::uint64_t>(*v);
}

Result<eth::U256> RPC::gasPrice(const Context& ctx) const {
  auto raw = call(ctx, "eth_gasPrice", json::array());
  if (!raw) return Fail(raw.error());
  return parseHex(*raw);
}

Result<std::uint64_t> RPC::estimate(const Context& ctx, std::string_view from,
                                    const Bytes& data) const {
  const json tx = {{"data", HexData(data)}, {"from", from}, {"to", Registry}, {"value", "0x0"}};
  auto raw = call(ctx, "eth_estimateGas", json::array({tx}));
  if (!raw) return Fail(raw.error());
  // Returns the margin-added limit from gasLimit, not the node's raw estimate.
  return gasLimit(*raw);
}

Result<std::string> RPC::send(const Context& ctx, const Bytes& raw) const {
  auto result = call(ctx, "eth_sendRawTransaction", json::array({HexData(raw)}));
  if (!result) return Fail(result.error());
  // The hash is the node's own answer; Registrar compares it with the hash it computed.
  return txHash(*result);
}

Result<std::optional<Receipt>> RPC::receipt(const Context& ctx, std::string_view hash) const {
  auto raw = call(ctx, "eth_getTransactionReceipt", json::array({hash}));
  if (!raw) return Fail(raw.error());
  return decodeReceipt(*raw);
}

Result<std::optional<KnownTx>> RPC::transaction(const Context& ctx, std::string_view hash) const {
  auto raw = call(ctx, "eth_getTransactionByHash", json::array({hash}));
  if (!raw) return Fail(raw.error());
  return decodeTransaction(*raw);
}

Result<Receipt> RPC::wait(const Context& ctx, std::string_view hash) const {
  auto mined = waitAny(ctx, {std::string(hash)});
  if (!mined) return Fail(mined.error());
  // Running out of time is an error here, while waitAny returns it as an empty optional.
  if (!*mined) return Fail("registration transaction was not mined");
  return std::move((*mined)->second);
}

Result<std::optional<std::pair<std::string, Receipt>>> RPC::waitAny(
    const Context& ctx, const std::vector<std::string>& hashes) const {
  using Mined = std::optional<std::pair<std::string, Receipt>>;
  // The deadline is checked only after a full pass, so there is always at least one pass. With the
  // defaults of 45 s and 1 s polls, that is roughly 45 passes. The first mined hash in list order
  // wins.
  const auto deadline = Context::Clock::now() + WaitLimit;
  for (;;) {
    for (const std::string& hash : hashes) {
      auto r = receipt(ctx, hash);
      // A failed receipt request ends the wait at once, with no retry.
      if (!r) return Fail(r.error());
      if (*r) return Mined(std::pair(hash, std::move(**r)));
    }
    if (Context::Clock::now() > deadline) return Mined();
    // sleepFor returns false when the context ends, and the context's error is returned.
    if (!ctx.sleepFor(PollEvery)) return Fail(*ctx.err());
  }
}

}  // namespace zarn::erc8004
