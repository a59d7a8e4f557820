// The operating system's secure random source.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.hpp"

namespace zarn::base {

// Fills out with random bytes; errors: "random source: <reason>".
Status RandomBytes(std::span<std::uint8_t> out);

}  // namespace zarn::base
