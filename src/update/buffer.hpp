// Buffers for whole packages and executables (up to 64 MiB each). Internal to update.
#pragma once

#include <cstddef>
#include <string>

namespace zarn::update::detail {

// Reserves n bytes in s and asks the kernel to back them with huge pages before they are first
// touched: on virtual machines the 16384 page faults of a 64 MiB buffer cost several times the
// copy itself. Only a hint; nothing fails when it is not taken.
void ReserveLarge(std::string& s, std::size_t n);

}  // namespace zarn::update::detail
