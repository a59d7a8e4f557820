// Web3 Secret Storage version 3: the encrypted key file format that Ethereum wallets import.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/secure.hpp"
#include "eth/key.hpp"

namespace zarn::eth {

// scrypt costs of a keystore. The defaults are the standard's "strong" parameters; tests use
// cheaper ones.
struct KeystoreCosts {
  std::uint64_t n = 262144;
  std::uint64_t r = 8;
  std::uint64_t p = 1;
};

// A random (version 4) UUID in its 36-character text form. Error: "random source: ...".
Result<std::string> NewUUID();

// The keystore JSON (compact, no final line feed) of key under passphrase: scrypt with the
// costs, dklen 32 and a fresh 32-byte salt; aes-128-ctr under the first half of the derived
// key with a fresh 16-byte IV; MAC keccak256(second half || ciphertext); a fresh UUID; the
// address as 40 lower-case hex digits. Errors: "no agent key", "random source: ...",
// "scrypt key derivation failed", "aes-128-ctr encryption failed".
Result<std::string> EncryptKeystore(const Key& key, const SecureBytes& passphrase,
                                    const KeystoreCosts& costs = {});

}  // namespace zarn::eth
