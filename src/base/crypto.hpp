// The few OpenSSL primitives that more than one library needs: the system's random source and
// the scrypt key derivation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "base/secure.hpp"

namespace zarn::base {

// Fills out from the operating system's cryptographic random source. Error: "random source
// failed".
Status RandomBytes(std::span<std::uint8_t> out);

// The working memory scrypt needs for these costs, as OpenSSL counts it: 128·r·(N + p + 2).
std::uint64_t ScryptMemory(std::uint64_t n, std::uint64_t r, std::uint64_t p);

// scrypt of passphrase and salt into out.size() bytes, allowed exactly the memory the costs
// need. False for invalid costs or a failing derivation; out is then left zeroed.
bool Scrypt(std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> salt,
            std::uint64_t n, std::uint64_t r, std::uint64_t p, std::span<std::uint8_t> out);

}  // namespace zarn::base
