#include "x402/nonces.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "eth/keccak.hpp"

namespace zarn::x402 {

SeenNonces::SeenNonces(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

SeenNonces::Key SeenNonces::KeyOf(const eth::Address20& from, const eth::Word& nonce) {
  // 128 bits of keccak: no payer can make its key meet another's.
  eth::Keccak256 h;
  h.update(from);
  h.update(nonce);
  const eth::Hash256 d = h.finish();
  Key k{};
  std::memcpy(k.data(), d.data(), k.size());
  return k;
}

std::size_t SeenNonces::KeyHash::operator()(const Key& k) const noexcept {
  std::size_t h = 0;
  std::memcpy(&h, k.data(), sizeof h);  // already uniform
  return h;
}

bool SeenNonces::Seen(const Key& key, std::int64_t now) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = held_.find(key);
  return it != held_.end() && it->second > now;
}

std::int64_t SeenNonces::EraseUpTo(std::int64_t cut) {
  std::int64_t next = std::numeric_limits<std::int64_t>::max();
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->second <= cut) {
      it = held_.erase(it);
    } else {
      next = std::min(next, it->second);
      ++it;
    }
  }
  return next;
}

void SeenNonces::Purge(std::int64_t now) {
  nextPurge_ = EraseUpTo(now);
  if (held_.size() < capacity_) return;
  // Still full: the eighth that expires soonest goes (at least one entry).
  std::vector<std::int64_t> expiries;
  expiries.reserve(held_.size());
  for (const auto& [k, at] : held_) expiries.push_back(at);
  const auto nth = expiries.begin() + static_cast<std::ptrdiff_t>(expiries.size() / 8);
  std::nth_element(expiries.begin(), nth, expiries.end());
  nextPurge_ = EraseUpTo(*nth);
}

bool SeenNonces::Hold(const Key& key, std::int64_t expiresAt, std::int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  // A scan a second at most: after one, nothing left expires by now.
  if (now >= nextPurge_ || held_.size() >= capacity_) Purge(now);
  const auto [it, added] = held_.try_emplace(key, expiresAt);
  if (!added) {
    if (it->second > now) return false;
    it->second = expiresAt;  // expired, not yet purged
  }
  nextPurge_ = std::min(nextPurge_, expiresAt);
  return true;
}

void SeenNonces::Release(const Key& key) {
  std::lock_guard<std::mutex> lock(mu_);
  held_.erase(key);
}

std::size_t SeenNonces::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_.size();
}

}  // namespace zarn::x402
