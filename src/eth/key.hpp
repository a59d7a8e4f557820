// The holder of one secp256k1 private key, Ethereum addresses with their EIP-55 checksum,
// and personal-message (EIP-191) signatures.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/secure.hpp"
#include "eth/keccak.hpp"

namespace zarn::eth {

using Address20 = std::array<std::uint8_t, 20>;

class Key {
 public:
  Key() = default;  // holds no key
  bool valid() const { return !scalar_.empty(); }
  // Overwrites the scalar with zeros; the holder then holds no key.
  void wipe() {
    scalar_.wipe();
    address_.clear();
  }

  // The key's EIP-55 checksummed address ("0x" + 40 digits); empty when there is no key.
  std::string Address() const;
  // A fresh copy of the 32-byte big-endian scalar (empty when there is no key). The caller
  // wipes it (SecureBytes does so on destruction).
  SecureBytes Scalar() const;
  // Personal-message signature of text: "0x" + 130 lower-case hex digits (r, s, v) with
  // low-S and v = 27 + recovery id. "no agent key" when there is no key.
  Result<std::string> SignPersonal(std::string_view text) const;
  // Recoverable signature of a 32-byte digest: 65 bytes r || s || recid (0 or 1).
  Result<std::array<std::uint8_t, 65>> SignDigest(const Hash256& digest) const;

  // Builds a key from 32 big-endian bytes, reduced modulo the group order; zero is refused.
  static Result<Key> FromScalar(const SecureBytes& scalar32);

 private:
  SecureBytes scalar_;
  std::string address_;  // cached checksummed address
};

// "0x" and the scalar in lower-case hex digits (64 for a key), in wiped storage: the text form
// of a private key in key files, exports and signers.
SecureBytes ScalarHex(const SecureBytes& scalar);

// A new key uniformly distributed over the valid scalars, from the OS random source.
Result<Key> Generate();
// Trims white space, drops one leading lower-case "0x", decodes 64 hex digits, reduces modulo
// the group order. Errors: "agent key is not a 32-byte scalar".
Result<Key> KeyFromHex(std::string_view text);

// The checksummed address of a key ("" when there is none).
std::string AddressOf(const Key& key);
// EIP-55 form of 20 address bytes.
std::string ChecksumHex(const Address20& addr);
// Validates an operator-typed address and returns its checksummed form. Errors:
// "payout must be a 0x address", "payout checksum does not match".
Result<std::string> ChecksumAddress(std::string_view text);
// "0x" or "0X" followed by 40 hex digits of any case; the checksum is not judged.
std::optional<Address20> ParseAddress(std::string_view text);

// The EIP-191 personal-message digest: keccak256("\x19Ethereum Signed Message:\n" + len + msg).
Hash256 PersonalMessageHash(std::string_view message);
// The address whose key made a 65-byte r || s || v signature of digest (v 27/28 or 0/1). r and s
// must be below the group order and s in the lower half (the form every signer here produces),
// so each signature has one encoding. Errors: "bad signature".
Result<Address20> RecoverDigest(const Hash256& digest, std::span<const std::uint8_t, 65> signature);
// Recovers the checksummed signer address from a personal-message signature text
// ("0x" + 130 hex digits, v 27/28 or 0/1). r and s must be below the group order and s in the
// lower half (the form every signer here produces), so each signature has one encoding.
// Errors: "bad signature".
Result<std::string> RecoverPersonal(std::string_view message, std::string_view signature);

}  // namespace zarn::eth
