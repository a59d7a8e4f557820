/*
 * Builds EIP-712 digests for a TransferWithAuthorization message under a domain of name, version,
 * chain id and verifying contract, and signs or recovers with them. The domain separator and the
 * struct hash are each a Keccak-256 over the type hash followed by one 32-byte word per field.
 * TypedDataDigest joins the two behind the 0x19 0x01 prefix, and both signing and recovery go
 * through that digest.
 */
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
  // The address fills the last 20 bytes of the word; the first 12 stay zero.
  Word w{};
  std::memcpy(w.data() + 12, a.data(), a.size());
  h.update(w);
}

}  // namespace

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
  // String fields enter as the Keccak hash of their bytes. Field order must follow kDomainType, or
  // the separator changes.
  PutWord(h, Keccak(domain.name));
  PutWord(h, Keccak(domain.version));
  PutWord(h, domain.chainId);
  PutAddress(h, domain.verifyingContract);
  return h.finish();
}

Hash256 StructHash(const TransferWithAuthorization& m) {
  Keccak256 h;
  PutWord(h, TransferWithAuthorizationTypeHash());
  // Fields go in the order kTransferType lists them; any other order gives a different hash.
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

Result<Address20> RecoverTransferWithAuthorization(const Hash256& domainSeparator,
                                                   const TransferWithAuthorization& message,
                                                   std::span<const std::uint8_t, 65> signature) {
  // Recovery rebuilds the digest from the given separator and message. A different separator or
  // message gives a different digest, and so a different recovered result.
  return RecoverDigest(TypedDataDigest(domainSeparator, StructHash(message)), signature);
}

}  // namespace zarn::eth
