// A Dezav0 node in memory, as a transport: the JSON-RPC methods the registration uses over a
// small chain with one identity registry. Tests replace single answers or break it on purpose.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/hex.hpp"
#include "base/strings.hpp"
#include "erc8004/rpc.hpp"
#include "eth/abi.hpp"
#include "eth/tx.hpp"
#include "net/http.hpp"

namespace zarn::testing {

class FakeNode : public net::Transport {
 public:
  using json = nlohmann::json;
  // A raw answer (status, body) for a method; nullopt lets the node answer as usual.
  using Override = std::function<std::optional<std::pair<int, std::string>>(const json& params)>;

  std::string registry = "0x5FbDB2315678afecb367f032d93F642f64180aa3";
  std::uint64_t chainId = erc8004::kChainID;
  eth::U256 gasPrice = 2000000000;
  std::string estimate = "0x30d40";  // 200000
  std::string sender;                // the one account that signs transactions here
  bool mine = true;                  // mine sent transactions at once
  bool revert = false;               // mined registrations fail
  int priceBump = 10;                // percent a pending transaction's replacement must pay more
  std::map<std::string, eth::U256> balances;  // lower-case address
  std::map<std::string, Override> overrides;

  // What arrived.
  std::vector<json> requests;
  std::vector<std::vector<std::uint8_t>> sent;  // raw transactions accepted
  std::vector<net::Request> raw;                // the HTTP requests themselves

  static std::string Lower(std::string_view s) { return base::ToLowerASCII(s); }
  static std::string Hex(std::span<const std::uint8_t> b) { return "0x" + base::HexEncode(b); }
  static std::string Num(const eth::U256& v) {
    std::string h = base::HexEncode(eth::MinimalBytes(v));
    if (h.empty()) return "0x0";
    if (h[0] == '0') h.erase(0, 1);
    return "0x" + h;
  }

  // Both may be called from another thread while a request is being answered.
  std::vector<std::string> methods() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r["method"]);
    return out;
  }
  int count(std::string_view method) const {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& r : requests) n += r["method"] == method;
    return n;
  }

  // Puts a registration on the chain directly, as another program would have made it.
  std::string addRegistration(const std::string& owner, const std::string& metaValue,
                              std::string emitter = "", std::optional<eth::U256> at = {}) {
    std::lock_guard<std::mutex> lock(mu_);
    const eth::U256 id = at ? *at : nextId_++;
    owners_[id] = Lower(owner);
    meta_[id] = std::vector<std::uint8_t>(metaValue.begin(), metaValue.end());
    const std::string tx = Hex(eth::Keccak("tx" + eth::ToDecimal(id)));
    logs_.push_back(Log(emitter.empty() ? registry : emitter, id, owner, tx));
    return tx;
  }
  void setOwner(const eth::U256& id, const std::string& owner) { owners_[id] = Lower(owner); }
  // The token is gone (burned): ownerOf reverts for it.
  void dropOwner(const eth::U256& id) { owners_.erase(id); }
  void setMeta(const eth::U256& id, std::vector<std::uint8_t> value) {
    meta_[id] = std::move(value);
  }
  std::size_t registrationCount() const { return owners_.size(); }
  // Mines what is pending (for tests that hold transactions back).
  void mineNow() {
    std::lock_guard<std::mutex> lock(mu_);
    MinePending();
  }
  // Mines this transaction in place of the pending one of its nonce, as a miner would that got
  // it before the replacement (it must have been sent here before).
  void mineInstead(const std::vector<std::uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto tx = eth::DecodeLegacy(bytes);
    std::erase_if(pending_, [&](const auto& held) {
      return eth::DecodeLegacy(held.second)->Tx.Nonce == tx->Tx.Nonce;
    });
    pending_[Hex(eth::Keccak(bytes))] = bytes;
    MinePending();
  }
  // The hashes of pending transactions.
  std::vector<std::string> pendingHashes() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& [hash, bytes] : pending_) out.push_back(hash);
    return out;
  }
  // Forgets pending transactions, as a node that restarted would.
  void dropPending() {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.clear();
  }
  std::uint64_t minedNonce(const std::string& addr) const {
    auto it = nonces_.find(Lower(addr));
    return it == nonces_.end() ? 0 : it->second;
  }

  Result<net::Response> Do(const Context&, const net::Request& req) override {
    std::unique_lock<std::mutex> lock(mu_);
    raw.push_back(req);
    const json body = json::parse(req.body);
    requests.push_back(body);
    const std::string method = body["method"];
    const json& params = body["params"];
    if (auto o = overrides.find(method); o != overrides.end()) {
      const Override fn = o->second;
      lock.unlock();  // an override may call back into the node
      if (auto a = fn(params)) return Response(a->first, a->second);
      lock.lock();
    }
    json answer = {{"jsonrpc", "2.0"}, {"id", 1}};
    std::string error;
    json result = Handle(method, params, error);
    if (!error.empty()) {
      answer["error"] = {{"code", -32000}, {"message", error}};
    } else {
      answer["result"] = result;
    }
    return Response(200, answer.dump());
  }

 private:
  static net::Response Response(int status, std::string body) {
    net::Response r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }

  json Log(const std::string& emitter, const eth::U256& id, const std::string& owner,
           const std::string& tx) const {
    return {{"address", Lower(emitter)},
            {"topics",
             {erc8004::RegisteredTopic(), Hex(eth::ToWord(id)), erc8004::topicAddress(owner)}},
            {"transactionHash", tx},
            {"data", "0x"}};
  }

  void MinePending() {
    bool progress = true;
    while (progress) {
      progress = false;
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        auto tx = eth::DecodeLegacy(it->second);
        std::uint64_t& next = nonces_[Lower(sender)];
        if (tx->Tx.Nonce != next) continue;
        ++next;
        json receipt = {{"status", revert ? "0x0" : "0x1"}, {"logs", json::array()}};
        if (!revert) {
          const eth::U256 id = nextId_++;
          owners_[id] = Lower(sender);
          auto args = eth::abi::Decode(
              {eth::abi::Type::Text(), eth::abi::Type::Array(eth::abi::Type::Tuple(
                                           {eth::abi::Type::Text(), eth::abi::Type::Blob()}))},
              std::span(tx->Tx.Data).subspan(4));
          if (args && !(*args)[1].items.empty()) meta_[id] = (*args)[1].items[0].items[1].data;
          const json log = Log(registry, id, sender, it->first);
          logs_.push_back(log);
          receipt["logs"].push_back(log);
        }
        receipts_[it->first] = receipt;
        pending_.erase(it);
        progress = true;
        break;
      }
    }
  }

  json Handle(const std::string& method, const json& p, std::string& error) {
    if (method == "eth_chainId") return Num(chainId);
    if (method == "eth_gasPrice") return Num(gasPrice);
    if (method == "eth_estimateGas") return estimate;
    if (method == "eth_getBalance") return Num(balances[Lower(p[0].get<std::string>())]);
    if (method == "eth_getTransactionCount") {
      const std::string who = Lower(p[0].get<std::string>());
      std::uint64_t n = nonces_[who];
      if (p[1] == "pending" && who == Lower(sender)) n += pending_.size();
      return Num(n);
    }
    if (method == "eth_sendRawTransaction") {
      const auto bytes = *base::HexDecode(p[0].get<std::string>().substr(2));
      auto tx = eth::DecodeLegacy(bytes);
      if (!tx || tx->ChainID != chainId) {
        error = "invalid sender";
        return nullptr;
      }
      if (tx->Tx.Nonce < nonces_[Lower(sender)]) {
        error = "nonce too low";
        return nullptr;
      }
      const std::string hash = Hex(eth::Keccak(bytes));
      if (receipts_.count(hash) || pending_.count(hash)) {
        error = "already known";
        return nullptr;
      }
      // A pending transaction of the same nonce is replaced only by a dearer one.
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        const auto held = eth::DecodeLegacy(it->second);
        if (held->Tx.Nonce != tx->Tx.Nonce) continue;
        if (tx->Tx.GasPrice * 100 < held->Tx.GasPrice * (100 + priceBump)) {
          error = "replacement transaction underpriced";
          return nullptr;
        }
        pending_.erase(it);
        break;
      }
      sent.push_back(bytes);
      pending_[hash] = bytes;
      seen_[hash] = bytes;
      if (mine) MinePending();
      return hash;
    }
    if (method == "eth_getTransactionReceipt") {
      auto it = receipts_.find(Lower(p[0].get<std::string>()));
      return it == receipts_.end() ? json(nullptr) : it->second;
    }
    if (method == "eth_getTransactionByHash") {
      const std::string h = Lower(p[0].get<std::string>());
      // A replaced transaction is forgotten, as nodes do.
      auto it = seen_.find(h);
      if (it == seen_.end() || (!receipts_.count(h) && !pending_.count(h))) return nullptr;
      const auto tx = eth::DecodeLegacy(it->second);
      return json{{"hash", h}, {"nonce", Num(tx->Tx.Nonce)}, {"gasPrice", Num(tx->Tx.GasPrice)}};
    }
    if (method == "eth_getLogs") {
      const json& f = p[0];
      json out = json::array();
      for (const json& log : logs_) {
        if (Lower(f["address"].get<std::string>()) != log["address"]) continue;
        if (log["topics"][2] != f["topics"][2]) continue;
        out.push_back(log);
      }
      return out;
    }
    if (method == "eth_call") {
      const auto data = *base::HexDecode(p[0]["data"].get<std::string>().substr(2));
      const std::string sel = base::HexEncode(std::span(data).first(4));
      const eth::U256 id = *eth::FromBigEndian(std::span(data).subspan(4, 32));
      if (sel == base::HexEncode(eth::abi::Selector("ownerOf(uint256)"))) {
        auto it = owners_.find(id);
        if (it == owners_.end()) {
          error = "execution reverted";
          return nullptr;
        }
        const auto addr = *eth::ParseAddress(it->second);
        return Hex(*eth::abi::Encode({eth::abi::Type::Addr()}, {eth::abi::Value::Addr(addr)}));
      }
      auto it = meta_.find(id);
      const std::vector<std::uint8_t> value =
          it == meta_.end() ? std::vector<std::uint8_t>() : it->second;
      return Hex(*eth::abi::Encode({eth::abi::Type::Blob()}, {eth::abi::Value::Blob(value)}));
    }
    error = "method not found";
    return nullptr;
  }

  mutable std::mutex mu_;
  eth::U256 nextId_ = 1;
  std::map<eth::U256, std::string> owners_;
  std::map<eth::U256, std::vector<std::uint8_t>> meta_;
  std::vector<json> logs_;
  std::map<std::string, std::vector<std::uint8_t>> pending_;
  std::map<std::string, std::vector<std::uint8_t>> seen_;  // every transaction accepted
  std::map<std::string, json> receipts_;
  std::map<std::string, std::uint64_t> nonces_;
};

}  // namespace zarn::testing
