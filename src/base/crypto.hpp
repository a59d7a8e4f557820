// The scrypt key derivation that key files and keystores share (and, through base/random.hpp,
// the system's random source).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "base/random.hpp"
#include "base/secure.hpp"

namespace zarn::base {

// The working memory scrypt needs for these costs, as OpenSSL counts it: 128·r·(N + p + 2).
std::uint64_t ScryptMemory(std::uint64_t n, std::uint64_t r, std::uint64_t p);

// scrypt of passphrase and salt into out.size() bytes, allowed exactly the memory the costs
// need. False for invalid costs or a failing derivation; out is then left zeroed.
bool Scrypt(std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> salt,
            std::uint64_t n, std::uint64_t r, std::uint64_t p, std::span<std::uint8_t> out);

}  // namespace zarn::base
