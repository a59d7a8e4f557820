#include "eth/eip712.hpp"

#include <cstring>

#include "base/hex.hpp"

namespace zarn::eth {
namespace {

constexpr std::string_view kDomainType =
    "EIP712Domain(string name,string version,uint256 chainId,address verifyingContract)";
constexpr std::string_view kTransferType =
    "TransferWithAuthorization(address from,address to,uint256 value,uint256 validAfter,"
    "uint256 validBefore,bytes32 nonce)";

void PutWord(Keccak256& h, const Word& w) { h.update(w); }

// Addresses are left-padded with zeros to one word.
void PutAddress(Keccak256& h, const Address20& a) {
  Word w{};
  std::memcpy(w.data() + 12, a.data(), a.size());
  h.update(w);
}

}  // namespace

std::optional<Word> ParseUint256(std::string_view decimal) {
  if (decimal.empty()) return std::nullopt;
  Word w{};
  for (const char c : decimal) {
    if (c < '0' || c > '9') return std::nullopt;
    // w = w * 10 + digit, failing when it carries out of 256 bits.
    unsigned carry = static_cast<unsigned>(c - '0');
    for (int i = 31; i >= 0; --i) {
      const unsigned v = static_cast<unsigned>(w[i]) * 10U + carry;
      w[i] = static_cast<std::uint8_t>(v & 0xFF);
      carry = v >> 8;
    }
    if (carry != 0) return std::nullopt;
  }
  return w;
}

Word WordFromU64(std::uint64_t v) {
  Word w{};
  for (int i = 31; i >= 24; --i) {
    w[i] = static_cast<std::uint8_t>(v & 0xFF);
    v >>= 8;
  }
  return w;
}

std::optional<Address20> ParseAddress(std::string_view text) {
  if (text.size() != 42 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
    return std::nullopt;
  }
  const auto bytes = base::HexDecode(text.substr(2));
  if (!bytes) return std::nullopt;
  Address20 a{};
  std::memcpy(a.data(), bytes->data(), a.size());
  return a;
}

// Computed once: every signature needs both.
Hash256 DomainTypeHash() {
  static const Hash256 h = Keccak(kDomainType);
  return h;
}
Hash256 TransferWithAuthorizationTypeHash() {
  static const Hash256 h = Keccak(kTransferType);
  return h;
}

Hash256 DomainSeparator(const TypedDomain& domain) {
  Keccak256 h;
  PutWord(h, DomainTypeHash());
  PutWord(h, Keccak(domain.name));
  PutWord(h, Keccak(domain.version));
  PutWord(h, domain.chainId);
  PutAddress(h, domain.verifyingContract);
  return h.finish();
}

Hash256 StructHash(const TransferWithAuthorization& m) {
  Keccak256 h;
  PutWord(h, TransferWithAuthorizationTypeHash());
  PutAddress(h, m.from);
  PutAddress(h, m.to);
  PutWord(h, m.value);
  PutWord(h, m.validAfter);
  PutWord(h, m.validBefore);
  PutWord(h, m.nonce);
  return h.finish();
}

Hash256 TypedDataDigest(const Hash256& domainSeparator, const Hash256& structHash) {
  Keccak256 h;
  const std::uint8_t prefix[2] = {0x19, 0x01};
  h.update(prefix);
  h.update(domainSeparator);
  h.update(structHash);
  return h.finish();
}

Result<std::array<std::uint8_t, 65>> SignTransferWithAuthorization(
    const Key& key, const TypedDomain& domain, const TransferWithAuthorization& message) {
  auto sig = key.SignDigest(TypedDataDigest(DomainSeparator(domain), StructHash(message)));
  if (!sig) return sig;
  (*sig)[64] = static_cast<std::uint8_t>((*sig)[64] + 27);
  return sig;
}

}  // namespace zarn::eth
