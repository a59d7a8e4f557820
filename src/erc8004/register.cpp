#include "erc8004/register.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/redact.hpp"
#include "base/settings.hpp"
#include "base/strings.hpp"
#include "eth/abi.hpp"
#include "eth/tx.hpp"

namespace zarn::erc8004 {
namespace {

using nlohmann::ordered_json;

constexpr std::size_t kMaxRecordBytes = 64 * 1024;
constexpr std::size_t kMaxConfigBytes = 1 << 20;
constexpr char kBadRecord[] = "bad erc8004.json";

bool SameHex(std::string_view a, std::string_view b) {
  return base::ToLowerASCII(a) == base::ToLowerASCII(b);
}

bool IsDecimal(std::string_view s) {
  return !s.empty() && s.size() <= 78 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsTxHash(std::string_view s) {
  return s.size() == 66 && base::StartsWith(s, "0x") && base::HexDecode(s.substr(2)).has_value();
}

Error Err(std::string text) { return Error{ErrorCode::kFailed, std::move(text)}; }

// Holds the agent's registration lock, so that the command and a service's start hook never
// look for and send registrations at the same time. Waits for a holder, polling, for at most
// LockWait (a hung holder must not hold up a service for good) or until the context ends.
Result<base::File> HoldLock(const Context& ctx, const Options& o) {
  if (o.Dir == nullptr) return base::File();
  const auto deadline = Context::Clock::now() + o.LockWait;
  for (;;) {
    auto lock = o.Dir->lock(kLockFile, 0600, false);
    if (lock || !lock.error().Is(ErrorCode::kLocked)) return lock;
    if (Context::Clock::now() >= deadline) {
      return Fail("another registration of this agent is under way");
    }
    if (!ctx.sleepFor(o.LockPoll)) return Fail(*ctx.err());
  }
}

// Transactions recorded for one nonce: the first registration and any replacements at higher
// fees. They exclude one another, so at most one of them is ever mined.
struct Pending {
  std::uint64_t Nonce = 0;
  std::vector<std::string> Hashes;  // oldest first; the last is the record's `tx`
  eth::U256 Price = 0;              // the highest gas price a node was seen holding
};

// The steps of one registration run over a bound client.
class Registrar {
 public:
  Registrar(const Context& ctx, const Options& o, const RPC& rpc, Registration& out)
      : ctx_(ctx), o_(o), rpc_(rpc), out_(out) {}

  // 4. The local record; 4a. transactions recorded before they were sent; 5. the registry's
  // log; 6-13. a new registration.
  Status run() {
    auto rec = loadRecord(o_.Dir);
    if (rec && !rec->AgentID.empty() && localMatch(*rec)) {
      out_.AgentID = rec->AgentID;
      out_.Tx = rec->Tx;
      out_.Already = true;
      return {};
    }
    if (rec && rec->AgentID.empty() && !rec->Tx.empty() && rec->Nonce &&
        SameHex(rec->Registry, out_.Registry)) {
      Pending p;
      p.Nonce = *rec->Nonce;
      p.Hashes = rec->Replaced;
      p.Hashes.push_back(rec->Tx);
      auto settled = settle(std::move(p));
      if (!settled) return Fail(settled.error());
      if (*settled) return {};
    }

    auto found = rpc_.registrations(ctx_, out_.Address);
    if (!found) return Fail(found.error());
    if (!found->empty()) {
      auto chosen = choose(*found);
      if (!chosen) return Fail(chosen.error());
      if (*chosen) {
        out_.AgentID = eth::ToDecimal((*chosen)->id);
        out_.Tx = (*chosen)->tx;
        out_.Already = true;
        (void)saveRecord(o_.Dir,
                         {out_.AgentID, out_.Tx, out_.URI, out_.Registry, std::nullopt, {}});
        return {};
      }
    }
    return registerNew();
  }

 private:
  using Mined = std::pair<std::string, Receipt>;

  // The record's id is still owned by the agent.
  bool localMatch(const Record& rec) const {
    if (!IsDecimal(rec.AgentID)) return false;
    const auto id = eth::ParseDecimal(rec.AgentID);
    if (!id) return false;
    auto owner = rpc_.ownerOf(ctx_, *id);
    return owner && SameHex(*owner, out_.Address);
  }

  // Recorded transactions: one mined decides (true: registered); while the node holds any of
  // them they are waited for, and replaced at a higher fee when the wait is over; when it holds
  // none, their nonce is reused by the next registration unless something else has taken it
  // meanwhile. Either way at most one of them can ever be mined.
  Result<bool> settle(Pending p) {
    std::optional<Mined> mined;
    for (const std::string& hash : p.Hashes) {
      auto receipt = rpc_.receipt(ctx_, hash);
      if (!receipt) return Fail(receipt.error());
      if (*receipt) {
        mined.emplace(hash, std::move(**receipt));
        break;
      }
    }
    if (!mined) {
      bool held = false;
      for (const std::string& hash : p.Hashes) {
        auto tx = rpc_.transaction(ctx_, hash);
        if (!tx) return Fail(tx.error());
        if (!*tx) continue;
        held = true;
        p.Price = std::max(p.Price, (*tx)->GasPrice);
      }
      if (!held) {
        auto used = rpc_.nonce(ctx_, out_.Address, "latest");
        if (!used) return Fail(used.error());
        if (*used <= p.Nonce) reuse_ = std::move(p);
        return false;
      }
      out_.Tx = p.Hashes.back();
      auto waited = await(p);
      if (!waited) return Fail(waited.error());
      mined = std::move(*waited);
    }
    // A reverted transaction spent its nonce and made no identity. So did, for this agent, one
    // whose id was passed on before it was recorded: the log decides.
    if (!mined->second.success) return false;
    auto id = ownedID(mined->second);
    if (!id) return Fail(id.error());
    if (!*id) return false;
    out_.Tx = mined->first;
    if (auto st = record(**id); !st) return Fail(st.error());
    out_.Already = !sent_;
    return true;
  }

  // The agent's registration among those in the log: only ids the agent still owns count; the
  // first whose metadata names the agent, else the smallest id.
  Result<std::optional<FoundReg>> choose(const std::vector<FoundReg>& found) const {
    std::optional<FoundReg> smallest;
    for (const FoundReg& reg : found) {
      auto owner = rpc_.ownerOf(ctx_, reg.id);
      // Reverted: the id has no owner (any more); a failed request ends the run instead, lest
      // an identity the agent holds be overlooked and a second one made.
      if (!owner && owner.error().Is(ErrorCode::kReverted)) continue;
      if (!owner) return Fail(owner.error());
      if (!SameHex(*owner, out_.Address)) continue;
      auto meta = rpc_.metadata(ctx_, reg.id);
      if (meta && metaMatches(*meta, out_.Address)) return std::optional<FoundReg>(reg);
      if (!smallest || reg.id < smallest->id) smallest = reg;
    }
    return smallest;
  }

  Status registerNew() {
    // 6. Gas money.
    auto balance = rpc_.balance(ctx_, out_.Address);
    if (!balance) return Fail(balance.error());
    if (*balance == 0) {
      return Fail("Dezav0 account " + out_.Address + " has no ZARN for gas");
    }
    // 7-8. Call data, nonce and fee.
    Pending p;
    if (reuse_) {
      p = std::move(*reuse_);
    } else {
      auto pending = rpc_.nonce(ctx_, out_.Address);
      if (!pending) return Fail(pending.error());
      p.Nonce = *pending;
    }
    const Bytes data = packRegister(out_.URI, out_.Address);
    auto price = rpc_.gasPrice(ctx_);
    if (!price) return Fail(price.error());
    auto gas = rpc_.estimate(ctx_, out_.Address, data);
    if (!gas) return Fail(gas.error());
    const boost::multiprecision::cpp_int fee = boost::multiprecision::cpp_int(*price) * *gas;
    if (fee > boost::multiprecision::cpp_int(o_.Chain.MaxFeeWei)) {
      return Fail("registration fee of " + fee.str() + " wei is above the ceiling of " +
                  eth::ToDecimal(o_.Chain.MaxFeeWei) + " wei");
    }

    // 9. Recorded, then sent.
    if (auto st = sendRecorded(p, data, *price, *gas); !st) return st;

    // 10-13. Mined, successful, and the identity is the agent's.
    auto mined = await(p);
    if (!mined) return Fail(mined.error());
    out_.Tx = mined->first;
    if (!mined->second.success) return Fail("registration transaction reverted");
    return finish(mined->second);
  }

  // Signs a registration with the nonce of `p`, records it among p's transactions before it is
  // sent (so that a later or concurrent run waits for it, or replaces it with the same nonce,
  // instead of adding a second registration) and sends it.
  Status sendRecorded(Pending& p, const Bytes& data, const eth::U256& price, std::uint64_t gas) {
    eth::LegacyTx tx;
    tx.Nonce = p.Nonce;
    tx.GasPrice = price;
    tx.Gas = gas;
    tx.To = *eth::ParseAddress(out_.Registry);
    tx.Value = 0;
    tx.Data = data;
    auto signed_ = eth::SignLegacy(tx, *o_.Key, kChainID);
    if (!signed_) return Fail(signed_.error());
    const std::string hash = "0x" + base::HexEncode(signed_->Hash);

    // The same fields sign to the same hash (one whose sending failed before): listed once.
    std::erase(p.Hashes, hash);
    Record rec{"", hash, out_.URI, out_.Registry, p.Nonce, p.Hashes};
    if (auto st = saveRecord(o_.Dir, rec); !st) return st;
    p.Hashes.push_back(hash);
    out_.Tx = hash;

    // The node must name the transaction we computed.
    sent_ = true;
    auto sent = rpc_.send(ctx_, signed_->Raw);
    if (!sent) return Fail(sent.error());
    if (!SameHex(*sent, hash)) return Fail("dezav0 rpc answered another transaction hash");
    p.Price = std::max(p.Price, price);
    return {};
  }

  // Waits for whichever of p's transactions is mined. When none is within the wait, they are
  // replaced once, at a higher fee within the ceiling, and waited for again; still none is the
  // error "registration transaction was not mined", and the next run waits again.
  Result<Mined> await(Pending& p) {
    auto mined = rpc_.waitAny(ctx_, p.Hashes);
    if (!mined) return Fail(mined.error());
    if (*mined) return std::move(**mined);

    const Bytes data = packRegister(out_.URI, out_.Address);
    auto going = rpc_.gasPrice(ctx_);
    if (!going) return Fail(going.error());
    auto gas = rpc_.estimate(ctx_, out_.Address, data);
    if (!gas) return Fail(gas.error());
    const auto price = ReplacementPrice(p.Price, *going, *gas, o_.Chain.MaxFeeWei);
    if (!price) {
      return Fail(
          "registration transaction was not mined, and a higher fee would pass the "
          "ceiling of " +
          eth::ToDecimal(o_.Chain.MaxFeeWei) + " wei");
    }
    if (auto st = sendRecorded(p, data, *price, *gas); !st) return Fail(st.error());
    mined = rpc_.waitAny(ctx_, p.Hashes);
    if (!mined) return Fail(mined.error());
    if (!*mined) return Fail("registration transaction was not mined");
    return std::move(**mined);
  }

  // The agent id of a successful receipt while the agent owns it; none when the receipt names
  // no id of the agent's or the id has no owner or another one.
  Result<std::optional<eth::U256>> ownedID(const Receipt& receipt) const {
    const auto id = agentID(receipt, out_.Registry, out_.Address);
    if (!id) return std::optional<eth::U256>();
    auto owner = rpc_.ownerOf(ctx_, *id);
    if (!owner && !owner.error().Is(ErrorCode::kReverted)) return Fail(owner.error());
    if (!owner || !SameHex(*owner, out_.Address)) return std::optional<eth::U256>();
    return id;
  }

  // A successful receipt of this run: its agent id must be owned by the agent; then it is
  // recorded.
  Status finish(const Receipt& receipt) {
    auto id = ownedID(receipt);
    if (!id) return Fail(id.error());
    if (!*id) {
      const auto named = agentID(receipt, out_.Registry, out_.Address);
      if (!named) return Fail("registration receipt has no agent id");
      return Fail("agent id " + eth::ToDecimal(*named) + " is not owned by " + out_.Address);
    }
    return record(**id);
  }

  Status record(const eth::U256& id) {
    out_.AgentID = eth::ToDecimal(id);
    return saveRecord(o_.Dir, {out_.AgentID, out_.Tx, out_.URI, out_.Registry, std::nullopt, {}});
  }

  const Context& ctx_;
  const Options& o_;
  const RPC& rpc_;
  Registration& out_;
  // Recorded transactions the node does not hold, whose nonce is still free.
  std::optional<Pending> reuse_;
  bool sent_ = false;  // this run has sent a transaction
};

}  // namespace

Deployment Deployment::From(std::string_view registry, std::string_view primaryHost,
                            std::string_view fallbackHost, std::string_view rpcList,
                            std::string_view maxFeeWei) {
  Deployment d;
  d.Registry = std::string(registry);
  if (!settings::IsPlaceholderHost(primaryHost)) {
    d.LedgerBase = "https://" + std::string(primaryHost) + std::string(settings::kLedgerPath);
  }
  d.RPCs = DefaultRPCs(rpcList, primaryHost, fallbackHost);
  // A ceiling that does not read refuses every registration rather than none.
  d.MaxFeeWei = eth::ParseDecimal(maxFeeWei).value_or(0);
  return d;
}

Deployment Deployment::Built() {
  return From(settings::kERC8004Registry, settings::kLedgerPrimaryHost,
              settings::kLedgerFallbackHost, settings::kDezav0RPCs, settings::kERC8004MaxFeeWei);
}

std::string AgentURI(std::string_view ledgerBase, std::string_view address) {
  return std::string(ledgerBase) + "/agents/" + std::string(address) + "/registration.json";
}

// 1. A key; 2. the agent's address, URI and registry (the build must name a registry and a
// ledger); 3. the first endpoint of chain 5680; then the Registrar's steps, under the agent's
// registration lock.
Status Register(const Context& ctx, const Options& o, Registration& out) {
  out = Registration();
  if (o.Key == nullptr || !o.Key->valid()) return Fail("agent key is missing");
  out.Address = o.Key->Address();
  if (o.Chain.LedgerBase.empty()) {
    return Fail("the ledger host of agent URIs is not configured in this build");
  }
  out.URI = AgentURI(o.Chain.LedgerBase, out.Address);
  if (o.Chain.Registry.empty()) {
    return Fail("the erc8004 registry is not configured in this build");
  }
  // A mixed-case setting must carry its EIP-55 checksum, so that a typo is caught.
  auto registry = eth::ChecksumAddress(o.Chain.Registry);
  if (!registry) return Fail("the erc8004 registry setting is not a checksummed address");
  out.Registry = *registry;

  RPC rpc;
  rpc.URLs = o.RPCs.empty() ? o.Chain.RPCs : o.RPCs;
  rpc.HTTP = o.HTTP;
  rpc.Registry = out.Registry;
  rpc.PollEvery = o.PollEvery;
  rpc.WaitLimit = o.WaitLimit;
  auto bound = rpc.dial(ctx);
  if (!bound) return Fail(bound.error());

  auto lock = HoldLock(ctx, o);
  if (!lock) return Fail(lock.error());
  return Registrar(ctx, o, *bound, out).run();
}

bool EnabledIn(std::string_view text) {
  for (const std::string_view raw : base::Split(text, '\n')) {
    const std::string_view line = base::TrimView(raw);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || base::TrimView(line.substr(0, eq)) != "erc8004") continue;
    std::string_view value = base::TrimView(line.substr(eq + 1));
    const std::size_t start = value.find_first_not_of("\"'");
    value = start == std::string_view::npos ? std::string_view() : value.substr(start);
    value = value.substr(0, value.find_last_not_of("\"'") + 1);
    const std::string v = base::ToLowerASCII(value);
    return v == "1" || v == "on" || v == "yes" || v == "true";
  }
  return false;
}

bool Enabled(std::string_view configDir) {
  const std::string dir =
      base::IsBlank(configDir) ? std::string(base::kDefaultConfigDir) : std::string(configDir);
  auto text = base::ReadConfigFile(dir, base::kConfigFile, kMaxConfigBytes);
  return text && *text && EnabledIn(**text);
}

std::string RecordJSON(const Record& r) {
  ordered_json j = {{"v", 1}, {"agentId", r.AgentID}};
  if (!r.Tx.empty()) j["tx"] = r.Tx;
  j["uri"] = r.URI;
  j["registry"] = r.Registry;
  if (r.Nonce) j["nonce"] = *r.Nonce;
  if (!r.Replaced.empty()) j["replaced"] = r.Replaced;
  return base::DumpFileJSON(j);
}

Result<Record> ParseRecord(std::string_view text) {
  auto parsed = base::ParseJSON(text, 4);
  if (!parsed || !parsed->is_object()) return Fail(kBadRecord);
  const ordered_json& j = *parsed;
  Record r;
  auto text_ = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text_("agentId", r.AgentID) || !text_("tx", r.Tx) || !text_("uri", r.URI) ||
      !text_("registry", r.Registry)) {
    return Fail(kBadRecord);
  }
  if (!r.AgentID.empty() && !IsDecimal(r.AgentID)) return Fail(kBadRecord);
  if (!r.Tx.empty() && !IsTxHash(r.Tx)) return Fail(kBadRecord);
  if (auto n = j.find("nonce"); n != j.end() && !n->is_null()) {
    if (!n->is_number_unsigned()) return Fail(kBadRecord);
    r.Nonce = n->get<std::uint64_t>();
  }
  if (auto list = j.find("replaced"); list != j.end() && !list->is_null()) {
    if (!list->is_array() || !r.Nonce || r.Tx.empty()) return Fail(kBadRecord);
    for (const ordered_json& hash : *list) {
      if (!hash.is_string() || !IsTxHash(hash.get_ref<const std::string&>())) {
        return Fail(kBadRecord);
      }
      r.Replaced.push_back(hash.get<std::string>());
    }
  }
  return r;
}

Result<Record> loadRecord(const base::Dir* dir) {
  if (dir == nullptr) return Fail("no record");
  auto text = dir->read(kRecordFile, kMaxRecordBytes);
  if (!text) return Fail(text.error().Is(ErrorCode::kNotFound) ? Err("no record") : text.error());
  return ParseRecord(*text);
}

Status saveRecord(const base::Dir* dir, const Record& r) {
  if (dir == nullptr) return {};
  return dir->writeAtomic(kRecordFile, RecordJSON(r), 0600);
}

std::optional<eth::U256> ReplacementPrice(const eth::U256& held, const eth::U256& going,
                                          std::uint64_t gas, const eth::U256& maxFeeWei) {
  using boost::multiprecision::cpp_int;
  if (gas == 0) return std::nullopt;
  const cpp_int old(held);
  const cpp_int least = cpp_int(old + old / 10 + 1);
  cpp_int price = old + old / 8 + 1;
  if (cpp_int(going) > price) price = cpp_int(going);
  const cpp_int affordable = cpp_int(maxFeeWei) / gas;
  if (price > affordable) price = affordable;
  if (price < least) return std::nullopt;
  return eth::U256(price);
}

Bytes packRegister(std::string_view uri, std::string_view address) {
  using eth::abi::Type, eth::abi::Value;
  const Type entry = Type::Tuple({Type::Text(), Type::Blob()});
  return *eth::abi::EncodeCall(
      "register", {Type::Text(), Type::Array(entry)},
      {Value::Text(uri),
       Value::Array({Value::Tuple({Value::Text(kMetaKey), Value::Blob(base::AsBytes(address))})})});
}

bool metaMatches(const Bytes& value, std::string_view address) {
  const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
  if (SameHex(base::TrimView(text), address)) return true;
  if (value.size() != 20 && value.size() != 32) return false;
  eth::Address20 a{};
  std::copy(value.end() - 20, value.end(), a.begin());
  return SameHex(eth::ChecksumHex(a), address);
}

std::optional<eth::U256> agentID(const Receipt& receipt, std::string_view registry,
                                 std::string_view agent) {
  const auto found = pickRegistrations(receipt.logs, registry, agent);
  if (found.empty()) return std::nullopt;
  return found.front().id;
}

}  // namespace zarn::erc8004
