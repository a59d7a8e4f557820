// The authorisations a resource server has taken on recently, so that each is put to the
// facilitator once however often it is presented.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "eth/key.hpp"
#include "eth/u256.hpp"

namespace zarn::x402 {

class SeenNonces {
 public:
  // Holds at most capacity entries (16 bytes of key and 8 of expiry each, about 64 bytes with
  // the table's own).
  explicit SeenNonces(std::size_t capacity);

  // An EIP-3009 nonce is one-time per authorising address: the key is a digest of both.
  using Key = std::array<std::uint8_t, 16>;
  static Key KeyOf(const eth::Address20& from, const eth::Word& nonce);

  // True when key is held and has not expired by now (unix seconds).
  bool Seen(const Key& key, std::int64_t now) const;
  // Holds key until expiresAt; false when it is held already. Expired entries go first; when
  // the table is still full, the eighth that expires soonest makes room.
  bool Hold(const Key& key, std::int64_t expiresAt, std::int64_t now);
  // Lets go of key, so that the same authorisation may be presented again.
  void Release(const Key& key);
  std::size_t size() const;

 private:
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  void Purge(std::int64_t now);
  // Erases the entries that expire by cut; the earliest expiry left.
  std::int64_t EraseUpTo(std::int64_t cut);

  std::size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<Key, std::int64_t, KeyHash> held_;
  std::int64_t nextPurge_ = 0;  // no entry expires before this
};

}  // namespace zarn::x402
